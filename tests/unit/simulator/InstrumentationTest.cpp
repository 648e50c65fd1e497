/*
 * Drives one labelled location manager through the foreground, the background, an accuracy change,
 * a stop and a background task. It then checks that the simulator's stats split start calls, run
 * seconds, GPS seconds and deliveries by manager label and app state, and that the JSON export
 * mirrors them.
 */
#include "SimulatorTestSupport.h"

using namespace quorvel::platform;
using quorvel::test::RecordingDelegate;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {
class InstrumentationTest : public SimulatorTest {};
}  // namespace

TEST_F(InstrumentationTest, CountersAreKeptPerManagerAndAppState) {
    LocationManager tracker;
    RecordingDelegate delegate;
    // The label is the key under which stats.location files this manager's counters; the lookups
    // below use "tracker".
    tracker.setInstrumentationLabel("tracker");
    tracker.setDelegate(&delegate);
    // Background updates are allowed and auto-pause is off, so updates keep running, and the app
    // stays awake, after the move to the background at 100 s.
    tracker.setAllowsBackgroundLocationUpdates(true);
    tracker.setPausesLocationUpdatesAutomatically(false);
    startWorld(TrackBuilder(home).stay(100).move(90, 10, 200).stay(700).build());
    tracker.startUpdatingLocation();  // best accuracy, every fix
    runUntil(100);
    Application::shared().transitionTo(ApplicationState::Background);
    runUntil(200);
    tracker.setDesiredAccuracy(kLocationAccuracyHundredMeters);
    runUntil(300);
    tracker.stopUpdatingLocation();
    // With updates stopped, this open task alone keeps the background app awake from 300 to 320 s.
    auto task = Application::shared().beginBackgroundTask("work", nullptr);
    runUntil(320);
    Application::shared().endBackgroundTask(task);
    runUntil(1000);

    const SimulatorStats& stats = sim.stats();
    const auto& active = stats.location.at("tracker")[static_cast<std::size_t>(AppBucket::Active)];
    const auto& background =
        stats.location.at("tracker")[static_cast<std::size_t>(AppBucket::Background)];
    EXPECT_EQ(active.standardStartCalls, 1u);
    EXPECT_EQ(active.standardActivations, 1u);
    EXPECT_EQ(background.standardStops, 1u);
    EXPECT_NEAR(active.standardSeconds.at("best"), 100, 1.01);
    EXPECT_NEAR(active.gpsSeconds, 94, 1.01);  // GPS is ready 6 s after the start
    EXPECT_NEAR(background.standardSeconds.at("best"), 100, 1.01);
    EXPECT_NEAR(background.standardSeconds.at("100m"), 100, 1.01);
    EXPECT_NEAR(background.gpsSeconds, 100, 1.01);  // Wi-Fi answers the 100 m accuracy
    // Each delivery is counted in exactly one bucket, so the two buckets together match what the
    // delegate recorded.
    EXPECT_EQ(active.deliveries + background.deliveries, delegate.count("locations"));
    EXPECT_EQ(active.authorizationCallbacks, 1u);
    EXPECT_NEAR(stats.app.seconds[static_cast<std::size_t>(AppBucket::Active)], 100,
                1.01);  // sampled each second
    EXPECT_NEAR(stats.app.seconds[static_cast<std::size_t>(AppBucket::Background)], 900, 1.01);
    // Awake while updates ran (200 s) and the task was open (20 s); suspended after.
    EXPECT_NEAR(stats.app.backgroundAwakeSeconds, 220, 1.01);
    // The 900 background seconds minus the 220 awake ones leave 680 suspended.
    EXPECT_NEAR(stats.app.suspendedSeconds, 680, 1.01);
    EXPECT_NEAR(stats.app.backgroundTaskSeconds, 20, 1.01);

    auto json = sim.stats().toJson();
    EXPECT_EQ(json["location"]["tracker"]["active"]["standardActivations"], 1);
    EXPECT_TRUE(json["app"]["secondsByState"].contains("notRunning"));
}
