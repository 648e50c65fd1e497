// The push filter's decision table: no last position, the 500 m accuracy ceiling, the 45-minute
// rule, the distance a poor fix needs, the correction of a poor last position, the adaptive
// radius.
#include <cmath>
#include <limits>

#include "ExactThreshold.h"
#include "TrackingTestSupport.h"
#include "tracking/LocationPushHelper.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {
// Adds nothing to TrackingTest; it gives these tests their own suite name while reusing its home
// point and its fix, record, destination and count helpers.
class LocationPushHelperTest : public TrackingTest {};
}  // namespace

TEST_F(LocationPushHelperTest, DecisionTable) {
    // Accuracy that is not a number, for the two rows where such a fix is decided by the adaptive
    // radius alone.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double lastAccuracy;
        double accuracy;
        double metres;   // from the last position, due east
        double seconds;  // after the last position
        double radius;
        bool expected;
    };
    // Pairs of rows straddle each boundary: 2700 s stays under the 45-minute rule and 2701 s
    // passes it; 68 m accuracy needs 3 × 68 = 204 m, so 204.001 m passes and 203.9 m fails; with
    // radius 100 the limit is 0.9 × 100 = 90 m, so 90.5 m passes and 89.5 m fails; radius 0 with
    // distance 0 puts the distance exactly on 0.9 × radius.
    const Case cases[] = {
        {"500 m is not too poor: judged by distance", 20, 500, 1500.5, 60, 100, true},
        {"500.1 m is too poor, however far", 20, 500.1, 5000, 60, 100, false},
        {"2700 s is not yet the 45-minute rule", 20, 30, 10, 2700, 100, false},
        {"2701 s: pushed whatever the rest", 20, 30, 10, 2701, 100, true},
        {"2701 s: even a poor fix near by", 20, 300, 10, 2701, 100, true},
        {"68 m needs three times its accuracy: 204 m", 20, 68, 204.001, 60, 100, true},
        {"68 m at 203.9 m", 20, 68, 203.9, 60, 100, false},
        {"30 m corrects a last position of 80 m", 80, 30, 1, 60, 100, true},
        {"40 m is not below half of 80 m", 80, 40, 1, 60, 100, false},
        {"30 m after 50 m: beyond 0.9 of the radius", 50, 30, 90.5, 60, 100, true},
        {"30 m after 50 m: inside 0.9 of the radius", 50, 30, 89.5, 60, 100, false},
        {"equal to 0.9 of the radius counts as beyond", 50, 30, 0, 60, 0, true},
        {"an accuracy that is not a number goes by the radius", 50, nan, 95, 60, 100, true},
        {"... and is refused inside it", 50, nan, 10, 60, 100, false},
    };
    const LocationPushHelper helper;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row builds its last position afresh at home at time 0, so rows share nothing.
        const auto last = record(fix(home, c.lastAccuracy, 0));
        const auto location = fix(destination(home, 90, c.metres), c.accuracy, c.seconds);
        // The third argument is null in every row, so only the last position takes part; 25.0 is
        // the value the log names as granularity.
        EXPECT_EQ(helper.isGoodToBePushed(location, last, nullptr, c.radius, 25.0), c.expected);
    }
}

TEST_F(LocationPushHelperTest, WithoutALastPositionEveryFixIsPushedSilently) {
    const LocationPushHelper helper;
    // A 2000 m fix, four times the 500 m ceiling, still passes because there is nothing to compare
    // it with.
    EXPECT_TRUE(helper.isGoodToBePushed(fix(home, 2000, 0), nullptr, nullptr, 100, 25));
    EXPECT_EQ(count("helperLocation"), 0u);
    EXPECT_EQ(count("too bad accuracy"), 0u);
}

TEST_F(LocationPushHelperTest, LogLinesNameTheRuleThatDecided) {
    const LocationPushHelper helper;
    const auto last = record(fix(home, 20, 0));
    // 600 m accuracy is above the 500 m ceiling, so the fix is refused and logged as an error.
    EXPECT_FALSE(helper.isGoodToBePushed(fix(home, 600, 30), last, nullptr, 100, 25));
    EXPECT_EQ(count("[QV-logErrors] - ERROR - location <"), 1u);
    EXPECT_EQ(count("has really a too bad accuracy... "), 1u);

    // 10 m accuracy, 50 m north, 30 s later: well short of 45 minutes, 10 m is not below half of
    // the last 20 m, and 50 m lies inside 0.9 × 100 = 90 m, so the adaptive radius discards it.
    EXPECT_FALSE(
        helper.isGoodToBePushed(fix(destination(home, 0, 50), 10, 30), last, last, 100, 25.0));
    EXPECT_EQ(count("helperLocation - granularity: 25.0 spaceDiff: "), 1u);
    EXPECT_EQ(count(", timeDiff: 30.0"), 2u);  // the distance line and the discarding line
    EXPECT_EQ(count("helperLocation - adaptive radius: 100.0, -> 0.9: 90.0"), 1u);
    EXPECT_EQ(count("helperLocation - discarding location: <"), 1u);
}

TEST_F(LocationPushHelperTest, DistanceOfExactlyThreeTimesAPoorAccuracyIsEnough) {
    const LocationPushHelper helper;
    const auto last = record(fix(home, 20, 0));
    const auto where = destination(home, 90, 204.0);
    const double d = fix(where, 0, 60).distance(last->getLocation());
    // Solves for an accuracy whose triple equals the measured distance bit for bit, since a
    // geodesic step of 204 m does not land on 204 exactly.
    const auto accuracy = solveExactly(d / 3.0, d, [](double a) { return 3.0 * a; });
    ASSERT_TRUE(accuracy);
    ASSERT_GE(*accuracy, 68.0);
    EXPECT_TRUE(helper.isGoodToBePushed(fix(where, *accuracy, 60), last, nullptr, 100, 25));
    // One representable step above, the triple exceeds the distance and the fix is refused.
    const double poorer = std::nextafter(*accuracy, 100.0);
    EXPECT_FALSE(helper.isGoodToBePushed(fix(where, poorer, 60), last, nullptr, 100, 25));
}
