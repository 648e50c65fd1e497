/*
 * Tests region monitoring by LocationManager under the simulator. The tests cover events that need
 * a crossing beyond the hysteresis held for the dwell, silence at registration and for short
 * excursions, delivery latency and order, the app-wide set of twenty regions with replacement by
 * identifier, delivery to other managers, and gating by authorization and app state. Each test
 * registers a RecordingDelegate and starts a TrackBuilder track. It then runs simulated time and
 * inspects the recorded calls by kind, time, region, error and the system's last fix. The worked
 * times follow the track's speeds, together with a 100 m hysteresis and a 20 s dwell.
 */
#include <cmath>

#include "SimulatorTestSupport.h"

using namespace quorvel::platform;
using quorvel::test::ImmediateRegionsTest;
using quorvel::test::RecordingDelegate;
using quorvel::test::TrackBuilder;

namespace {
class RegionMonitoringTest : public ImmediateRegionsTest {
protected:
};
}  // namespace

TEST_F(RegionMonitoringTest, EventsComeOnlyAfterCrossingBeyondTheHysteresisForTheDwell) {
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    // Still 60 s, 1 km east at 5 m/s, still.
    startWorld(TrackBuilder(home).stay(60).move(90, 5, 200).stay(300).build());
    manager.startMonitoring(CircularRegion(home, 50, "home"));  // acts as 100 m wide
    manager.startMonitoring(CircularRegion(east(1000), 150, "destination"));
    // The track ends 1000 m east (200 s at 5 m/s), so this region is never reached and adds
    // nothing to the two exits and two enters counted below.
    manager.startMonitoring(CircularRegion(east(5000), 300, "far"));
    manager.startMonitoring(CircularRegion(east(600), 150, "passed"));  // crossed on the way
    runUntil(560);

    auto exits = delegate.of("exit");
    auto enters = delegate.of("enter");
    ASSERT_EQ(exits.size(), 2u);
    ASSERT_EQ(enters.size(), 2u);
    // Home: 200 m (100 + hysteresis) are passed at t = 100, then 20 s of dwell.
    EXPECT_EQ(exits[0].region->identifier(), "home");
    EXPECT_NEAR(since(exits[0].at), 121, 1.5);
    // Passed region (150 m): entry within 75 m of its centre (from t = 165), held 20 s, and exit
    // beyond 250 m (from t = 231) held 20 s.
    EXPECT_EQ(enters[0].region->identifier(), "passed");
    EXPECT_NEAR(since(enters[0].at), 165 + 20, 1.5);
    EXPECT_EQ(exits[1].region->identifier(), "passed");
    EXPECT_NEAR(since(exits[1].at), 231 + 20, 1.5);
    // Destination (150 m): entry within 75 m of its centre (t = 245) held 20 s.
    EXPECT_EQ(enters[1].region->identifier(), "destination");
    EXPECT_NEAR(since(enters[1].at), 245 + 20, 1.5);

    // Just before each event the system's last fix became a coarse fix near the device, a few
    // seconds old.
    for (const auto& call : delegate.calls) {
        if (call.kind != "enter" && call.kind != "exit") {
            continue;
        }
        ASSERT_TRUE(call.systemLocation);
        const Location& fix = *call.systemLocation;
        EXPECT_EQ(fix.horizontalAccuracy(), 65.0);
        double age = since(call.at) - since(fix.timestamp());
        EXPECT_GE(age, 1.0);
        EXPECT_LE(age, 5.0);
        EXPECT_LT(geodesicDistance(fix.coordinate(), sim.trueStateAt(fix.timestamp()).coordinate),
                  150.0);
    }
}

TEST_F(RegionMonitoringTest,
       NoEventAtRegistrationNorForExcursionsInsideTheHysteresisOrShorterThanTheDwell) {
    // Each excursion leaves home at 10 m/s, stays out, and comes back the same way. The 100 m home
    // region needs 200 m out, held for 20 s, before an exit.
    struct Case {
        const char* name;
        double distance;  // how far out the excursion goes (m)
        double stay;      // how long it stays there (s)
        std::size_t events;
    };
    for (const Case& c :
         {Case{"inside the hysteresis band", 180, 300, 0},
          Case{"shorter than the dwell", 240, 5, 0}, Case{"long enough", 300, 60, 2}}) {
        SCOPED_TRACE(c.name);
        restart();
        LocationManager manager;
        RecordingDelegate delegate;
        manager.setDelegate(&delegate);
        // Travel time in seconds at 10 m/s; for example, 300 m takes 30 s each way.
        double travel = c.distance / 10.0;
        startWorld(TrackBuilder(home)
                       .stay(120)
                       .move(0, 10, travel)
                       .stay(c.stay)
                       .move(180, 10, travel)
                       .stay(300)
                       .build());
        manager.startMonitoring(CircularRegion(home, 100, "inside at registration"));
        manager.startMonitoring(CircularRegion(east(3000), 100, "outside at registration"));
        // At t = 110 the device has not moved yet, so registering inside one region and outside
        // the other has produced no event.
        runUntil(110);
        EXPECT_EQ(delegate.count("enter") + delegate.count("exit"), 0u);
        runUntil(900);
        // 180 m stays inside the 200 m band. 240 m goes beyond it for only 5 s. 300 m held for 60
        // s gives an exit and then a re-entry.
        EXPECT_EQ(delegate.count("enter") + delegate.count("exit"), c.events);
        if (c.events == 2) {
            EXPECT_EQ(delegate.calls.back().kind, "enter");
        }
    }
}

TEST_F(RegionMonitoringTest, EventsWaitForTheLatencyAndComeInOrder) {
    // Each event is delivered between 30 and 180 s after it is decided.
    sim.settings().regionLatencyMin = 30;
    sim.settings().regionLatencyMax = 180;
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    startWorld(
        TrackBuilder(home).stay(60).move(90, 20, 20).stay(30).move(270, 20, 20).stay(600).build());
    manager.startMonitoring(CircularRegion(home, 100, "home"));
    runUntil(800);
    auto calls = delegate.calls;
    std::vector<std::string> kinds;
    for (const auto& c : calls) {
        if (c.kind == "enter" || c.kind == "exit") {
            kinds.push_back(c.kind);
        }
    }
    ASSERT_EQ(kinds, (std::vector<std::string>{"exit", "enter"}));
    // The exit is decided at t = 91 (200 m passed at 70, then the dwell) and delivered 30 to 180 s
    // later.
    EXPECT_GE(since(delegate.of("exit")[0].at), 91 + 30 - 1.5);
    EXPECT_LE(since(delegate.of("exit")[0].at), 91 + 180 + 1.5);
    // The enter, decided later, must not overtake the exit, whatever delays apply.
    EXPECT_GT(delegate.of("enter")[0].at, delegate.of("exit")[0].at);
}

// Both managers register into one app-wide set, so ten each reach the limit of twenty, and both
// managers see the same list in registration order.
TEST_F(RegionMonitoringTest, TheAppWideSetHoldsTwentyReplacesByIdentifierAndCapsTheRadius) {
    LocationManager a;
    LocationManager b;
    RecordingDelegate da;
    RecordingDelegate db;
    a.setDelegate(&da);
    b.setDelegate(&db);
    startWorld(TrackBuilder(home).stay(600).build());
    for (int i = 0; i < 10; ++i) {
        a.startMonitoring(CircularRegion(east(100.0 * i), 100, "a-" + std::to_string(i)));
        b.startMonitoring(CircularRegion(east(100.0 * i), 100, "b-" + std::to_string(i)));
    }
    EXPECT_EQ(a.monitoredRegions().size(), 20u);
    EXPECT_EQ(b.monitoredRegions(), a.monitoredRegions());

    // The same identifier replaces the region: no failure, still 20.
    b.startMonitoring(CircularRegion(east(50), 250, "a-3"));
    // A 21st region fails, on the registering manager only.
    b.startMonitoring(CircularRegion(home, 100, "twenty-first"));
    // Over the maximum radius, or not a number: fails.
    a.startMonitoring(CircularRegion(home, a.maximumRegionMonitoringDistance() + 1, "a-4"));
    a.startMonitoring(CircularRegion(home, std::nan(""), "a-5"));
    EXPECT_EQ(da.count("monitoringFailed") + db.count("monitoringFailed"),
              0u);  // posted, not called
    runFor(1);
    auto regions = a.monitoredRegions();
    ASSERT_EQ(regions.size(), 20u);
    // Insertion alternates a-0, b-0, a-1, b-1 and so on, so a-3 sits at index 6. It keeps that
    // slot after b replaces it with radius 250, even though b registered the replacement.
    EXPECT_EQ(regions[6].identifier(), "a-3");
    EXPECT_EQ(regions[6].radius(), 250.0);
    EXPECT_EQ(regions[8].radius(), 100.0);  // "a-4" kept its old radius
    ASSERT_EQ(db.count("monitoringFailed"), 1u);
    EXPECT_EQ(db.of("monitoringFailed")[0].region->identifier(), "twenty-first");
    EXPECT_EQ(db.of("monitoringFailed")[0].error->code,
              static_cast<int>(LocationErrorCode::RegionMonitoringFailure));
    EXPECT_EQ(db.of("monitoringFailed")[0].error->domain, kLocationErrorDomain);
    // The over-radius a-4 and the NaN a-5 both fail on manager a, which registered them.
    ASSERT_EQ(da.count("monitoringFailed"), 2u);
    EXPECT_EQ(da.of("monitoringFailed")[0].region->identifier(), "a-4");

    // Removing one makes room.
    a.stopMonitoring(CircularRegion(home, 1, "b-9"));
    b.startMonitoring(CircularRegion(home, 100, "twenty-first"));
    runFor(1);
    EXPECT_EQ(db.count("monitoringFailed"), 1u);
    // The retried region now fits and is appended at the end.
    EXPECT_EQ(a.monitoredRegions().back().identifier(), "twenty-first");
}

TEST_F(RegionMonitoringTest, EventsGoToEveryManagerWithADelegateOrOnlyTheRegisteringOne) {
    for (bool toAll : {true, false}) {
        SCOPED_TRACE(toAll);
        restart();
        // Unless this setting sends events to every manager that has a delegate, only the
        // registering manager hears the exit. silent has no delegate.
        sim.settings().regionEventsToAllManagers = toAll;
        LocationManager registering;
        LocationManager other;
        LocationManager silent;
        RecordingDelegate d1;
        RecordingDelegate d2;
        registering.setDelegate(&d1);
        other.setDelegate(&d2);
        startWorld(TrackBuilder(home).stay(30).move(90, 10, 60).stay(100).build());
        registering.startMonitoring(CircularRegion(home, 100, "home"));
        runUntil(190);
        EXPECT_EQ(d1.count("exit"), 1u);
        EXPECT_EQ(d2.count("exit"), toAll ? 1u : 0u);
    }
}

TEST_F(RegionMonitoringTest, NoEventsWithoutAlwaysAuthorisationInTheBackground) {
    struct Case {
        AuthorizationStatus status;
        ApplicationState state;
        std::size_t events;
    };
    // Events come with Always authorization in any state and with WhenInUse only while active.
    // NotDetermined gives none.
    for (const Case& c :
         {Case{AuthorizationStatus::AuthorizedAlways, ApplicationState::Background, 1},
          Case{AuthorizationStatus::AuthorizedWhenInUse, ApplicationState::Active, 1},
          Case{AuthorizationStatus::AuthorizedWhenInUse, ApplicationState::Background, 0},
          Case{AuthorizationStatus::NotDetermined, ApplicationState::Active, 0}}) {
        SCOPED_TRACE(toString(c.status));
        restart();
        LocationManager manager;
        RecordingDelegate delegate;
        manager.setDelegate(&delegate);
        Application::shared().transitionTo(c.state);
        startWorld(TrackBuilder(home).stay(30).move(90, 10, 60).stay(100).build(),
                   {.authorization = c.status});
        manager.startMonitoring(CircularRegion(home, 100, "home"));
        runUntil(190);
        EXPECT_EQ(delegate.count("exit"), c.events);
    }
}
