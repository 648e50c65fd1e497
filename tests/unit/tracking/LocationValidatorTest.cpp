// The rules that decide whether a fix may become the next tracked position.
#include <cmath>
#include <limits>

#include "TrackingTestSupport.h"
#include "platform/runtime/Console.h"
#include "tracking/LocationValidator.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Adds nothing to TrackingTest; a suite of its own over the shared home point and fix helpers.
class LocationValidatorTest : public TrackingTest {};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST_F(LocationValidatorTest, FixIsJudgedAgainstTheLastTrackedPositionAtEachRulesBoundary) {
    struct Case {
        const char* name;
        double dt;        // seconds after the last tracked position
        double distance;  // metres from it
        double accuracy;
        bool expected;
        // When given, it must appear exactly once among the lines logged for that row alone.
        const char* line;  // a line the decision logs ("" for none checked)
    };
    // Every row is judged against this one fix at home with 5 m accuracy at time 0.
    const auto last = record(fix(home, 5, 0));
    const LocationValidator validator;
    // Boundaries traced: 9 s is refused and 10 s accepted; 2000 m in 10 s is 200 m/s and refused,
    // 1100 m is 110 m/s and accepted; 100 m accuracy must stay under half the distance, so 150 m
    // (75) fails and 250 m (125) passes; 168 m is still judged by half of 337 m (168.5) and
    // passes, while 168.5 m falls to a third (112.3) and fails; 300 m against a third of 800 m
    // (266.7) fails and of 1000 m (333.3) passes.
    const Case cases[] = {
        {"9 s later", 9, 10, 5, false, "validator - returning false 00"},
        {"10 s later", 10, 10, 5, true, "validator - returning true 00"},
        {"700 s older", -700, 10, 5, false,
         "validator - time before last pushed, discarding... =O, -700.0"},
        {"300 s older, close and accurate", -300, 10, 5, false, "validator - returning false 00"},
        {"same second", 0, 10, 5, false,
         "validator - location and last has the same timestamp, not good, returning false"},
        {"200 m/s", 10, 2000, 5, false, "validator - discarding by speed constraints"},
        {"110 m/s", 10, 1100, 5, true, ""},
        {"negative accuracy", 20, 10, -1, false, "validator - horizontal accuracy < 0"},
        {"accuracy exactly 68", 20, 10, 68.0, true, "validator - true: <= RangeAccuacy.good"},
        {"100 m accuracy over 150 m", 60, 150, 100, false,
         "validator - false: <= RangeAccuacy.almostGood:  > 1/2 * spaceDiff"},
        {"100 m accuracy over 250 m", 60, 250, 100, true,
         "validator - true: <= RangeAccuacy.almostGood:  < 1/2 * spaceDiff"},
        {"168 m accuracy over 337 m", 60, 337, 168, true, ""},
        {"168.5 m accuracy over 337 m", 60, 337, 168.5, false,
         "validator - false: <= RangeAccuacy.bad: > 1/3 * spaceDiff"},
        {"300 m accuracy over 800 m", 60, 800, 300, false, ""},
        {"300 m accuracy over 1000 m", 60, 1000, 300, true,
         "validator - true: <= RangeAccuacy.bad: < 1/3 * spaceDiff"},
        {"600 m accuracy", 300, 20000, 600, false, "validator - false: > RangeAccuacy.bad"},
        {"undefined accuracy", 60, 1000, kNaN, false, "validator - discarding by accuracy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per row so that count() sees only the lines this decision logged.
        platform::Console::clearCaptured();
        // A negative dt places the candidate before the last tracked position.
        const auto candidate = fix(destination(home, 90, c.distance), c.accuracy, c.dt);
        EXPECT_EQ(validator.validateLocation(candidate, last, nullptr), c.expected);
        // An empty line field means no log line is checked for that row.
        if (*c.line != '\0') {
            EXPECT_EQ(count(c.line), 1u);
        }
    }
}

TEST_F(LocationValidatorTest, FirstFixIsJudgedOnItsOwnValidity) {
    // Without a last tracked position there is nothing to compare with, but an invalid fix, one
    // beyond the worst accuracy class or one at a zero coordinate is still refused.
    struct Case {
        const char* name;
        platform::Coordinate2D where;
        double accuracy;
        bool expected;
    };
    const LocationValidator validator;
    // 500 m is still accepted and 600 m refused, the same ceiling as with a last position; an
    // exact 0 in either coordinate is refused.
    for (const Case& c :
         {Case{"accurate", home, 5, true}, Case{"500 m", home, 500, true},
          Case{"negative accuracy", home, -1, false}, Case{"undefined accuracy", home, kNaN, false},
          Case{"beyond 500 m", home, 600, false}, Case{"latitude 0", {0.0, 7.0}, 5, false},
          Case{"longitude 0", {45.0, 0.0}, 5, false}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validator.validateLocation(fix(c.where, c.accuracy, 0), nullptr, nullptr),
                  c.expected);
    }
}

TEST_F(LocationValidatorTest, SecondLastPositionTakesNoPartInTheDecision) {
    const LocationValidator validator;
    const auto last = record(fix(home, 5, 0));
    // 50 km north an hour earlier, so it would make the candidate look implausible if it were
    // compared at all.
    const auto farAway = record(fix(destination(home, 0, 50000), 5, -3600));
    const auto candidate = fix(destination(home, 90, 250), 100, 60);
    EXPECT_TRUE(validator.validateLocation(candidate, last, nullptr));
    EXPECT_TRUE(validator.validateLocation(candidate, last, farAway));
    // Even with no last position, a distant second last one does not make the accuracy check fail.
    EXPECT_TRUE(validator.checkAccuracyConstraints(candidate, nullptr, farAway));
}

TEST_F(LocationValidatorTest, BadAccuracyWorthAForcedAttemptAndZeroCoordinates) {
    const LocationValidator validator;
    struct Case {
        double accuracy;
        bool discarded;
    };
    // Only accuracies strictly between 68 m and 500 m are reported: 68 and 500 themselves,
    // anything above 500, negatives and NaN are not.
    for (const Case& c :
         {Case{-1, false}, Case{0, false}, Case{68.0, false}, Case{68.5, true}, Case{499.9, true},
          Case{500.0, false}, Case{600, false}, Case{kNaN, false}}) {
        SCOPED_TRACE(c.accuracy);
        EXPECT_EQ(validator.discardedForBadAccuracy(fix(home, c.accuracy, 0)), c.discarded);
    }
    EXPECT_FALSE(validator.checkCoordinatesAccuracy(fix({0.0, 7.0}, 5, 0)));
    EXPECT_FALSE(validator.checkCoordinatesAccuracy(fix({45.0, 0.0}, 5, 0)));
    EXPECT_TRUE(validator.checkCoordinatesAccuracy(fix(home, 5, 0)));
    // The check refuses the exact zeros above but lets a NaN latitude through.
    EXPECT_TRUE(validator.checkCoordinatesAccuracy(fix({kNaN, 7.0}, 5, 0)));
}
