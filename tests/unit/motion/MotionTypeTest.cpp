#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "motion/QVMotionActivity.h"
#include "motion/QVMotionType.h"
#include "platform/clock/Clock.h"
#include "support/ConsoleLines.h"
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
    EXPECT_FALSE(QVMotionType::fromRawValue(6));
    EXPECT_FALSE(QVMotionType::fromRawValue(-1));

    std::vector<std::int64_t> order;
    for (QVMotionType type : QVMotionType::allValues()) {
        order.push_back(type.rawValue());
    }
    EXPECT_EQ(order, (std::vector<std::int64_t>{0, 1, 2, 4, 5, 3}));
    auto all = QVMotionType::allValues();
    std::unordered_set<QVMotionType> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), 6u);
}

}  // namespace
