/*
 * Checks the JSON layer under the registration models: the default and type check for each model
 * type, compact writing and reading through QVModelUtility and JSONConverter, the console lines
 * each failure writes, how the answer to a module PATCH is stored, and how ClientAppModel reads
 * its two fields. Tests of failures clear the captured console right before a call and then count
 * lines holding a fixed phrase, so each expected count belongs to that one call. Every test runs
 * with QVDebugLogDevelopment set to true in the host Info.plist.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "base/QVModelValidator.h"
#include "json/JSONConverter.h"
#include "platform/runtime/Console.h"
#include "registration/ClientAppModel.h"
#include "registration/QVModelUtility.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"

using quorvel::JSONConverter;
using quorvel::QVModelUtility;
using quorvel::QVModelValidator;
using Type = quorvel::QVModelValidator::AllowedTypes;
using nlohmann::json;

namespace {

class ModelBaseTest : public quorvel::test::PlatformTest {
protected:
    // The base SetUp runs first, so the plist entry is set on the platform state it prepares.
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
};

TEST_F(ModelBaseTest, DefaultOfEachTypeIsWrittenAsTheTableSays) {
    // The expected dump() text per type: objectList defaults to an object rather than a list, and
    // motionActivity defaults to the text "unknown".
    const std::map<Type, std::string> expected{
        {Type::string, R"("")"},        {Type::int_, "0"},
        {Type::bool_, "false"},         {Type::double_, "0"},
        {Type::string2AnyObject, "{}"}, {Type::objectList, "{}"},
        {Type::stringList, "[]"},       {Type::motionActivity, R"("unknown")"},
    };
    for (const auto& [type, text] : expected) {
        EXPECT_EQ(QVModelValidator::getDefaultValueType(type).dump(), text);
    }
    // The default of a double field is an integer zero, not the real 0.0.
    EXPECT_TRUE(QVModelValidator::getDefaultValueType(Type::double_).is_number_integer());
}

TEST_F(ModelBaseTest, TypeCheckingKeepsBooleansNumbersAndTextsApart) {
    struct Case {
        json value;
        Type type;
        bool fits;
    };
    // Booleans never pass as numbers and numbers never pass as booleans. 5.0 fits int_ because its
    // value is whole, while 5.5 does not. An integer 0 fits double_. motionActivity takes only
    // exact, case-sensitive names, so "Walking" and "still" fail. An empty list is a valid
    // stringList, but a list mixing texts and numbers is not.
    const Case cases[] = {
        {"text", Type::string, true},
        {5, Type::string, false},
        {nullptr, Type::string, false},
        {5, Type::int_, true},
        {-5, Type::int_, true},
        {5.0, Type::int_, true},
        {5.5, Type::int_, false},
        {true, Type::int_, false},
        {"5", Type::int_, false},
        {true, Type::bool_, true},
        {1, Type::bool_, false},
        {0, Type::bool_, false},
        {"true", Type::bool_, false},
        {2.5, Type::double_, true},
        {0, Type::double_, true},
        {false, Type::double_, false},
        {nullptr, Type::double_, false},
        {json::object(), Type::string2AnyObject, true},
        {json::array(), Type::string2AnyObject, false},
        {json::object(), Type::objectList, true},
        {json::array({"a", "b"}), Type::stringList, true},
        {json::array({"a", 1}), Type::stringList, false},
        {json::array(), Type::stringList, true},
        {"notMoving", Type::motionActivity, true},
        {"automotive", Type::motionActivity, true},
        {"still", Type::motionActivity, false},
        {"Walking", Type::motionActivity, false},
        {3, Type::motionActivity, false},
    };
    for (const auto& c : cases) {
        // The message prints the value and the enum as an integer, so a failing row can be found.
        EXPECT_EQ(QVModelValidator::typeChecking(c.value, c.type), c.fits)
            << c.value.dump() << " as type " << static_cast<int>(c.type);
    }
}

TEST_F(ModelBaseTest, PrimitiveIsAnythingButObjectsAndLists) {
    EXPECT_FALSE(QVModelValidator::isPrimitive(json::object()));
    EXPECT_FALSE(QVModelValidator::isPrimitive(json::array()));
    // A JSON null counts as primitive whether it is built explicitly or converted from nullptr.
    EXPECT_TRUE(QVModelValidator::isPrimitive(json(nullptr)));
    EXPECT_TRUE(QVModelValidator::isPrimitive(nullptr));
    EXPECT_TRUE(QVModelValidator::isPrimitive(json(3)));
    EXPECT_TRUE(QVModelValidator::isPrimitive(json("x")));
}

// big is 2^53 + 1, which a double cannot hold exactly, so the round trip checks that integers stay
// 64-bit integers instead of passing through a double.
TEST_F(ModelBaseTest, WritingIsCompactAndRoundTripsKeepTheKindOfEveryValue) {
    json values = {{"zero", 0},          {"real", 0.0},   {"flag", true},
                   {"off", false},       {"half", 0.5},   {"big", 9007199254740993LL},
                   {"nothing", nullptr}, {"text", "a/b"}, {"nested", {{"list", {1, 2.5, "x"}}}}};
    auto text = QVModelValidator::serializeJsonInternal(values);
    ASSERT_TRUE(text);
    // Keys come out sorted and with no spaces. 0.0 keeps its decimal point in the text, and that
    // is what lets it read back as a float while 0 reads back as an integer.
    EXPECT_EQ(*text,
              R"({"big":9007199254740993,"flag":true,"half":0.5,"nested":{"list":[1,2.5,"x"]},)"
              R"("nothing":null,"off":false,"real":0.0,"text":"a/b","zero":0})");

    auto back = QVModelUtility().deserializeJson(*text);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->at("zero").is_number_integer());
    EXPECT_TRUE(back->at("real").is_number_float());
    EXPECT_TRUE(back->at("flag").is_boolean());
    EXPECT_TRUE(back->at("off").is_boolean());
    EXPECT_TRUE(back->at("nothing").is_null());
    EXPECT_EQ(back->at("big").get<long long>(), 9007199254740993LL);
    // Equal dump() text after parsing means that no value changed its kind or its digits.
    EXPECT_EQ(back->dump(), values.dump());
}

TEST_F(ModelBaseTest, ValuesJsonCannotCarryAreRefusedWithTheirLogLines) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A NaN, an infinity nested inside a list, and a top level that is a list rather than an
    // object are each refused with exactly one log line.
    for (const json& bad :
         {json{{"lat", nan}}, json{{"deep", {{"list", {1.0, -inf}}}}}, json::array({1, 2})}) {
        quorvel::platform::Console::clearCaptured();
        EXPECT_FALSE(QVModelValidator::serializeJsonInternal(bad)) << bad.dump();
        EXPECT_EQ(quorvel::test::consoleLinesContaining("posModel - invalid json to convert"), 1u);
    }
    quorvel::platform::Console::clearCaptured();
    // A text value whose bytes the writer cannot output fails later, at conversion, and is logged
    // with another phrase than the invalid-json refusal.
    EXPECT_FALSE(QVModelValidator::serializeJsonInternal(json{{"text", std::string("\xff\xfe")}}));
    EXPECT_EQ(quorvel::test::consoleLinesContaining("Failed to convert to string: "), 1u);
}

TEST_F(ModelBaseTest, ReadingTextGivesAnObjectOnlyAndLogsWhatDoesNotParse) {
    QVModelUtility utility;
    struct Case {
        std::optional<std::string> text;
        bool object;
        std::size_t logLines;
    };
    // No text at all is refused without a log line. Empty, broken or non-object text logs once. A
    // well-formed list is refused without logging. Brackets nested 100000 deep must end as one
    // refused parse with a single log line.
    const Case cases[] = {
        {std::nullopt, false, 0},
        {std::string(""), false, 1},
        {std::string("{broken"), false, 1},
        {std::string("5"), false, 1},
        {std::string(R"("text")"), false, 1},
        {std::string("[1,2]"), false, 0},
        {std::string(R"({"a":1})"), true, 0},
        {std::string(std::string(100000, '[') + std::string(100000, ']')), false, 1},
    };
    for (const auto& c : cases) {
        quorvel::platform::Console::clearCaptured();
        auto object = utility.deserializeJson(c.text);
        EXPECT_EQ(object.has_value(), c.object) << c.text.value_or("(none)").substr(0, 20);
        EXPECT_EQ(quorvel::test::consoleLinesContaining("Failed to load json: "), c.logLines)
            << c.text.value_or("(none)").substr(0, 20);
    }
    quorvel::platform::Console::clearCaptured();
    // The parse-failure line carries the [QV-Behaviour] tag and the text that was given.
    utility.deserializeJson(std::string("{oops"));
    EXPECT_EQ(quorvel::test::consoleLinesContaining("[QV-Behaviour]"), 1u);
    EXPECT_EQ(quorvel::test::consoleLinesContaining(" - original: {oops"), 1u);
}

TEST_F(ModelBaseTest, DictionaryTextOfNothingIsAnEmptyObject) {
    // An empty object writes as {}, while a NaN member yields no text and one conversion log line.
    EXPECT_EQ(QVModelUtility().serializeDictToJson(json::object()), "{}");
    EXPECT_FALSE(QVModelUtility().serializeDictToJson(
        json{{"x", std::numeric_limits<double>::quiet_NaN()}}));
    EXPECT_EQ(quorvel::test::consoleLinesContaining("Failed to convert to string: "), 1u);
}

TEST_F(ModelBaseTest, ConverterSerializesPlainValuesAndRefusesNonFiniteNumbers) {
    std::map<std::string, std::map<std::string, std::string>> nested{{"a", {{"k", "v"}}}};
    // A typed nested map is written sorted and compact, and it reads back equal.
    auto text = JSONConverter::serialize(nested);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"a":{"k":"v"}})");
    auto back =
        JSONConverter::deserialize<std::map<std::string, std::map<std::string, std::string>>>(
            *text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, nested);

    std::map<std::string, double> notFinite{{"x", std::numeric_limits<double>::infinity()}};
    // An infinity makes serialize give nothing, and it logs under the JSONConverter phrase.
    EXPECT_FALSE(JSONConverter::serialize(notFinite));
    EXPECT_EQ(quorvel::test::consoleLinesContaining("JSONConverter - invalid json to convert"), 1u);
}

TEST_F(ModelBaseTest, ConverterGivesNothingForAnotherShapeSilentlyAndLogsWhatDoesNotParse) {
    using Dictionary = std::map<std::string, json>;
    using Nested = std::map<std::string, std::map<std::string, std::string>>;
    // Valid JSON of the wrong shape gives nothing and logs nothing. The cases are a list where an
    // object is wanted and a number where a text is wanted.
    EXPECT_FALSE(JSONConverter::deserialize<Dictionary>("[1,2]"));
    EXPECT_FALSE(JSONConverter::deserialize<Dictionary>(R"([["k",1]])"));
    EXPECT_FALSE(JSONConverter::deserialize<Nested>(R"({"a":{"k":1}})"));
    EXPECT_FALSE(JSONConverter::deserialize<Nested>(R"({"a":[["k","v"]]})"));
    EXPECT_EQ(quorvel::test::consoleLinesContaining("Failed to load json: "), 0u);

    // A number, a lone text and the empty text each log one line that names the input and the
    // requested type as [String: Any].
    for (const std::string text : {"5", R"("lone")", ""}) {
        quorvel::platform::Console::clearCaptured();
        EXPECT_FALSE(JSONConverter::deserialize<Dictionary>(text));
        EXPECT_EQ(quorvel::test::consoleLinesContaining(" -> deserializing from string: " + text +
                                                        ", return type: [String: Any]"),
                  1u)
            << text;
    }
    // Values read into a Dictionary keep their JSON kind: 0 stays an integer and false stays a
    // boolean.
    auto dictionary = JSONConverter::deserialize<Dictionary>(R"({"i":0,"b":false})");
    ASSERT_TRUE(dictionary);
    EXPECT_TRUE(dictionary->at("i").is_number_integer());
    EXPECT_TRUE(dictionary->at("b").is_boolean());
}

// The completion of a module PATCH keeps the backend's answer whole as the stored server copy,
// any member the backend put there included; a refused PATCH or an answer that is no object
// leaves the copy as it was.
TEST_F(ModelBaseTest, TheBackendsAnswerToAModulePatchIsTheStoredServerCopyAsItCame) {
    using quorvel::Costants;
    // Decrypts the persisted server copy and parses it; when decryption gives nothing, the result
    // is a null json.
    auto storedCopy = [] {
        auto text = quorvel::Encryption().decryptFromData(
            quorvel::PersistentManager::shared().readData(Costants::SERVER_STORED_MODULE));
        return text ? json::parse(*text) : json();
    };
    const json first = {{"id", "device-1"}, {"label", "one"}, {"QVIdLastGet", 17}};
    // patchInProgress is set first so the test can see the completion clear it. Status 300 is
    // still taken as accepted, and the whole answer is stored as it came, QVIdLastGet included.
    QVModelUtility::patchInProgress = true;
    QVModelUtility().callbackPatchModule(first, 300);
    EXPECT_FALSE(QVModelUtility::patchInProgress);
    EXPECT_EQ(storedCopy(), first);

    struct Case {
        const char* name;
        std::optional<json> answer;
        std::int64_t status;
    };
    // Each of these must leave the copy equal to first: status 301, no answer with 4000, a list
    // answer, and a null answer even with 204.
    const std::vector<Case> unchanged = {
        {"refused", json{{"label", "two"}}, 301},
        {"no reply", std::nullopt, 4000},
        {"a list", json::array({1, 2}), 200},
        {"nothing parsed", json(), 204},
    };
    for (const auto& c : unchanged) {
        SCOPED_TRACE(c.name);
        QVModelUtility().callbackPatchModule(c.answer, c.status);
        EXPECT_EQ(storedCopy(), first);
    }
}

TEST_F(ModelBaseTest, TheClientAppAnswerReadsItsTwoTextsAndNothingElse) {
    using quorvel::ClientAppModel;
    using Text = std::optional<std::string>;
    struct Case {
        json answer;
        Text id;
        Text bundleId;
    };
    // A missing id gives no value, but a missing bundleId gives the empty text. A member of the
    // wrong kind, null included, gives no value for either field.
    const std::vector<Case> cases = {
        {{{"id", "app-1"}, {"bundleId", "com.example.host"}}, "app-1", "com.example.host"},
        {{{"id", "app-1"}}, "app-1", ""},  // no "bundleId": the empty text
        {json::object(), std::nullopt, ""},
        {{{"id", 7}, {"bundleId", nullptr}}, std::nullopt, std::nullopt},  // copied, not texts
        {{{"id", "app-1"}, {"bundleId", 42}}, "app-1", std::nullopt},
        {{{"bundleId", "com.example.host"}, {"other", "x"}}, std::nullopt, "com.example.host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        ClientAppModel model(c.answer);
        EXPECT_EQ(model.getId(), c.id);
        EXPECT_EQ(model.getBundleId(), c.bundleId);
    }
}

}  // namespace
