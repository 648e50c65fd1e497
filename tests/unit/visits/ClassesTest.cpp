// The visit engine's distance and time classes at their bounds, and the travel time it assumes
// for a distance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "visits/NewVisitEngine.h"

namespace quorvel {
namespace {

using Distance = NewVisitEngine::DistanceRange;
using Time = NewVisitEngine::TimeRange;

// Each class includes its lower bound and excludes its upper one: 14.999 m is still minimum and
// 15.0 m is very low. Negative, NaN and infinite distances get no class, while a finite 1e300 m is
// still high, so the top class has no finite ceiling.
TEST(VisitClassesTest, DistancesFallIntoHalfOpenClasses) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double metres;
        std::optional<Distance::Value> range;
    } cases[] = {
        {0.0, Distance::minimum},    {14.999, Distance::minimum}, {15.0, Distance::veryLow},
        {24.999, Distance::veryLow}, {25.0, Distance::low},       {75.0, Distance::medium},
        {399.99, Distance::medium},  {400.0, Distance::high},     {1e300, Distance::high},
        {-1.0, std::nullopt},        {nan, std::nullopt},         {inf, std::nullopt},
    };
    for (const auto& c : cases) {
        // The distance is streamed after the check so a failing row names the input that produced
        // it.
        EXPECT_EQ(Distance::getDistanceRange(c.metres), c.range) << c.metres;
    }
    // getMax gives the exclusive upper bound of a class: low covers 25 up to 75, and 75.0 itself
    // already falls in medium.
    EXPECT_EQ(Distance::getMax(Distance::low), 75.0);
    EXPECT_EQ(Distance::rawValue(Distance::veryLow), "Very Low");
}

// The same half-open rule holds for time, with bounds at 10, 30, 90 and 180 seconds. A negative
// duration gets no class, and so does the largest int64, so high is bounded above unlike the top
// distance class.
TEST(VisitClassesTest, TimesFallIntoHalfOpenClasses) {
    const struct {
        std::int64_t seconds;
        std::optional<Time::Value> range;
    } cases[] = {
        {0, Time::veryLow},
        {9, Time::veryLow},
        {10, Time::low},
        {29, Time::low},
        {30, Time::medium},
        {89, Time::medium},
        {90, Time::slightlyHigh},
        {179, Time::slightlyHigh},
        {180, Time::high},
        {-1, std::nullopt},
        {std::numeric_limits<std::int64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Time::getTimeRange(c.seconds), c.range) << c.seconds;
    }
    EXPECT_EQ(Time::rawValue(Time::slightlyHigh), "Slightly High");
}

// The expected values are whole numbers compared directly with estimateTravelTimeMillis. They grow
// more slowly than distance: 100 m takes 27 and 400 m takes 58. Negative and NaN distances give 0,
// the same as 0 m.
TEST(VisitClassesTest, TravelTimeInWholeSeconds) {
    const struct {
        double metres;
        std::int64_t seconds;
    } cases[] = {{0, 0},    {15, 8},   {25, 11},  {50, 17}, {75, 22},
                 {100, 27}, {200, 40}, {400, 58}, {-1, 0},  {std::nan(""), 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(NewVisitEngine::estimateTravelTimeMillis(c.metres), c.seconds) << c.metres;
    }
}

}  // namespace
}  // namespace quorvel
