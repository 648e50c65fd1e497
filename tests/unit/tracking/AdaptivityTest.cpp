// Adaptive granularity: the tracking granularity by speed band, the push granularity, the
// time-over-threshold accumulator and the speed for significant changes; the four stored values
// carry over to the next launch.
#include <cmath>

#include "TrackingTestSupport.h"
#include "base/Costants.h"
#include "positions/PositionPersistence.h"
#include "storage/PersistentManager.h"
#include "tracking/Adaptivity.h"
#include "visits/NewVisitEngine.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

class AdaptivityTest : public TrackingTest {
protected:
    /// Stores the four values as a previous launch would have left them.
    static void seed(double accumulated, double speed = 0.0, double pushing = 0.0,
                     double tracking = 0.0) {
        auto& store = PersistentManager::shared();
        store.storeDouble(Costants::NEW_TIME_OVER_THRESHOLD, accumulated);
        store.storeDouble(Costants::LAST_ADAPTIVE_SPEED_STORED, speed);
        store.storeDouble(Costants::LAST_ADAPTIVE_GRANULARITY_STORED, pushing);
        store.storeDouble(Adaptivity::keyLastTrackingGran, tracking);
    }
    /// Two tracked positions `seconds` apart at `speed` m/s: {last, second-last}.
    std::pair<std::shared_ptr<PositionModel>, std::shared_ptr<PositionModel>> segment(
        double speed, double seconds = 10.0, double start = 0.0) const {
        const auto from = destination(home, 0, start * 7.0);
        return {record(fix(destination(from, 90, speed * seconds), 5, start + seconds)),
                record(fix(from, 5, start))};
    }
};

struct TrackingCase {
    const char* name;
    friend void PrintTo(const TrackingCase& c, std::ostream* os) { *os << c.name; }
    double speed;
    double accumulated;
    double granularity;  // answer
    double stored;       // "Adaptivity.lastTrackingGranularity" afterwards
};

class TrackingGranularityTest : public AdaptivityTest,
                                public ::testing::WithParamInterface<TrackingCase> {};

TEST_P(TrackingGranularityTest, BandsOfSpeedAndTimeOverThreshold) {
    const TrackingCase& c = GetParam();
    seed(c.accumulated);
    const auto [last, second] = segment(c.speed);
    EXPECT_NEAR(Adaptivity::newTrackingAdaptivity(last, second), c.granularity, 1e-6);
    EXPECT_NEAR(PersistentManager::shared().readDouble(Adaptivity::keyLastTrackingGran), c.stored,
                1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Bands, TrackingGranularityTest,
    ::testing::Values(
        TrackingCase{"walk", 0.5, 0, 15, 25}, TrackingCase{"below1", 0.999, 0, 15, 25},
        TrackingCase{"above1", 1.001, 0, 25, 25}, TrackingCase{"below4_16", 4.159, 0, 25, 25},
        TrackingCase{"above4_16", 4.161, 0, 65 * 4.161 - 245, 65 * 4.161 - 245},
        TrackingCase{"v5_empty", 5, 0, 80, 80}, TrackingCase{"v5_half", 5, 600, 107.5, 107.5},
        TrackingCase{"v5_full", 5, 1200, 135, 135}, TrackingCase{"v10_empty", 10, 0, 405, 405},
        TrackingCase{"v10_half", 10, 600, 602.5, 602.5}),
    [](const auto& info) { return info.param.name; });

TEST_F(AdaptivityTest, TrackingGranularityDefaultsWithoutTwoPositionsOrASpeed) {
    const auto [last, second] = segment(5);
    EXPECT_EQ(Adaptivity::newTrackingAdaptivity(nullptr, nullptr), 25.0);
    EXPECT_EQ(Adaptivity::newTrackingAdaptivity(last, nullptr), 25.0);
    EXPECT_EQ(Adaptivity::lastTrackingGranularity(), 25.0);
    // Two positions of the same second have no speed: the default, never a NaN granularity.
    const auto twin = record(fix(destination(home, 90, 50), 5, 0));
    EXPECT_EQ(Adaptivity::newTrackingAdaptivity(twin, record(fix(home, 5, 0))), 25.0);
    EXPECT_EQ(Adaptivity::newTrackingAdaptivity(twin, twin), 25.0);
}

struct PushCase {
    const char* name;
    friend void PrintTo(const PushCase& c, std::ostream* os) { *os << c.name; }
    double speed;
    double accumulated;
    double pushing;   // stored push granularity
    double tracking;  // stored tracking granularity
    double expected;
};

class PushGranularityTest : public AdaptivityTest,
                            public ::testing::WithParamInterface<PushCase> {};

TEST_P(PushGranularityTest, ParabolaBetweenTheBoundsWithItsCaps) {
    const PushCase& c = GetParam();
    seed(c.accumulated, 0.0, c.pushing, c.tracking);
    EXPECT_NEAR(Adaptivity::newPushEngineAdaptivity(c.speed), c.expected, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Parabola, PushGranularityTest,
                         ::testing::Values(PushCase{"vertex_empty", 2, 0, 0, 0, 25},
                                           PushCase{"vertex_full", 2, 1200, 0, 0, 25},
                                           PushCase{"still_empty", 0, 0, 0, 0, 27.4},
                                           PushCase{"still_full", 0, 1200, 0, 0, 126.88},
                                           PushCase{"v10_half", 10, 600, 0, 0, 859.24},
                                           PushCase{"capped_by_tracking", 10, 600, 25, 25, 87.5},
                                           PushCase{"cap_needs_last_push_25", 10, 600, 24.9, 25,
                                                    859.24},
                                           PushCase{"maximum", 40, 1200, 0, 0, 30000}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AdaptivityTest, PushGranularityOfAFirstInstallation) {
    EXPECT_NEAR(Adaptivity::newPushEngineAdaptivity(), 27.4, 1e-9);
}

struct SegmentCase {
    const char* name;
    friend void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }
    double storedSpeed;
    double accumulated;
    double distance;  // of the segment (m)
    double seconds;   // of the segment
    double accumulatedAfter;
    double speedAfter;
};

class AccumulatorTest : public AdaptivityTest, public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(AccumulatorTest, SegmentMovesTheAccumulatorByItsSpeedChange) {
    const SegmentCase& c = GetParam();
    seed(c.accumulated, c.storedSpeed, 40.0, 25.0);
    const auto previous = record(fix(home, 5, 0));
    const auto next = record(fix(destination(home, 90, c.distance), 5, c.seconds));
    Adaptivity::newUpdateTimeOverThreshold(*next, previous);
    EXPECT_NEAR(Adaptivity::getTimeOverThreshold(), c.accumulatedAfter, 1e-6);
    EXPECT_NEAR(Adaptivity::lastTrakingSpeedStored(), c.speedAfter, 1e-6);
    // What was written is what a fresh read of the store gives.
    auto& store = PersistentManager::shared();
    EXPECT_NEAR(store.readDouble(Costants::NEW_TIME_OVER_THRESHOLD), c.accumulatedAfter, 1e-6);
    EXPECT_NEAR(store.readDouble(Costants::LAST_ADAPTIVE_SPEED_STORED), c.speedAfter, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Deltas, AccumulatorTest,
    ::testing::Values(SegmentCase{"too_short_in_space", 10, 300, 4.9, 60, 300, 10},
                      SegmentCase{"too_short_in_time", 10, 300, 100, 5, 300, 10},
                      SegmentCase{"slow_resets", 10, 300, 159, 100, 0, 1.59},
                      SegmentCase{"no_stored_speed", 0, 100, 300, 30, 160, 10},
                      SegmentCase{"steady", 10, 100, 315, 30, 130, 10},
                      SegmentCase{"slowing", 10, 100, 240, 30, 70, 8},
                      SegmentCase{"braking", 10, 100, 150, 30, 55, 5},
                      SegmentCase{"bounded_above", 10, 1190, 360, 30, 1200, 12},
                      SegmentCase{"bounded_below", 10, 20, 150, 30, 0, 5}),
    [](const auto& info) { return info.param.name; });

TEST_F(AdaptivityTest, SegmentSetsThePushGranularityFromItsSpeed) {
    seed(0, 0, 0, 0);
    const auto previous = record(fix(home, 5, 0));
    // 1.59 m/s: the default push granularity.
    Adaptivity::newUpdateTimeOverThreshold(*record(fix(destination(home, 90, 159), 5, 100)),
                                           previous);
    EXPECT_EQ(Adaptivity::lastPushingGranularity(), 25.0);
    // 10 m/s for 30 s with no stored speed before: accumulator 60 s, push granularity from the
    // parabola, capped at 3.5 x the tracking granularity once the last push granularity is 25.
    seed(0, 0, 0, 25);
    const auto fast = record(fix(destination(home, 90, 300), 5, 30));
    Adaptivity::newUpdateTimeOverThreshold(*fast, previous);
    EXPECT_NEAR(Adaptivity::lastPushingGranularity(), 87.5, 1e-9);
    // Without a previous position the record's own average speed is stored.
    Adaptivity::newUpdateTimeOverThreshold(*record(fix(home, 5, 90), 3.0), nullptr);
    EXPECT_EQ(Adaptivity::lastTrakingSpeedStored(), 3.0);
}

TEST_F(AdaptivityTest, StoredValuesCarryTheBandsAcrossARelaunch) {
    // First launch: 60 s at 10 m/s after a stop, the ring re-centred once.
    ASSERT_TRUE(runInChild([this] {
                    const auto previous = record(fix(home, 5, 0));
                    Adaptivity::newUpdateTimeOverThreshold(
                        *record(fix(destination(home, 90, 300), 5, 30)), previous);
                    const auto [last, second] = segment(10);
                    EXPECT_GT(Adaptivity::newTrackingAdaptivity(last, second), 0);
                }).passed());
    // Next launch: the accumulator (60 s) and the stored speed shape the bands from the start.
    EXPECT_TRUE(runInChild([this] {
                    EXPECT_NEAR(Adaptivity::getTimeOverThreshold(), 60.0, 1e-6);
                    EXPECT_NEAR(Adaptivity::lastTrakingSpeedStored(), 10.0, 1e-6);
                    const double expected = 405 + 60.0 / 1200.0 * (800 - 405);
                    EXPECT_NEAR(Adaptivity::lastTrackingGranularity(), expected, 1e-3);
                    const auto [last, second] = segment(10);
                    EXPECT_NEAR(Adaptivity::newTrackingAdaptivity(last, second), expected, 1e-3);
                    // The push granularity follows the stored speed (10 m/s) and the stored caps.
                    EXPECT_NEAR(Adaptivity::newPushEngineAdaptivity(),
                                std::min(Adaptivity::parabolicAdaptivity(10), 30000.0), 1e-9);
                }).passed());
}

TEST_F(AdaptivityTest, SpeedForSignificantChangesComesFromTheVisitEnginesAcceptedPositions) {
    auto& engine = NewVisitEngine::shared();
    EXPECT_EQ(Adaptivity::getSpeedForSLC(), 0.0);  // nothing accepted yet
    auto wrap = [](const std::shared_ptr<PositionModel>& p, double s) {
        return std::make_shared<PositionModelWrapped>(p, at(s), at(s));
    };
    engine.lastAccepted.setPosition(wrap(record(fix(destination(home, 90, 100), 5, 10), 3.0), 10));
    EXPECT_EQ(Adaptivity::getSpeedForSLC(), 0.0);  // no second-last
    engine.secondLastAccepted.setPosition(wrap(record(fix(home, 5, 0)), 0));
    EXPECT_NEAR(Adaptivity::getSpeedForSLC(), 10.0, 1e-9);
    // Same second, or the last one older: the last position's own average speed, never negative.
    engine.secondLastAccepted.setPosition(wrap(record(fix(home, 5, 10)), 10));
    EXPECT_EQ(Adaptivity::getSpeedForSLC(), 3.0);
    engine.secondLastAccepted.setPosition(wrap(record(fix(home, 5, 20)), 20));
    EXPECT_EQ(Adaptivity::getSpeedForSLC(), 3.0);
    // A record without any speed reads its average as -1: 0.
    auto noSpeed = std::make_shared<PositionModel>(PositionModel::fromJson(
        {{"timestamp", "2026-03-02T09:00:20Z"}, {"lat", 45.0}, {"lng", 7.0}}));
    engine.lastAccepted.setPosition(wrap(noSpeed, 20));
    EXPECT_EQ(Adaptivity::getSpeedForSLC(), 0.0);
}

TEST_F(AdaptivityTest, UnusedHelpers) {
    EXPECT_EQ(Adaptivity::granularityForSLC(50), 1500.0);
    EXPECT_EQ(Adaptivity::getMaxTimeOverThreshold(), 1200.0);
    seed(300);
    Adaptivity::resetTimeOverThreshold();
    EXPECT_EQ(PersistentManager::shared().readDouble(Costants::NEW_TIME_OVER_THRESHOLD), 0.0);
}

}  // namespace
