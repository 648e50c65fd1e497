#include <functional>
#include <optional>

#include "SimulatorTestSupport.h"

using namespace quorvel::platform;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {

class FixReadinessTest : public SimulatorTest {};

/// The framework takes fixes of this accuracy or finer.
constexpr double kAccepted = 68.0;

/// An app that asks for "always" at its start (and again whenever it hears the status undecided)
/// and runs location updates at the best accuracy as soon as it hears that it may: the earliest
/// an app can have a fix. Notes when its first fine fix of the moment came (not the system's last
/// fix, which a start hands over first).
class EagerApp : public LocationManagerDelegate {
public:
    EagerApp() {
        manager_.setDesiredAccuracy(kLocationAccuracyBest);
        manager_.setDelegate(this);
        manager_.requestAlwaysAuthorization();
    }
    void didChangeAuthorization(LocationManager& m, AuthorizationStatus status) override {
        if (status == AuthorizationStatus::AuthorizedAlways ||
            status == AuthorizationStatus::AuthorizedWhenInUse) {
            m.startUpdatingLocation();
        } else if (status == AuthorizationStatus::NotDetermined) {
            m.requestAlwaysAuthorization();
        }
    }
    void didUpdateLocations(LocationManager&, const std::vector<Location>& fixes) override {
        for (const auto& fix : fixes) {
            if (!firstFine && fix.timestamp() == Clock::now() && fix.horizontalAccuracy() >= 0 &&
                fix.horizontalAccuracy() <= kAccepted) {
                firstFine = fix.timestamp();
            }
        }
    }
    std::optional<TimePoint> firstFine;

private:
    LocationManager manager_;
};

}  // namespace

// The device's readiness to hand the app a fix follows the run's own settings, and an app that
// asks as early as it may takes its first fine fix at the very tick the readiness says.
TEST_F(FixReadinessTest, TheFirstTickTheDeviceCouldHandAFixIsTheEagerAppsFirstFineFix) {
    struct Case {
        const char* name;
        std::function<void(SimulatorSettings&)> settings;
        /// What happens `at` seconds in (nothing when empty).
        double at = 0;
        std::function<void()> meanwhile;
        /// Seconds to the first tick the device could; nothing when it never could.
        std::optional<double> ready;
        const char* atEnd;
    };
    const Case cases[] = {
        {"the prompt answered after 2 s, Wi-Fi there",
         [](SimulatorSettings& s) {
             s.locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
         },
         0,
         {},
         5.0,
         "ready"},
        {"the prompt answered after 5 s, GPS the only fine source and 8 s to its fix",
         [](SimulatorSettings& s) {
             s.locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
             s.promptDelay = 5;
             s.gpsTimeToFix = 8;
             s.defaultEnvironment = Environment{true, false, true};
         },
         0,
         {},
         14.0,
         "ready"},
        {"denied, then allowed in the settings 30 s in",
         [](SimulatorSettings& s) { s.authorization = AuthorizationStatus::Denied; }, 30,
         [this] { sim.setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways); }, 33.0,
         "ready"},
        {"\"when in use\", the app in the background 20 s in",
         [](SimulatorSettings& s) {
             s.locationPromptAnswer = AuthorizationStatus::AuthorizedWhenInUse;
         },
         20, [] { Application::shared().transitionTo(ApplicationState::Background); }, 5.0,
         "whenInUseInBackground"},
        {"location services off",
         [](SimulatorSettings& s) {
             s.locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
             s.locationServicesEnabled = false;
         },
         0,
         {},
         std::nullopt,
         "servicesOff"},
        {"location services off, switched on 20 s in, \"always\" allowed before",
         [](SimulatorSettings& s) {
             s.authorization = AuthorizationStatus::AuthorizedAlways;
             s.locationServicesEnabled = false;
         },
         20, [this] { sim.setLocationServicesEnabled(true); }, 23.0, "ready"},
        // Never asked while they are off: the prompt comes, and is answered, once they are on.
        {"location services off, switched on 20 s in, the prompt answered after 2 s",
         [](SimulatorSettings& s) {
             s.locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
             s.locationServicesEnabled = false;
         },
         20, [this] { sim.setLocationServicesEnabled(true); }, 25.0, "ready"},
        {"cell only",
         [](SimulatorSettings& s) {
             s.locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
             s.defaultEnvironment = Environment{false, false, true};
         },
         0,
         {},
         std::nullopt,
         "noFineSource"},
        {"the prompt never answered",
         [](SimulatorSettings&) {},
         0,
         {},
         std::nullopt,
         "permissionPrompt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        c.settings(sim.settings());
        const AuthorizationStatus initial = sim.settings().authorization;
        std::vector<std::pair<double, std::string>> heard;
        sim.watchFixReadiness(kAccepted,
                              [&heard](TimePoint t, const DeviceSimulator::FixReadiness& r) {
                                  if (heard.empty() || heard.back().second != r.now) {
                                      heard.emplace_back(since(t), r.now);
                                  }
                              });
        startWorld(TrackBuilder(home).move(90, 10, 60).build(), {.authorization = initial});
        EagerApp app;
        if (c.meanwhile) {
            runUntil(c.at);
            c.meanwhile();
        }
        runUntil(60);
        const auto& readiness = sim.fixReadiness();
        EXPECT_EQ(readiness.now, c.atEnd);
        if (c.ready) {
            ASSERT_TRUE(readiness.firstReadyAt);
            EXPECT_DOUBLE_EQ(since(*readiness.firstReadyAt), *c.ready);
            ASSERT_TRUE(app.firstFine);
            EXPECT_EQ(*app.firstFine, *readiness.firstReadyAt);
        } else {
            EXPECT_FALSE(readiness.firstReadyAt);
            EXPECT_FALSE(app.firstFine);
        }
        // One second a tick, each counted under what the device could do then; the observer
        // heard every change.
        double total = 0;
        for (const auto& [why, seconds] : readiness.seconds) {
            total += seconds;
        }
        EXPECT_DOUBLE_EQ(total, 61.0);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back().second, c.atEnd);
    }
}

// What the app's process owned goes with it: after a kill the device waits for a new process,
// whose engine starts afresh.
TEST_F(FixReadinessTest, ANewProcessStartsItsEngineAfresh) {
    sim.settings().locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
    sim.watchFixReadiness(kAccepted);
    startWorld(TrackBuilder(home).move(90, 10, 120).build(),
               {.authorization = AuthorizationStatus::AuthorizedAlways});
    auto app = std::make_unique<EagerApp>();
    runUntil(30);
    EXPECT_EQ(sim.fixReadiness().now, "ready");
    app.reset();
    sim.kill();
    runUntil(40);
    EXPECT_EQ(sim.fixReadiness().now, "notRunning");
    sim.setLaunchHandler([&app](const LaunchOptions&) { app = std::make_unique<EagerApp>(); });
    sim.launch();
    // Its code asks at once: the engine starts at the next tick.
    runUntil(41);
    EXPECT_EQ(sim.fixReadiness().now, "warmingUp");
    ASSERT_TRUE(sim.fixReadiness().warmAt);
    EXPECT_DOUBLE_EQ(since(*sim.fixReadiness().warmAt), 43.0);
    runUntil(43);
    EXPECT_EQ(sim.fixReadiness().now, "ready");
    ASSERT_TRUE(app->firstFine);
    EXPECT_DOUBLE_EQ(since(*app->firstFine), 43.0);
    // The first tick it could in this run stays the first.
    EXPECT_DOUBLE_EQ(since(*sim.fixReadiness().firstReadyAt), 3.0);
}
