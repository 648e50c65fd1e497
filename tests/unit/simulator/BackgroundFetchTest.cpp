// The OS's background-fetch wakes: which app is woken, when, for how long, and what runs then.
#include <optional>
#include <string>
#include <vector>

#include "SimulatorTestSupport.h"
#include "platform/bundle/Bundle.h"

using namespace quorvel::platform;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {

// Each test below loops over its cases and calls restart() before each one, but this fixture
// object outlives the restarts, so every case also clears fetchedAt itself; the host Info.plist is
// declared again per case for the same reason.
class BackgroundFetchTest : public SimulatorTest {
protected:
    /// The host's Info.plist, with or without the "fetch" background mode.
    void declareModes(bool fetch) {
        // "location" is always declared and "fetch" only on request, so the one case that leaves
        // it out tests the mode check alone.
        PlistValue::Array modes{"location"};
        if (fetch) {
            modes.push_back("fetch");
        }
        setHostInfoPlist(
            {{"CFBundleIdentifier", "com.example.host"}, {"UIBackgroundModes", modes}});
    }
    /// Three hours at home, then the app set up as a host does: the given minimum interval (none:
    /// never set), a handler that notes each call and completes at once unless told not to.
    void startApp(std::optional<double> interval, bool completes = true) {
        // Three hours keep the track longer than every run here, which goes to at most 3 * 3600 s.
        startWorld(TrackBuilder(home, 10).stay(3 * 3600).build());
        auto& app = Application::shared();
        // With no value the app never calls setMinimumBackgroundFetchInterval, which the "no
        // interval set" case expects to mean no wakes at all.
        if (interval) {
            app.setMinimumBackgroundFetchInterval(*interval);
        }
        // The handler records seconds since the start; when completes is false it never calls
        // done, so the app stays awake until its wake window runs out (30 s in the window test).
        app.setBackgroundFetchHandler([this, completes](const BackgroundFetchCompletion& done) {
            fetchedAt.push_back(since(Clock::now()));
            if (completes) {
                done(BackgroundFetchResult::NewData);
            }
        });
    }
    // The stats map has no "backgroundFetch" entry until the first such wake, so an absent key
    // reads as zero wakes.
    std::uint64_t fetchWakes() {
        const auto& wakes = sim.stats().app.wakes;
        auto it = wakes.find("backgroundFetch");
        return it == wakes.end() ? 0 : it->second;
    }

    std::vector<double> fetchedAt;
};

}  // namespace

TEST_F(BackgroundFetchTest, OnlyASuspendedAppThatDeclaresTheModeAndSetAnIntervalIsWoken) {
    struct Case {
        const char* name;
        bool declared;
        std::optional<double> interval;
        bool background;
        bool killed;
        bool woken;
    };
    // Only the first case meets every condition; each later case breaks exactly one of them.
    for (const Case& c : {
             Case{"declared, interval set, background", true, 0.0, true, false, true},
             Case{"the mode not declared", false, 0.0, true, false, false},
             Case{"no interval set", true, std::nullopt, true, false, false},
             Case{"in the foreground", true, 0.0, false, false, false},
             Case{"killed", true, 0.0, true, true, false},
         }) {
        SCOPED_TRACE(c.name);
        restart();
        fetchedAt.clear();
        declareModes(c.declared);
        // An OS interval of 1800 s gives the woken case wakes at 1800, 3600, 5400 and 7200 within
        // the two hours.
        sim.settings().backgroundFetchInterval = 1800;
        int launches = 0;
        sim.setLaunchHandler([&](const LaunchOptions&) { ++launches; });
        startApp(c.interval);
        if (c.background) {
            Application::shared().transitionTo(ApplicationState::Background);
        }
        if (c.killed) {
            sim.kill();
        }
        // A timer that comes due while the app is suspended runs at the next wake.
        std::optional<double> timerRan;
        // The timer is due at 600 s; a suspended app cannot run it then, so in the woken case it
        // runs at the first wake, 1800 s.
        auto timer = loop.scheduleTimer(std::chrono::seconds(600), false,
                                        [&](Timer&) { timerRan = since(Clock::now()); });
        runUntil(2 * 3600);
        if (c.woken) {
            EXPECT_EQ(fetchedAt, (std::vector<double>{1800, 3600, 5400, 7200}));
            EXPECT_EQ(fetchWakes(), 4u);
            ASSERT_TRUE(timerRan);
            EXPECT_EQ(*timerRan, 1800);
        } else {
            EXPECT_TRUE(fetchedAt.empty());
            EXPECT_EQ(fetchWakes(), 0u);
            EXPECT_EQ(launches, 0);
            // A foreground app runs the timer on time, so only the background cases check that it
            // did not run.
            if (c.background) {
                EXPECT_FALSE(timerRan) << "a suspended app ran a timer without a wake";
            }
        }
    }
}

TEST_F(BackgroundFetchTest, WakesComeAtTheScenariosTimesAndNeverBeforeTheAppsInterval) {
    struct Case {
        const char* name;
        double osInterval;          // 0: the times below, or the OS's own choice
        std::vector<double> times;  // seconds from the start
        double appInterval;
        std::vector<double> expected;
    };
    for (const Case& c : {
             // With no minimum of its own the app is woken at each OS interval: 1200, 2400 ...
             // 7200.
             Case{"an interval", 1200, {}, 0, {1200, 2400, 3600, 4800, 6000, 7200}},
             Case{"an interval shorter than the app's", 1200, {}, 3000, {3000, 6000}},
             // 700 comes 100 s after the wake at 600, before the app's 300 s; 1000 is after.
             Case{"times", 0, {600, 700, 1000, 9000}, 300, {600, 1000}},
             Case{"times before the app's interval in the background", 0, {200, 3000}, 300, {3000}},
         }) {
        SCOPED_TRACE(c.name);
        restart();
        fetchedAt.clear();
        declareModes(true);
        sim.settings().backgroundFetchInterval = c.osInterval;
        sim.settings().backgroundFetchTimes = c.times;
        startApp(c.appInterval);
        // The app goes to the background at time zero, so the app's interval is counted from here:
        // a scenario time of 200 s comes too soon for a 300 s minimum.
        Application::shared().transitionTo(ApplicationState::Background);
        runUntil(2 * 3600);
        EXPECT_EQ(fetchedAt, c.expected);
        EXPECT_EQ(fetchWakes(), c.expected.size());
    }
}

TEST_F(BackgroundFetchTest, TheOsChoosesEachWakeBetweenItsFloorAndSpreadFromTheSeed) {
    // Each run restarts the world under the given seed and returns the times of the handler calls
    // over three hours.
    auto run = [&](std::uint64_t seed, double appInterval) {
        restart();
        fetchedAt.clear();
        declareModes(true);
        sim.settings().seed = seed;
        startApp(appInterval);
        Application::shared().transitionTo(ApplicationState::Background);
        runUntil(3 * 3600);
        return fetchedAt;
    };
    const auto first = run(5, 0);
    ASSERT_GE(first.size(), 4u);
    double previous = 0;
    for (double at : first) {
        // Every gap between wakes, the first one counted from the start, must fall between 900 and
        // 2700 s.
        EXPECT_GE(at - previous, 900);
        EXPECT_LE(at - previous, 2700);
        previous = at;
    }
    EXPECT_EQ(run(5, 0), first) << "the same seed gives the same wakes";
    EXPECT_NE(run(6, 0), first);
    // An app that asks for an hour at least is never woken sooner.
    previous = 0;
    for (double at : run(5, 3600)) {
        EXPECT_GE(at - previous, 3600);
        previous = at;
    }
}

TEST_F(BackgroundFetchTest, TheAppRunsForTheWindowUntilItCompletesOrItsBackgroundTaskEnds) {
    struct Case {
        const char* name;
        bool completes;
        double taskSeconds;  // a background task begun in the handler, ended after this long
        double awakeSeconds;
    };
    // Completing at once leaves the app awake for about 0 s, never completing keeps it awake for
    // the whole 30 s window, and an open background task keeps it awake until the task ends 20 s
    // later.
    for (const Case& c :
         {Case{"completes at once", true, 0, 0}, Case{"never completes", false, 0, 30},
          Case{"completes, a task runs on", true, 20, 20}}) {
        SCOPED_TRACE(c.name);
        restart();
        fetchedAt.clear();
        declareModes(true);
        sim.settings().backgroundFetchInterval = 600;
        startApp(0.0, c.completes);
        auto& app = Application::shared();
        if (c.taskSeconds > 0) {
            // This handler replaces the one startApp set. It calls done at once but begins a task
            // first, so only the posted endBackgroundTask lets the app suspend.
            app.setBackgroundFetchHandler([&](const BackgroundFetchCompletion& done) {
                fetchedAt.push_back(since(Clock::now()));
                const auto task = app.beginBackgroundTask("work", nullptr);
                loop.postAfter(seconds(c.taskSeconds),
                               [&app, task] { app.endBackgroundTask(task); });
                done(BackgroundFetchResult::NewData);
            });
        }
        app.transitionTo(ApplicationState::Background);
        runUntil(590);
        EXPECT_TRUE(app.isSuspended());
        // The awake seconds counted up to here are the baseline, so only the time of the wake at
        // 600 s is measured.
        const double before = sim.stats().app.backgroundAwakeSeconds;
        runUntil(660);
        ASSERT_EQ(fetchedAt, std::vector<double>{600});
        EXPECT_NEAR(sim.stats().app.backgroundAwakeSeconds - before, c.awakeSeconds, 1.0);
        EXPECT_TRUE(app.isSuspended());
        EXPECT_EQ(fetchWakes(), 1u);
    }
}

TEST_F(BackgroundFetchTest, TheWakeAnAppRunsOnIsKnownUntilItIsSuspendedAgain) {
    declareModes(true);
    sim.settings().backgroundFetchInterval = 600;
    // The handler never completes, so the wake at 600 s lasts its whole window and can be seen
    // while it runs.
    startApp(0.0, false);
    Application::shared().transitionTo(ApplicationState::Background);
    runUntil(590);
    EXPECT_FALSE(sim.currentWake());
    runUntil(610);
    ASSERT_TRUE(sim.currentWake());
    EXPECT_EQ(sim.currentWake()->cause, "backgroundFetch");
    EXPECT_EQ(since(sim.currentWake()->at), 600);
    runUntil(640);
    // The window has closed by 640 s and the app is suspended again, so no wake is current.
    EXPECT_FALSE(sim.currentWake());
}
