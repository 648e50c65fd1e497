/*
 * Checks ActivityInfo's two JSON forms. The stored form is written by toJson and read by fromJson,
 * with keys activity, value, startingDate and isLast. The upload form is built by buildModelToPush
 * and read by fromElement, with keys type, confidence, startedAt and isLast. The stored form
 * rounds the score to ten decimals and the start to whole seconds, while the upload form keeps the
 * score as given. Readers take each field they can parse and fall back to a default for the rest,
 * but give the default record when the type key is absent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "MotionTestSupport.h"
#include "positions/ActivityInfo.h"

using nlohmann::json;
using quorvel::ActivityInfo;
using quorvel::QVMotionType;
using quorvel::platform::distantPast;

namespace {

class ActivityInfoTest : public quorvel::test::MotionTest {};

struct Expected {
    QVMotionType type;
    quorvel::platform::TimePoint start;
    double value;
    bool isLast;
};

// Compares all four accessors and tags each failure with what, the input text, so a failing case
// inside a loop can be told apart.
void expectRecord(const ActivityInfo& record, const Expected& e, const std::string& what) {
    EXPECT_EQ(record.activity(), e.type) << what;
    EXPECT_EQ(record.startingDate(), e.start) << what;
    EXPECT_EQ(record.value(), e.value) << what;
    EXPECT_EQ(record.isLast(), e.isLast) << what;
}

TEST_F(ActivityInfoTest, StoredFormRoundsToTenDecimalsAndWholeSecondsUploadFormKeepsTheScore) {
    // Starts 0.75 s into the second. The stored date shows the whole second and reads back as
    // at(0), so the fraction is dropped, not rounded up to the next second.
    const auto start = at(0.75);
    // In the first case the tenth decimal rounds down: 0.1234567890 followed by 1234 becomes
    // 0.1234567890, which prints as 0.123456789.
    const struct {
        double value;
        double stored;
    } cases[] = {
        {0.12345678901234, 0.123456789},
        {0.00000000025, 0.0000000003},  // halves away from zero, not to even
        {-0.00000000025, -0.0000000003},
        {1.0, 1.0},
        {-1.0, -1.0},
    };
    for (const auto& c : cases) {
        ActivityInfo record(QVMotionType::walking, start, c.value, true);
        auto text = record.toJson();
        ASSERT_TRUE(text);
        const json expected = {{"activity", "walking"},
                               {"value", c.stored},
                               {"startingDate", "2026-03-02T09:00:00Z"},
                               {"isLast", true}};
        EXPECT_EQ(json::parse(*text), expected) << *text;
        // The very text the JSON writer gives for the object (what earlier stores hold).
        EXPECT_EQ(*text, expected.dump());
        // Another type and isLast false round the same way. Comparing the text with dump(), which
        // writes keys in sorted order, pins the stored key order as well.
        ActivityInfo earlier(QVMotionType::automotive, start, c.value, false);
        EXPECT_EQ(*earlier.toJson(), (json{{"activity", "automotive"},
                                           {"value", c.stored},
                                           {"startingDate", "2026-03-02T09:00:00Z"},
                                           {"isLast", false}})
                                         .dump());
        // The upload form renames the keys and carries c.value unrounded.
        EXPECT_EQ(record.buildModelToPush(), (json{{"startedAt", "2026-03-02T09:00:00Z"},
                                                   {"type", "walking"},
                                                   {"confidence", c.value},
                                                   {"isLast", true}}));
        auto back = ActivityInfo::fromJson(*text);
        expectRecord(*back, {QVMotionType::walking, at(0), c.stored, true}, *text);
        // Read back from the stored form, the upload form carries the rounded score.
        EXPECT_EQ(back->buildModelToPush()["confidence"], c.stored);
    }
}

// In order: no activity gives the default record despite a value; stationary reads as still; a
// numeric activity reads as unknown yet keeps value and isLast; mistyped value, isLast and
// startingDate fall back to -1, false and the distant past while the type is kept; a full record
// reads as written, a score of 2 included; a date and isLast without a type still give the default
// record.
TEST_F(ActivityInfoTest, ReadingTheStoredFormTakesWhatItFindsAndNothingWithoutTheType) {
    const struct {
        const char* text;
        Expected expected;
    } cases[] = {
        {R"({"value":0.5})", {QVMotionType::unknown, distantPast(), -1.0, false}},
        {R"({"activity":"stationary","value":0.5})",
         {QVMotionType::still, distantPast(), 0.5, false}},
        {R"({"activity":4,"value":0.5,"isLast":true})",
         {QVMotionType::unknown, distantPast(), 0.5, true}},
        {R"({"activity":"cycling","value":"0.5","isLast":1,"startingDate":7})",
         {QVMotionType::cycling, distantPast(), -1.0, false}},
        {R"({"activity":"running","value":2,"startingDate":"2026-03-02T09:00:10Z","isLast":false})",
         {QVMotionType::running, at(10), 2.0, false}},
        {R"({"startingDate":"2026-03-02T09:00:10Z","isLast":true})",
         {QVMotionType::unknown, distantPast(), -1.0, false}},
    };
    for (const auto& c : cases) {
        expectRecord(*ActivityInfo::fromJson(c.text), c.expected, c.text);
    }
}

// Text that does not parse and parsed JSON that is no object both give the default record:
// unknown, distant past, -1, not last.
TEST_F(ActivityInfoTest, UnreadableStoredTextGivesTheDefaultRecord) {
    expectRecord(*ActivityInfo::fromJson("not json"),
                 {QVMotionType::unknown, distantPast(), -1.0, false}, "not json");
    // JSON that is no object.
    expectRecord(*ActivityInfo::fromJson(R"(["walking"])"),
                 {QVMotionType::unknown, distantPast(), -1.0, false}, "list");
}

// Only the upload keys count. The second case lacks type and gives the default; the third keeps
// type but ignores the stored-form activity and value, so its score is -1; an array gives the
// default.
TEST_F(ActivityInfoTest, ReadingTheUploadForm) {
    const struct {
        json element;
        Expected expected;
    } cases[] = {
        {{{"type", "cycling"},
          {"confidence", 0.7},
          {"startedAt", "2026-03-02T09:00:05Z"},
          {"isLast", true}},
         {QVMotionType::cycling, at(5), 0.7, true}},
        {{{"confidence", 0.7}, {"startedAt", "2026-03-02T09:00:05Z"}, {"isLast", true}},
         {QVMotionType::unknown, distantPast(), -1.0, false}},
        {{{"type", "walking"}, {"activity", "running"}, {"value", 0.3}},
         {QVMotionType::walking, distantPast(), -1.0, false}},
        {json::array({1, 2}), {QVMotionType::unknown, distantPast(), -1.0, false}},
    };
    for (const auto& c : cases) {
        expectRecord(*ActivityInfo::fromElement(c.element), c.expected, c.element.dump());
    }
}

// toJson gives an empty result for NaN and for infinity.
TEST_F(ActivityInfoTest, AScoreThatIsNoNumberHasNoStoredForm) {
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        ActivityInfo record(QVMotionType::walking, at(0), bad);
        EXPECT_FALSE(record.toJson());
    }
    // A huge finite score keeps its value instead of overflowing in the rounding.
    EXPECT_EQ(ActivityInfo::truncate(1e300), 1e300);
}

// description prints the start at whole seconds with a +0000 offset and -1 as -1.0. An
// unrecognised type name constructs an unknown record.
TEST_F(ActivityInfoTest, DescriptionAndEquality) {
    ActivityInfo record(QVMotionType::walking, at(0.4), 0.8);
    EXPECT_EQ(record.description(),
              "activity: walking, startingDate: 2026-03-02 09:00:00 +0000, value: 0.8, isLast: "
              "false");
    ActivityInfo unknown("no such type", at(3600), -1.0, true);
    EXPECT_EQ(unknown.description(),
              "activity: unknown, startingDate: 2026-03-02 10:00:00 +0000, value: -1.0, isLast: "
              "true");

    // Equality looks at type and start only: a different score and isLast still compare equal,
    // while a start 0.4 s off or another type does not.
    EXPECT_TRUE(record.equalsTo(ActivityInfo(QVMotionType::walking, at(0.4), 0.1, true)));
    EXPECT_FALSE(record.equalsTo(ActivityInfo(QVMotionType::walking, at(0), 0.8)));
    EXPECT_FALSE(record.equalsTo(ActivityInfo(QVMotionType::running, at(0.4), 0.8)));
}

}  // namespace
