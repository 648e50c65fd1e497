/*
 * Tests how a simulated app's process lives through suspension, a kill and a relaunch. Each test
 * builds a world from a TrackBuilder track, sets up monitoring on a LocationManager and advances
 * simulated time with runUntil, reading clock values back as seconds through since. A launch
 * handler passed to sim.setLaunchHandler stands in for the app's startup code: it runs when the
 * simulator starts a new process, and usually creates a fresh manager and delegate there. Results
 * are read from RecordingDelegate call counts, the recorded LaunchOptions and the counters in
 * sim.stats().
 */
#include <memory>

#include "SimulatorTestSupport.h"
#include "platform/runtime/ProcessState.h"

using namespace quorvel::platform;
using quorvel::test::ImmediateRegionsTest;
using quorvel::test::RecordingDelegate;
using quorvel::test::TrackBuilder;

namespace {
// Fixture that shares one departure track among the tests; home, sim, loop, restart and runUntil
// come from ImmediateRegionsTest.
class SuspensionAndRelaunchTest : public ImmediateRegionsTest {
protected:
    /// Still for 2 min, then 1 km east at 5 m/s: the exit of a 100 m region at home is decided
    /// at t = 181 (200 m passed at 160, then the dwell).
    quorvel::test::TrackBuilder leavingHome() const {
        // The walk covers 1000 m at 5 m/s (200 s) and ends at t = 320; the final stay runs the
        // track to t = 620, past every runUntil used here.
        return TrackBuilder(home).stay(120).move(90, 5, 200).stay(300);
    }
};
}  // namespace

// A 60 s timer fires on time only when something keeps the process running: a background task, or
// background updates with the mode declared. Otherwise it waits until the region exit at 181 wakes
// the app.
TEST_F(SuspensionAndRelaunchTest, TimersWaitWhileTheAppIsSuspended) {
    struct Case {
        const char* name;
        bool backgroundTask;
        bool backgroundUpdates;
        bool modeDeclared;
        double firesAt;  // the 60 s timer; 181 is the region exit that wakes the app
    };
    for (const Case& c : {Case{"suspended", false, false, true, 181},
                          Case{"background task", true, false, true, 60},
                          Case{"background updates", false, true, true, 60},
                          Case{"background updates, mode not declared", false, true, false, 181}}) {
        SCOPED_TRACE(c.name);
        restart();
        // The last case turns on background updates without declaring the mode, which shows the
        // updates alone do not keep the app awake.
        sim.settings().backgroundLocationModeDeclared = c.modeDeclared;
        // Set to 3600 s, far beyond the 400 s this test runs.
        sim.settings().autoPauseAfterOther = 3600;
        LocationManager manager;
        RecordingDelegate delegate;
        manager.setDelegate(&delegate);
        startWorld(leavingHome().build());
        manager.startMonitoring(CircularRegion(home, 100, "home"));
        manager.setAllowsBackgroundLocationUpdates(true);
        // A 10 km filter is larger than the whole 1 km walk, so the device never moves past it
        // during the run.
        manager.setDistanceFilter(10000);
        if (c.backgroundUpdates) {
            manager.startUpdatingLocation();
        }
        if (c.backgroundTask) {
            Application::shared().beginBackgroundTask("test", nullptr);
            // Ten minutes is longer than the 400 s run, so the task never runs out here.
            Application::shared().setBackgroundTaskAllowance(std::chrono::minutes(10));
        }
        // The timer is scheduled after this transition, so the first case has it waiting in a
        // suspended process.
        Application::shared().transitionTo(ApplicationState::Background);
        double firedAt = -1;
        auto timer = loop.scheduleTimer(std::chrono::seconds(60), false,
                                        [&](Timer&) { firedAt = since(Clock::now()); });
        runUntil(400);
        EXPECT_NEAR(firedAt, c.firesAt, 1.0);
        EXPECT_EQ(delegate.count("exit"), 1u);
        // A region wake is recorded exactly in the cases where the timer was held back until 181.
        EXPECT_EQ(sim.stats().app.wakes.count("region") != 0, c.firesAt > 60);
    }
}

TEST_F(SuspensionAndRelaunchTest, AKilledAppIsRelaunchedInTheBackgroundByARegionEvent) {
    LocationManager manager;
    RecordingDelegate oldDelegate;
    manager.setDelegate(&oldDelegate);
    std::unique_ptr<LocationManager> relaunched;
    RecordingDelegate newDelegate;
    std::vector<LaunchOptions> launches;
    std::vector<double> launchedAt;
    // This runs when the killed app is relaunched. Setting the new delegate inside it is how the
    // pending exit reaches the new process.
    sim.setLaunchHandler([&](const LaunchOptions& options) {
        launches.push_back(options);
        launchedAt.push_back(since(Clock::now()));
        relaunched = std::make_unique<LocationManager>();
        relaunched->setDelegate(&newDelegate);
    });
    startWorld(leavingHome().build());
    manager.startMonitoring(CircularRegion(home, 100, "home"));
    // This region lies 3 km east, beyond the 1 km walk, so it never fires; it checks that both
    // registrations outlive the kill.
    manager.startMonitoring(CircularRegion(east(3000), 100, "elsewhere"));
    bool staleTimerFired = false;
    // This timer is due at t = 100, while the process is dead, and must never fire.
    auto timer = loop.scheduleTimer(std::chrono::seconds(100), false,
                                    [&](Timer&) { staleTimerFired = true; });
    runUntil(60);
    // Cleared so that any later call reaching the old delegate shows up in the check further down.
    oldDelegate.calls.clear();
    sim.kill();

    EXPECT_FALSE(sim.processRunning());
    EXPECT_FALSE(manager.isLive());
    manager.startUpdatingLocation();  // a dead process's manager does nothing
    // By t = 170 the device has passed 200 m (at 160), but the exit is not decided until 181, so
    // no launch has happened yet.
    runUntil(170);
    EXPECT_TRUE(launches.empty());
    runUntil(400);

    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].reason, LaunchOptions::Reason::Location);
    EXPECT_TRUE(launches[0].background);
    EXPECT_EQ(launches[0].cause, "region");
    EXPECT_NEAR(launchedAt[0], 181, 1.0);
    EXPECT_TRUE(sim.processRunning());
    EXPECT_EQ(Application::shared().state(), ApplicationState::Background);
    // The new process hears the event; the regions survived; nothing of the old process runs.
    ASSERT_EQ(newDelegate.count("exit"), 1u);
    EXPECT_EQ(newDelegate.of("exit")[0].region->identifier(), "home");
    EXPECT_EQ(relaunched->monitoredRegions().size(), 2u);
    EXPECT_TRUE(oldDelegate.calls.empty());
    EXPECT_FALSE(staleTimerFired);
    EXPECT_EQ(sim.stats().app.kills, 1u);
    EXPECT_EQ(sim.stats().app.relaunches, 1u);
    // The process is dead from 60 to about 181, which is roughly 121 s in the not-running bucket.
    EXPECT_GT(sim.stats().app.seconds[static_cast<std::size_t>(AppBucket::NotRunning)], 100.0);
}

// The relaunch handler sets its delegate only 3 s late. The exit decided at 181 is held until then
// and delivered at about 184.
TEST_F(SuspensionAndRelaunchTest, EventsWaitForTheFirstDelegateAfterARelaunch) {
    std::unique_ptr<LocationManager> relaunched;
    RecordingDelegate delegate;
    sim.setLaunchHandler([&](const LaunchOptions&) {
        // The framework takes a moment before its trackers set their delegates.
        relaunched = std::make_unique<LocationManager>();
        loop.postAfter(std::chrono::seconds(3), [&] { relaunched->setDelegate(&delegate); });
    });
    {
        LocationManager manager;
        startWorld(leavingHome().build());
        manager.startMonitoring(CircularRegion(home, 100, "home"));
        runUntil(60);
        sim.kill();
    }
    // At 183 the relaunch at 181 has happened, but the delegate, due at 184, has not been set yet.
    runUntil(183);
    ASSERT_TRUE(relaunched);
    EXPECT_EQ(delegate.count("exit"), 0u);
    runUntil(185);
    ASSERT_EQ(delegate.count("exit"), 1u);
    EXPECT_NEAR(since(delegate.of("exit")[0].at), 184, 1.0);
}

TEST_F(SuspensionAndRelaunchTest, SignificantChangesSurviveAKillAndRelaunchTheApp) {
    std::unique_ptr<LocationManager> relaunched;
    RecordingDelegate delegate;
    std::string cause;
    sim.setLaunchHandler([&](const LaunchOptions& options) {
        cause = options.cause;
        relaunched = std::make_unique<LocationManager>();
        relaunched->setDelegate(&delegate);
        relaunched->startMonitoringSignificantLocationChanges();
    });
    LocationManager manager;
    startWorld(TrackBuilder(home).stay(600).move(90, 5, 200).stay(600).build());
    manager.startMonitoringSignificantLocationChanges();
    runUntil(60);
    sim.kill();
    // The service is still on even though the process is gone.
    EXPECT_TRUE(sim.significantChangeServiceOn());
    runUntil(1400);
    EXPECT_EQ(cause, "significantChange");
    // The change's fix reaches the new process through the start's initial delivery.
    ASSERT_GE(delegate.count("locations"), 1u);
    EXPECT_EQ(delegate.fixes()[0], *relaunched->location());
    // Moving 5 m/s for 100 s from t = 600 puts the device 500 m east at 700.
    EXPECT_NEAR(since(delegate.fixes()[0].timestamp()), 700, 1.0);  // 500 m east at t = 700

    // Without "always" a dead app stays dead.
    restart();
    bool launched = false;
    sim.setLaunchHandler([&](const LaunchOptions&) { launched = true; });
    LocationManager other;
    // The same scenario with when-in-use authorization: the service was requested, but no relaunch
    // follows.
    startWorld(TrackBuilder(home).stay(600).move(90, 5, 200).stay(600).build(),
               {.authorization = AuthorizationStatus::AuthorizedWhenInUse});
    other.startMonitoringSignificantLocationChanges();
    runUntil(60);
    sim.kill();
    runUntil(1400);
    EXPECT_FALSE(launched);
}

// A launch while the process is running does nothing. After a kill, launch runs the handler once
// as a foreground user launch.
TEST_F(SuspensionAndRelaunchTest, TheUserLaunchBringsTheAppToTheForeground) {
    int handlerCalls = 0;
    sim.setLaunchHandler([&](const LaunchOptions& o) {
        ++handlerCalls;
        EXPECT_EQ(o.reason, LaunchOptions::Reason::User);
        EXPECT_FALSE(o.background);
    });
    startWorld(TrackBuilder(home).stay(600).build());
    sim.launch();  // already running: nothing
    EXPECT_EQ(handlerCalls, 0);
    sim.kill();
    sim.launch();
    EXPECT_EQ(handlerCalls, 1);
    EXPECT_EQ(Application::shared().state(), ApplicationState::Active);
    // The only notification name posted is the became-active one.
    EXPECT_EQ(NotificationCenter::defaultCenter().postedNames(),
              (std::vector<std::string>{kDidBecomeActiveNotification}));
}

// Objects depth drops the app's managers but keeps device state and host hooks. Everything depth
// clears both, including the stats counters.
TEST_F(SuspensionAndRelaunchTest, ANewLaunchForgetsTheAppsProcessAndAFullResetTheWholeDevice) {
    int relaunches = 0;
    int fixesUsed = 0;
    sim.setLaunchHandler([&](const LaunchOptions&) { ++relaunches; });
    sim.setFixUsedObserver([&](const Location&, const std::string&) { ++fixesUsed; });
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    startWorld(leavingHome().build());
    manager.startMonitoring(CircularRegion(home, 100, "home"));
    manager.startMonitoringSignificantLocationChanges();
    manager.setAllowsBackgroundLocationUpdates(true);
    manager.startUpdatingLocation();
    runUntil(60);
    const std::size_t fixesHeard = delegate.count("locations");
    ASSERT_GT(fixesHeard, 0u);
    ASSERT_TRUE(sim.backgroundUpdatesKeepAwake());
    const std::size_t logLines = sim.eventLog().size();
    // A fix at home stamped with the current time, injected after the reset to check what still
    // receives fixes.
    const Location injected(home, 0, 5, 5, -1, -1, now());

    // A new launch: the app's managers are gone; the device, the host's hooks and time go on.
    resetProcessState(ResetDepth::Objects);
    sim.injectFix(injected);
    runFor(1);
    // The old delegate hears no more fixes after the reset.
    EXPECT_EQ(delegate.count("locations"), fixesHeard);
    EXPECT_FALSE(sim.backgroundUpdatesKeepAwake());
    EXPECT_EQ(sim.lastLocation(), injected);
    // Only the home region is counted; significant-change monitoring is reported separately by the
    // next check.
    EXPECT_EQ(sim.monitoredRegions().size(), 1u);
    EXPECT_TRUE(sim.significantChangeServiceOn());
    EXPECT_TRUE(sim.started());
    EXPECT_FALSE(sim.track().empty());
    EXPECT_GT(sim.eventLog().size(), logLines);
    EXPECT_EQ(sim.authorizationStatus(), AuthorizationStatus::AuthorizedAlways);
    LocationManager::instrumentFixUsed(injected, "test");
    sim.kill();
    // The fix-used observer and the launch handler survive the Objects reset: each is called once
    // here.
    sim.launch();
    EXPECT_EQ(fixesUsed, 1);
    EXPECT_EQ(relaunches, 1);

    // A reset to defaults: a fresh device, and nothing of the host's hooks is called again.
    resetProcessState(ResetDepth::Everything);
    EXPECT_FALSE(sim.started());
    EXPECT_TRUE(sim.track().empty());
    EXPECT_FALSE(sim.lastLocation().has_value());
    EXPECT_TRUE(sim.monitoredRegions().empty());
    EXPECT_FALSE(sim.significantChangeServiceOn());
    EXPECT_TRUE(sim.eventLog().empty());
    // The kill at 225 was counted, yet the counter reads zero after the full reset.
    EXPECT_EQ(sim.stats().app.kills, 0u);
    EXPECT_EQ(sim.authorizationStatus(), SimulatorSettings{}.authorization);
    LocationManager::instrumentFixUsed(injected, "test");
    sim.kill();
    sim.launch();
    // Both hooks were dropped by the full reset, so the counts stay at 1 after another report,
    // kill and launch.
    EXPECT_EQ(fixesUsed, 1);
    EXPECT_EQ(relaunches, 1);
}
