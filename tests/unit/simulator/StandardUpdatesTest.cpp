/*
 * Scenario tests for standard location updates on the simulator's virtual clock. Each test
 * configures a LocationManager through its accuracy, distance filter, activity type or pause
 * option. It then starts updates against a TrackBuilder track, advances time and checks the fixes,
 * pauses, resumes and errors recorded by a RecordingDelegate. The tests cover distance filtering
 * and accuracy class, repeated start calls, auto-pause, authorisation and service switches, an
 * environment with no signal source, and fixes injected straight into the simulator. The looped
 * tests call restart() before each pass.
 */
#include <cmath>

#include "SimulatorTestSupport.h"

using namespace quorvel::platform;
using quorvel::test::RecordingDelegate;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {
class StandardUpdatesTest : public SimulatorTest {};
}  // namespace

TEST_F(StandardUpdatesTest, DeliveryFollowsTheDistanceFilterAndTheDesiredAccuracy) {
    struct Case {
        double desiredAccuracy;
        double distanceFilter;
        bool gpsClass;  // GPS fixes (speed valid) rather than Wi-Fi ones (65 m, no speed)
    };
    // The last case's kDistanceFilterNone counts as negative in the check below, so that case is
    // tested for one fix per second instead of spacing.
    for (const Case& c : {Case{kLocationAccuracyBest, 100.0, true},
                          Case{kLocationAccuracyBestForNavigation, 25.0, true},
                          Case{kLocationAccuracyHundredMeters, 150.0, false},
                          Case{kLocationAccuracyBest, kDistanceFilterNone, true}}) {
        SCOPED_TRACE(c.distanceFilter);
        restart();
        LocationManager manager;
        RecordingDelegate delegate;
        manager.setDelegate(&delegate);
        manager.setDesiredAccuracy(c.desiredAccuracy);
        manager.setDistanceFilter(c.distanceFilter);
        // The track is 60 s still, then 300 s east at 10 m/s (3000 m), then 120 s still: 480 s in
        // all, ending at t = 360 for the move.
        startWorld(TrackBuilder(home).stay(60).move(90, 10, 300).stay(120).build());
        manager.startUpdatingLocation();
        runUntil(480);

        auto fixes = delegate.fixes();
        ASSERT_GE(fixes.size(), 3u);
        // Warm-up: the first fix comes within seconds and is coarse; later ones are finer.
        EXPECT_LE(since(fixes.front().timestamp()), 2.0);
        EXPECT_GT(fixes.front().horizontalAccuracy(), fixes.back().horizontalAccuracy());
        std::vector<Location> settled;
        for (const auto& f : fixes) {
            // Fixes from the first 10 s are warm-up and are left out of the accuracy and spacing
            // checks.
            if (since(f.timestamp()) >= 10) {
                settled.push_back(f);
            }
        }
        ASSERT_FALSE(settled.empty());
        for (const auto& f : settled) {
            if (c.gpsClass) {
                EXPECT_LE(f.horizontalAccuracy(), 20.0);
                EXPECT_GE(f.speed(), 0.0);
            } else {
                EXPECT_EQ(f.horizontalAccuracy(), 65.0);
                EXPECT_EQ(f.speed(), -1.0);
            }
        }
        if (c.distanceFilter < 0) {
            // After the 10 s warm-up, about 470 seconds of 1 Hz fixes remain, and 460 leaves
            // slack.
            EXPECT_GE(settled.size(), 460u);  // every second
            continue;
        }
        for (std::size_t i = 1; i < settled.size(); ++i) {
            EXPECT_GT(settled[i].distance(settled[i - 1]), c.distanceFilter);
        }
        // About one fix per filter distance along the 3 km move, none while resting at the end.
        double expected = 3000.0 / c.distanceFilter;
        EXPECT_GE(static_cast<double>(settled.size()), expected * 0.6);  // 1 Hz sampling overshoots
        EXPECT_LE(static_cast<double>(settled.size()), expected * 1.2 + 2);
        // The move ends at t = 360, so nothing should pass the filter later than 10 s after that.
        EXPECT_LE(since(settled.back().timestamp()), 370.0);
        // The manager's location keeps following the newest sample even when the filter holds it
        // back from the delegate.
        EXPECT_EQ(manager.location()->timestamp(),
                  Clock::now());  // the system's last fix is the newest
    }
}

TEST_F(StandardUpdatesTest, StartingUpdatesThatAlreadyRunGivesNoNewFirstFix) {
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    // A 1000 m filter on a still track leaves only the warm-up fixes to be delivered.
    manager.setDistanceFilter(1000.0);
    startWorld(TrackBuilder(home).stay(600).build());
    manager.startUpdatingLocation();
    runUntil(30);
    // Warm-up: cell, then Wi-Fi, then GPS, each markedly better; then nothing while still.
    ASSERT_EQ(delegate.count("locations"), 3u);
    EXPECT_LE(delegate.fixes()[2].horizontalAccuracy(), 20.0);

    manager.startUpdatingLocation();
    runUntil(60);
    EXPECT_EQ(delegate.count("locations"), 3u);
    // The second start on running updates is counted as a call but does not start them again.
    EXPECT_EQ(sim.stats().locationTotal(manager.instrumentationLabel()).standardActivations, 1u);
    EXPECT_EQ(sim.stats().locationTotal(manager.instrumentationLabel()).standardStartCalls, 2u);

    // Stop then start: the system's last fix at once, then a fresh one.
    Location cached = *manager.location();
    manager.stopUpdatingLocation();
    manager.startUpdatingLocation();
    // The restart's cached fix is delivered later, never synchronously inside
    // startUpdatingLocation.
    EXPECT_EQ(delegate.count("locations"), 3u);  // never inside the call
    runUntil(62);
    auto calls = delegate.of("locations");
    // Calls 0–2 are warm-up, call 3 is the cached last fix, and call 4 is a newer fresh fix.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].locations.front(), cached);
    EXPECT_GT(calls[4].locations.front().timestamp(), cached.timestamp());
}

TEST_F(StandardUpdatesTest, AutoPauseComesAfterStillnessAndNeverResumesByItself) {
    LocationManager fitness;
    LocationManager other;
    LocationManager noPause;
    RecordingDelegate fitnessDelegate;
    RecordingDelegate otherDelegate;
    RecordingDelegate noPauseDelegate;
    fitness.setDelegate(&fitnessDelegate);
    other.setDelegate(&otherDelegate);
    noPause.setDelegate(&noPauseDelegate);
    fitness.setActivityType(ActivityType::Fitness);
    noPause.setPausesLocationUpdatesAutomatically(false);
    for (auto* m : {&fitness, &other, &noPause}) {
        m->setDistanceFilter(10.0);
    }
    // The move north starts at t = 1200, after both pauses, so its 2 km is what a paused manager
    // fails to report.
    startWorld(TrackBuilder(home).stay(1200).move(0, 2, 1000).stay(600).build());
    for (auto* m : {&fitness, &other, &noPause}) {
        m->startUpdatingLocation();
    }
    runUntil(3000);

    ASSERT_EQ(fitnessDelegate.count("pause"), 1u);
    // The fitness activity type pauses after 600 s of stillness, while the default pauses after
    // 900 s.
    EXPECT_NEAR(since(fitnessDelegate.of("pause")[0].at), 600, 2);
    ASSERT_EQ(otherDelegate.count("pause"), 1u);
    EXPECT_NEAR(since(otherDelegate.of("pause")[0].at), 900, 2);
    EXPECT_EQ(noPauseDelegate.count("pause"), 0u);
    for (const auto* d : {&fitnessDelegate, &otherDelegate}) {
        EXPECT_EQ(d->count("resume"), 0u);
        for (const auto& c : d->of("locations")) {
            EXPECT_LT(since(c.at),
                      since(d->of("pause")[0].at));  // silent though the device moved 2 km
        }
    }
    // The 2 km move at 10 m spacing gives about 200 fixes, and 150 allows for sampling.
    EXPECT_GT(noPauseDelegate.count("locations"), 150u);  // the 2 km move at 10 m spacing

    // Starting again resumes.
    fitness.startUpdatingLocation();
    runFor(5);
    EXPECT_EQ(fitnessDelegate.count("resume"), 1u);
    EXPECT_GE(fitnessDelegate.of("locations").size(), 1u);
    EXPECT_GE(since(fitnessDelegate.of("locations").back().at), 3000);
}

TEST_F(StandardUpdatesTest, NoFixesWithoutAuthorisationOrServices) {
    struct Case {
        AuthorizationStatus status;
        bool services;
        bool denied;  // didFailWithError(denied) at the start
    };
    // With NotDetermined, and with 9, which is not a named status, there are no fixes and no
    // error. Denied or Restricted authorisation, and disabled services, each give one Denied
    // error.
    for (const Case& c : {Case{AuthorizationStatus::NotDetermined, true, false},
                          Case{AuthorizationStatus::Denied, true, true},
                          Case{AuthorizationStatus::Restricted, true, true},
                          Case{AuthorizationStatus::AuthorizedWhenInUse, false, true},
                          Case{static_cast<AuthorizationStatus>(9), true, false}}) {
        SCOPED_TRACE(toString(c.status));
        restart();
        LocationManager manager;
        RecordingDelegate delegate;
        manager.setDelegate(&delegate);
        sim.setLocationServicesEnabled(c.services);
        startWorld(TrackBuilder(home).stay(60).build(), {.authorization = c.status});
        manager.startUpdatingLocation();
        runUntil(60);
        EXPECT_EQ(delegate.count("locations"), 0u);
        EXPECT_EQ(delegate.count("error"), c.denied ? 1u : 0u);
        if (c.denied) {
            EXPECT_EQ(delegate.of("error")[0].error->code,
                      static_cast<int>(LocationErrorCode::Denied));
        }
        EXPECT_FALSE(manager.location());
    }
}

TEST_F(StandardUpdatesTest, UnreachableEnvironmentReportsLocationUnknownOnce) {
    // With every field false, no source can fix, so the manager never gets a location.
    sim.settings().defaultEnvironment = Environment{false, false, false};
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    startWorld(TrackBuilder(home).stay(120).build());
    manager.startUpdatingLocation();
    runUntil(120);
    ASSERT_EQ(delegate.count("error"), 1u);
    EXPECT_EQ(delegate.of("error")[0].error->code,
              static_cast<int>(LocationErrorCode::LocationUnknown));
    // One LocationUnknown error about 15 s after the start, and no repeat during the remaining 105
    // s.
    EXPECT_NEAR(since(delegate.of("error")[0].at), 15, 1);
    EXPECT_EQ(delegate.count("locations"), 0u);
}

TEST_F(StandardUpdatesTest, InjectedInvalidFixesReachRunningManagers) {
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    // The 1000 m filter does not stop injected fixes, as the count check below shows.
    manager.setDistanceFilter(1000.0);
    startWorld(TrackBuilder(home).stay(60).build());
    manager.startUpdatingLocation();
    runUntil(20);
    std::size_t before = delegate.count("locations");
    // A negative accuracy and a NaN accuracy both go through unchanged; the last one, the NaN,
    // becomes the manager's location.
    sim.injectFix(Location(home, 0, -1.0, -1, -1, -1, Clock::now()));
    sim.injectFix(Location(home, 0, std::nan(""), -1, -1, -1, Clock::now()));
    // Injected fixes are delivered asynchronously, so the clock must advance before checking.
    runFor(0.5);
    auto fixes = delegate.fixes();
    ASSERT_EQ(delegate.count("locations"), before + 2);
    EXPECT_EQ(fixes[fixes.size() - 2].horizontalAccuracy(), -1.0);
    EXPECT_TRUE(std::isnan(fixes.back().horizontalAccuracy()));
    EXPECT_TRUE(std::isnan(manager.location()->horizontalAccuracy()));
}
