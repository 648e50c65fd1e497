/*
 * Tests for the consent state kept in the shared PersistentManager store. A ConsentsStatus reads
 * one flag per purpose when it is built, seeds any missing purpose from the older single flag, and
 * writes every flag back. ConsentsMap holds the two purpose flags, and ConsentItem maps raw
 * numbers and description text to purposes. ConsentsMapModel is a JSON snapshot that uses its own
 * key spellings. The tests expect each test to start with no consent granted.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "consents/ConsentItem.h"
#include "consents/ConsentsMap.h"
#include "consents/ConsentsMapModel.h"
#include "consents/ConsentsStatus.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using nlohmann::json;
using quorvel::ConsentItem;
using quorvel::ConsentsMap;
using quorvel::ConsentsMapModel;
using quorvel::ConsentsStatus;
using quorvel::PersistentManager;

namespace {

// These are the store keys the tests read back directly: the older single flag, then one flag per
// purpose. They must match the spelling the code under test writes.
const std::string kSingle = "QvConsentsStatus";
const std::string kCustomization = "QvCustomization";
const std::string kAnalysis = "QvAnalisys";

class ConsentsTest : public quorvel::test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
    // Returns nullopt when the key was never written, so a check can tell an absent flag from one
    // stored as false.
    static std::optional<bool> stored(const std::string& key) {
        auto& store = PersistentManager::shared();
        if (!store.containsBooleanKey(key)) {
            return std::nullopt;
        }
        return store.readBool(key);
    }
};

TEST_F(ConsentsTest, PurposesAreSeededFromTheOlderSingleConsent) {
    // A nullopt field means that key is not stored before the status is built; the two bools are
    // the purpose values expected afterwards.
    struct Case {
        std::optional<bool> single, customization, analysis;
        bool expectCustomization, expectAnalysis;
    };
    // Row three keeps its stored analysis false and seeds customization from single true. Row four
    // keeps customization true and seeds the absent analysis from single false.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false, false},
        {true, std::nullopt, std::nullopt, true, true},
        {true, std::nullopt, false, true, false},
        {false, true, std::nullopt, true, false},
    };
    auto& store = PersistentManager::shared();
    for (const auto& c : cases) {
        // All three keys are cleared first so one case's writes cannot seed the next.
        for (const auto& key : {kSingle, kCustomization, kAnalysis}) {
            store.removeBoolean(key);
        }
        if (c.single)
            store.storeBool(kSingle, *c.single);
        if (c.customization)
            store.storeBool(kCustomization, *c.customization);
        if (c.analysis)
            store.storeBool(kAnalysis, *c.analysis);
        // A fresh instance rather than the shared one, so the seeding read runs for each case.
        ConsentsStatus status;
        EXPECT_EQ(status.getValue(ConsentItem::customization), c.expectCustomization);
        EXPECT_EQ(status.getValue(ConsentItem::analisys), c.expectAnalysis);
        EXPECT_EQ(status.atLeastOneOfTheConsensIsTrue(), c.expectCustomization || c.expectAnalysis);
        // Every flag is stored afterwards; the older single consent only as it was read.
        EXPECT_EQ(stored(kSingle), c.single.value_or(false));
        EXPECT_EQ(stored(kCustomization), c.expectCustomization);
        EXPECT_EQ(stored(kAnalysis), c.expectAnalysis);
    }
}

TEST_F(ConsentsTest, SettingAPurposeOpensTheGateStoresItAndShowsThroughAnEarlierMap) {
    auto& status = ConsentsStatus::shared();
    // This map is taken before any change, and the check below expects it to show the later value,
    // so it is not a copy.
    auto earlier = status.getConsentsMap();
    EXPECT_FALSE(status.atLeastOneOfTheConsensIsTrue());

    status.setValue(true, ConsentItem::customization);
    EXPECT_TRUE(status.getValue(ConsentItem::customization));
    EXPECT_TRUE(status.atLeastOneOfTheConsensIsTrue());
    EXPECT_TRUE(earlier->get(ConsentItem::customization));
    EXPECT_EQ(stored(kCustomization), true);
    // The older single key ends up stored as false, not left absent.
    EXPECT_EQ(stored(kSingle), false);
    // The dictionary is keyed by each purpose's description text.
    EXPECT_EQ((std::map<std::string, bool>{{"customization", true}, {"analisys", false}}),
              status.getStringDictionary());
}

TEST_F(ConsentsTest, SettingSomePurposesKeepsTheOthersInMemoryAndInTheStore) {
    auto& status = ConsentsStatus::shared();
    status.setConsents({{ConsentItem::customization, true}, {ConsentItem::analisys, true}});
    // Only customization is passed, yet analysis stays true in memory and in the store, so this
    // call merges rather than replaces.
    status.setConsents({{ConsentItem::customization, false}});
    EXPECT_FALSE(status.getValue(ConsentItem::customization));
    EXPECT_TRUE(status.getValue(ConsentItem::analisys));
    EXPECT_TRUE(status.atLeastOneOfTheConsensIsTrue());
    EXPECT_EQ(stored(kCustomization), false);
    EXPECT_EQ(stored(kAnalysis), true);
}

TEST_F(ConsentsTest, MapAnswersWhetherAnyPurposeIsGranted) {
    struct Case {
        bool customization, analysis, anyGranted;
    };
    for (const Case& c : {Case{false, false, false}, Case{true, false, true},
                          Case{false, true, true}, Case{true, true, true}}) {
        // containsValue(false) is expected false whenever any purpose is true: for (true, false)
        // it gives false, so it does not ask whether some flag is false.
        ConsentsMap map(c.customization, c.analysis);
        EXPECT_EQ(map.containsValue(true), c.anyGranted);
        EXPECT_EQ(map.containsValue(false), !c.anyGranted);
    }
    ConsentsMap map(true, true);
    // Unlike ConsentsStatus, setConsents on a bare map drops the purpose it was not given:
    // customization reads false and only analisys is listed.
    map.setConsents({{ConsentItem::analisys, false}});
    EXPECT_FALSE(map.get(ConsentItem::customization));
    ASSERT_EQ(map.getAllKey().size(), 1u);
    EXPECT_EQ(map.getAllKey()[0], ConsentItem::analisys);
}

TEST_F(ConsentsTest, PurposeOfARawValue) {
    // Only raw values 0 and 1 name a purpose; 2 and -1 give an empty result.
    EXPECT_EQ(ConsentItem::fromRawValue(0), ConsentItem::customization);
    EXPECT_EQ(ConsentItem::fromRawValue(1), ConsentItem::analisys);
    EXPECT_FALSE(ConsentItem::fromRawValue(2));
    EXPECT_FALSE(ConsentItem::fromRawValue(-1));
    EXPECT_EQ(ConsentItem(ConsentItem::analisys).description(), "analisys");
}

TEST_F(ConsentsTest, SnapshotIsTakenFromTheStoreAndSeedsIt) {
    // With nothing stored, building a model writes all three keys as false. Its JSON uses
    // "analysis" and "customizationAndAdTargeting", not the ConsentItem names.
    ConsentsMapModel fresh;
    EXPECT_EQ(fresh.serializeJson(), R"({"analysis":false,"customizationAndAdTargeting":false})");
    EXPECT_EQ(stored(kSingle), false);
    EXPECT_EQ(stored(kCustomization), false);
    EXPECT_EQ(stored(kAnalysis), false);

    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    // A model built after setValue shows the new value, so each model reads the store when it is
    // built.
    ConsentsMapModel later;
    EXPECT_EQ(later.getAnalisys(), true);
    EXPECT_EQ(later.getCustomization(), false);
    EXPECT_TRUE(later.isValid());
}

TEST_F(ConsentsTest, SnapshotRebuiltFromJsonKeepsItsTwoKeysAsTheyCame) {
    struct Case {
        json input;
        std::string written;
        bool valid;
    };
    // A wrong-typed value (text, number, null) is kept and written back as it came but makes
    // isValid false. A missing key is written as false, and an unknown key is dropped.
    const Case cases[] = {
        {{{"analysis", true}}, R"({"analysis":true,"customizationAndAdTargeting":false})", true},
        {{{"analysis", "yes"}}, R"({"analysis":"yes","customizationAndAdTargeting":false})", false},
        {{{"analysis", 1}}, R"({"analysis":1,"customizationAndAdTargeting":false})", false},
        {{{"analysis", nullptr}},
         R"({"analysis":null,"customizationAndAdTargeting":false})",
         false},
        {{{"analysis", false}, {"customizationAndAdTargeting", true}, {"other", 3}},
         R"({"analysis":false,"customizationAndAdTargeting":true})",
         true},
    };
    for (const auto& c : cases) {
        auto snapshot = ConsentsMapModel::fromJson(c.input);
        EXPECT_EQ(snapshot.serializeJson(), c.written) << c.input.dump();
        EXPECT_EQ(snapshot.isValid(), c.valid) << c.input.dump();
    }
}

TEST_F(ConsentsTest, SnapshotFromTextThatHoldsNoObjectIsAllFalse) {
    // Malformed text, a top-level array and empty text each give both flags false.
    for (const std::string text : {"{broken", "[true]", ""}) {
        auto snapshot = ConsentsMapModel::fromJsonString(text);
        EXPECT_EQ(snapshot.getAnalisys(), false);
        EXPECT_EQ(snapshot.getCustomization(), false);
    }
    EXPECT_EQ(ConsentsMapModel::fromJsonString(R"({"analysis":true})").getAnalisys(), true);
    // The field lookup takes the JSON spelling only; the ConsentItem spelling gives no field.
    EXPECT_EQ(ConsentsMapModel::fieldFromRawValue("analysis"), ConsentsMapModel::Field::analisys);
    EXPECT_FALSE(ConsentsMapModel::fieldFromRawValue("analisys"));
}

}  // namespace
