/*
 * Checks the QVMotionType value and QVMotionActivity. A type can be built from exact text, from a
 * raw integer or from the flags of a platform motion sample, and each type has a description and a
 * place in the order allValues lists. An activity prints itself with or without an end and encodes
 * to and from JSON. Each test runs on the platform fixture with only the development log switch in
 * the host info.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "motion/QVMotionActivity.h"
#include "platform/clock/Clock.h"
#include "platform/motion/MotionActivity.h"
#include "positions/QVMotionType.h"
#include "support/TestSupport.h"

using nlohmann::json;
using quorvel::QVMotionActivity;
using quorvel::QVMotionType;
using quorvel::platform::Clock;

namespace {

class MotionTypeTest : public quorvel::test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
};

TEST_F(MotionTypeTest, TextNamesATypeOnlyWhenItMatchesExactly) {
    // Matching is exact, so case and surrounding spaces matter. Both "stationary" and "still" give
    // still, and any other text, including an empty one, gives unknown rather than failing.
    const std::pair<std::string, QVMotionType::Value> cases[] = {
        {"automotive", QVMotionType::automotive}, {"running", QVMotionType::running},
        {"walking", QVMotionType::walking},       {"stationary", QVMotionType::still},
        {"still", QVMotionType::still},           {"cycling", QVMotionType::cycling},
        {"unknown", QVMotionType::unknown},       {"Still", QVMotionType::unknown},
        {"WALKING", QVMotionType::unknown},       {" walking", QVMotionType::unknown},
        {"notMoving", QVMotionType::unknown},     {"", QVMotionType::unknown},
    };
    for (const auto& [text, type] : cases) {
        EXPECT_EQ(QVMotionType::build(text), type) << text;
    }
}

TEST_F(MotionTypeTest, IntegerValuesDescriptionsAndOrder) {
    // Raw values run 0 to 5 in this order, and each description is also text that build accepts.
    // The loop checks the raw value, both description getters and the text round trip together.
    const std::pair<std::int64_t, std::string> table[] = {
        {0, "still"},   {1, "walking"},    {2, "running"},
        {3, "cycling"}, {4, "automotive"}, {5, "unknown"},
    };
    for (const auto& [raw, description] : table) {
        auto type = QVMotionType::fromRawValue(raw);
        ASSERT_TRUE(type) << raw;
        EXPECT_EQ(type->rawValue(), raw);
        EXPECT_EQ(type->getDescription(), description);
        EXPECT_EQ(type->description(), description);
        EXPECT_EQ(QVMotionType::build(description), *type);
    }
    // Raw values outside 0 to 5, above or below, give no type.
    EXPECT_FALSE(QVMotionType::fromRawValue(6));
    EXPECT_FALSE(QVMotionType::fromRawValue(-1));

    std::vector<std::int64_t> order;
    for (QVMotionType type : QVMotionType::allValues()) {
        order.push_back(type.rawValue());
    }
    // allValues is not in raw order: cycling (3) comes last, after automotive (4) and unknown (5).
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 4, 5, 3}));
    auto all = QVMotionType::allValues();
    // A hash set of the listed values has six members, so none of them repeats.
    std::unordered_set<QVMotionType> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 6u);
}

// The flags are tried in the order automotive, running, walking, stationary, cycling, unknown, and
// the first set one decides. Automotive with stationary gives automotive, stationary with cycling
// gives still, and cycling with unknown gives cycling; with no flag set there is no type.
TEST_F(MotionTypeTest, FirstFlagOfASampleInPrecedenceOrderDecides) {
    struct Case {
        bool automotive, running, walking, stationary, cycling, unknown;
        std::optional<QVMotionType> type;
    };
    const Case cases[] = {
        {true, false, false, true, false, false, QVMotionType::automotive},
        {false, true, true, false, false, false, QVMotionType::running},
        {false, false, true, true, true, true, QVMotionType::walking},
        {false, false, false, true, true, false, QVMotionType::still},
        {false, false, false, false, true, true, QVMotionType::cycling},
        {false, false, false, false, false, true, QVMotionType::unknown},
        {false, false, false, false, false, false, std::nullopt},
        {true, true, true, true, true, true, QVMotionType::automotive},
    };
    for (const auto& c : cases) {
        quorvel::platform::MotionActivity sample;
        sample.automotive = c.automotive;
        sample.running = c.running;
        sample.walking = c.walking;
        sample.stationary = c.stationary;
        sample.cycling = c.cycling;
        sample.unknown = c.unknown;
        // Every case has Low confidence, so confidence plays no part in which type is chosen.
        sample.confidence = quorvel::platform::MotionActivityConfidence::Low;
        EXPECT_EQ(QVMotionType::build(sample), c.type)
            << c.automotive << c.running << c.walking << c.stationary << c.cycling << c.unknown;
    }
}

TEST_F(MotionTypeTest, ActivityDescriptionShowsTheEndOnlyWhenThereIsOne) {
    // The 5.75 s start is printed as 05, so the start shows only whole seconds, and without an end
    // the description stops after the start.
    auto start = Clock::fromUtc(2026, 3, 2, 9, 0, 5.75);
    QVMotionActivity lasting(QVMotionType::walking, start);
    EXPECT_EQ(lasting.description(), "type: walking start date: 2026-03-02T09:00:05Z");

    QVMotionActivity finished(QVMotionType::automotive, start,
                              Clock::fromUtc(2026, 3, 2, 10, 30, 1));
    // The end is printed in a format other than the start's: a space-separated time with a +0000
    // offset instead of the trailing Z.
    EXPECT_EQ(
        finished.description(),
        "type: automotive start date: 2026-03-02T09:00:05Z, end date: 2026-03-02 10:30:01 +0000");

    lasting.setEndTime(Clock::fromUtc(2026, 3, 2, 9, 1, 0));
    lasting.setType(QVMotionType::still);
    EXPECT_EQ(lasting.type(), QVMotionType::still);
    EXPECT_NE(lasting.description().find(", end date: "), std::string::npos);
}

TEST_F(MotionTypeTest, ActivityJsonRoundTripsAndRefusesWhatIsNotAnActivity) {
    auto start = Clock::fromUtc(2026, 3, 2, 9, 0, 5);
    QVMotionActivity activity(QVMotionType::cycling, start);
    json encoded = activity.encodeToJson();
    // The type is encoded as its raw value (cycling is 3) and the start as text; an activity
    // without an end has no end key.
    EXPECT_EQ(encoded.dump(), R"({"activityType":3,"startTime":"2026-03-02T09:00:05Z"})");
    auto text = activity.serializeJsonInternal();
    ASSERT_TRUE(text);
    auto back = QVMotionActivity::deserializeJsonInternal(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type(), QVMotionType::cycling);
    EXPECT_EQ(back->startTime(), start);
    EXPECT_FALSE(back->endTime());

    // Each refused object breaks one rule: activityType is missing, is text, is an out-of-range
    // integer or is a boolean, or startTime is missing or is a number.
    const json refused[] = {
        {{"startTime", "2026-03-02T09:00:05Z"}},
        {{"activityType", "3"}, {"startTime", "2026-03-02T09:00:05Z"}},
        {{"activityType", 6}, {"startTime", "2026-03-02T09:00:05Z"}},
        {{"activityType", true}, {"startTime", "2026-03-02T09:00:05Z"}},
        {{"activityType", 1}},
        {{"activityType", 1}, {"startTime", 5}},
    };
    for (const auto& json : refused) {
        EXPECT_FALSE(QVMotionActivity::decodeFromJson(json)) << json.dump();
    }
    // Text that parses to an array and text that does not parse both give no activity rather than
    // throwing.
    EXPECT_FALSE(QVMotionActivity::deserializeJsonInternal("[1]"));
    EXPECT_FALSE(QVMotionActivity::deserializeJsonInternal("{nope"));
}

}  // namespace
