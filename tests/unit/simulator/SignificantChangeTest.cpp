/*
 * Scenario tests for significant-location-change monitoring on the simulator's virtual clock. Each
 * test builds a track with TrackBuilder and starts the world with it. It starts monitoring on one
 * or more LocationManager objects, advances time with runUntil, then checks what each
 * RecordingDelegate recorded and, where relevant, the simulator's stats. The looped tests call
 * restart() at the top of each pass before changing a setting.
 */
#include "SimulatorTestSupport.h"

using namespace quorvel::platform;
using quorvel::test::RecordingDelegate;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {
class SignificantChangeTest : public SimulatorTest {};
}  // namespace

TEST_F(SignificantChangeTest, ChangesNeed500MetresAndFiveMinutesAndReachEveryManager) {
    LocationManager first;
    LocationManager second;
    LocationManager deaf;
    RecordingDelegate d1;
    RecordingDelegate d2;
    first.setDelegate(&d1);
    second.setDelegate(&d2);
    // Putting the app in the background makes each delivery count as a wake, which the stats check
    // at the end.
    Application::shared().transitionTo(ApplicationState::Background);
    // Still for 10 min, then 3 km east at 2 m/s, then still.
    auto builder = TrackBuilder(home).stay(600).move(90, 2, 1500).stay(1200);
    startWorld(builder.build());
    first.startMonitoringSignificantLocationChanges();
    second.startMonitoringSignificantLocationChanges();
    deaf.startMonitoringSignificantLocationChanges();  // started, but no delegate: hears nothing
    // The track lasts 600 + 1500 + 1200 = 3300 s, and the move covers 2 m/s × 1500 s = 3000 m, so
    // this runs to the end of the track.
    runUntil(3300);

    auto c1 = d1.of("locations");
    auto c2 = d2.of("locations");
    // 500 m is reached 250 s into the move (t = 850); each later change needs another 500 m and
    // another 300 s, so the 2 m/s walk gives one every 300 s, and the rest at the end gives none.
    ASSERT_EQ(c1.size(), 5u);
    ASSERT_EQ(c2.size(), 5u);
    // 600 s still plus 250 s walking gives 850, then +300 s each. The move ends at 2100, only 100
    // m past the 2050 change, so no sixth change comes.
    const double expected[] = {850, 1150, 1450, 1750, 2050};
    for (std::size_t i = 0; i < c1.size(); ++i) {
        // Both managers with delegates get identical batches.
        EXPECT_EQ(c1[i].locations, c2[i].locations);
        EXPECT_NEAR(since(c1[i].at), expected[i], 1.0);
        EXPECT_EQ(c1[i].locations.back().horizontalAccuracy(), 65.0);  // Wi-Fi class
        if (i > 0) {
            double apart = since(c1[i].locations.back().timestamp()) -
                           since(c1[i - 1].locations.back().timestamp());
            EXPECT_GE(apart, 300.0);
            TimePoint t = c1[i].locations.back().timestamp();
            TimePoint tPrev = c1[i - 1].locations.back().timestamp();
            // The distance is measured on the simulator's true path, not on the reported fixes.
            EXPECT_GE(
                geodesicDistance(sim.trueStateAt(t).coordinate, sim.trueStateAt(tPrev).coordinate),
                500.0);
        }
    }
    // Each change woke the suspended app.
    EXPECT_EQ(sim.stats().app.wakes.at("significantChange"), 5u);
    EXPECT_EQ(sim.stats().locationTotal(first.instrumentationLabel()).slcDeliveries, 5u);
    // A manager with no delegate is counted as having no deliveries at all.
    EXPECT_EQ(sim.stats().locationTotal(deaf.instrumentationLabel()).slcDeliveries, 0u);
}

TEST_F(SignificantChangeTest, StartDeliversTheLastFixOnceAndARestartDeliversNothing) {
    struct Case {
        bool redeliverOnRestart;
        std::size_t afterRestart;
    };
    // The second field is the running total after the restart: 1 means the restart added nothing,
    // 2 means it redelivered the last fix.
    for (const Case& c : {Case{false, 1}, Case{true, 2}}) {
        SCOPED_TRACE(c.redeliverOnRestart);
        restart();
        sim.settings().slcRedeliverOnRestart = c.redeliverOnRestart;
        LocationManager standard;
        LocationManager slc;
        RecordingDelegate delegate;
        slc.setDelegate(&delegate);
        startWorld(TrackBuilder(home).stay(300).build());
        // The slc manager never starts standard updates, yet location() shows the fix gathered
        // here, as the next assert requires.
        standard.startUpdatingLocation();  // gives the system a last fix
        runUntil(20);
        standard.stopUpdatingLocation();
        ASSERT_TRUE(slc.location());
        slc.startMonitoringSignificantLocationChanges();
        runUntil(25);
        ASSERT_EQ(delegate.count("locations"), 1u);
        EXPECT_EQ(delegate.fixes()[0], *slc.location());
        // Monitoring starts at t = 20, so 21 is one second later.
        EXPECT_NEAR(since(delegate.of("locations")[0].at), 21,
                    0.1);  // about a second after the start
        // Calling start again while monitoring already runs is the restart under test.
        slc.startMonitoringSignificantLocationChanges();
        runUntil(60);
        EXPECT_EQ(delegate.count("locations"), c.afterRestart);
    }
}

TEST_F(SignificantChangeTest, SpuriousWakesOnlyWhenAsked) {
    // The track is still for all four hours, so any delivery is spurious. At 30 per hour about 120
    // would be expected, and the check asks only for 10.
    for (double perHour : {0.0, 30.0}) {
        SCOPED_TRACE(perHour);
        restart();
        sim.settings().slcSpuriousPerHour = perHour;
        LocationManager slc;
        RecordingDelegate delegate;
        slc.setDelegate(&delegate);
        startWorld(TrackBuilder(home).stay(4 * 3600).build());
        slc.startMonitoringSignificantLocationChanges();
        runUntil(4 * 3600);
        if (perHour == 0) {
            EXPECT_EQ(delegate.count("locations"), 0u);
        } else {
            EXPECT_GE(delegate.count("locations"), 10u);
        }
    }
}
