#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "SimulatorTestSupport.h"
#include "platform/simulator/Geo.h"

using namespace quorvel::platform;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {

class FixReadinessTest : public SimulatorTest {};

using State = DeviceSimulator::FixReadinessState;

/// The framework takes fixes of this accuracy or finer.
constexpr double kAccepted = 68.0;
/// The earliest an app can have a fix: updates at the best accuracy, no distance filter.
const DeviceSimulator::FixAsk kEager{kAccepted};
/// As the framework's tracker asks at its start: updates at 67 m, a distance filter of 25 m.
const DeviceSimulator::FixAsk kAsTheTrackerStarts{kAccepted, 67.0, 25.0};

std::string nameOf(const std::optional<State>& state) {
    return state ? DeviceSimulator::fixReadinessName(*state) : "";
}

/// An app that asks for "always" at its start (and again whenever it hears the status undecided)
/// and runs location updates as `ask` says as soon as it hears that it may. Notes the first fix
/// it is handed that is fine enough (not the system's last fix, which a start hands over first).
class AskingApp : public LocationManagerDelegate {
public:
    explicit AskingApp(const DeviceSimulator::FixAsk& ask) : accepted_(ask.accepted) {
        manager_.setDesiredAccuracy(ask.desiredAccuracy);
        manager_.setDistanceFilter(ask.distanceFilter);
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
                fix.horizontalAccuracy() <= accepted_) {
                firstFine = fix.timestamp();
            }
        }
    }
    std::optional<TimePoint> firstFine;

private:
    double accepted_;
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
        // The OS hands a suspended app standard updates only with the location background mode.
        {"\"always\", the app in the background 20 s in, without the location background mode",
         [](SimulatorSettings& s) {
             s.locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
             s.backgroundLocationModeDeclared = false;
         },
         20, [] { Application::shared().transitionTo(ApplicationState::Background); }, 5.0,
         "suspendedWithoutLocationMode"},
        {"\"always\", the app in the background 20 s in, with the location background mode",
         [](SimulatorSettings& s) {
             s.locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
         },
         20, [] { Application::shared().transitionTo(ApplicationState::Background); }, 5.0,
         "ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        c.settings(sim.settings());
        const AuthorizationStatus initial = sim.settings().authorization;
        std::vector<std::pair<double, std::string>> heard;
        sim.watchFixReadiness(kAccepted,
                              [&heard](TimePoint t, const DeviceSimulator::FixReadiness& r) {
                                  if (heard.empty() || heard.back().second != nameOf(r.now)) {
                                      heard.emplace_back(since(t), nameOf(r.now));
                                  }
                              });
        startWorld(TrackBuilder(home).move(90, 10, 60).build(), {.authorization = initial});
        AskingApp app(kEager);
        if (c.meanwhile) {
            runUntil(c.at);
            c.meanwhile();
        }
        runUntil(60);
        const auto& readiness = sim.fixReadiness();
        EXPECT_EQ(nameOf(readiness.now), c.atEnd);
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
        for (const double seconds : readiness.seconds) {
            total += seconds;
        }
        EXPECT_DOUBLE_EQ(total, 61.0);
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back().second, c.atEnd);
    }
}

// Where the fixes the device hands vary about the threshold, or never reach it, the readiness
// follows the very fixes the device hands an app asking as the watch was told, seed by seed: its
// first fine fix comes at the tick the readiness names, the distance filter holding back the
// fixes it holds back from the app.
TEST_F(FixReadinessTest, TheFirstFineFixTheReadinessNamesIsTheAppsWhateverTheSeed) {
    struct DeviceWorld {
        const char* name;
        std::function<void(SimulatorSettings&)> settings;
        /// The state at the end, when every seed ends in it.
        std::optional<State> atEnd;
    };
    const DeviceWorld worlds[] = {
        {"GPS only, its fixes spread around 60 m (30 to 120 m)",
         [](SimulatorSettings& s) {
             s.defaultEnvironment = Environment{true, false, false};
             s.gpsAccuracyMean = 60;
             s.gpsAccuracySigma = 15;
             s.gpsAccuracyMin = 30;
             s.gpsAccuracyMax = 120;
         },
         std::nullopt},
        {"cell only, its fixes spread around 90 m (40 to 300 m)",
         [](SimulatorSettings& s) {
             s.defaultEnvironment = Environment{false, false, true};
             s.cellAccuracyMean = 90;
             s.cellAccuracySigma = 30;
             s.cellAccuracyMin = 40;
             s.cellAccuracyMax = 300;
         },
         std::nullopt},
        {"Wi-Fi only, at 68 m",
         [](SimulatorSettings& s) {
             s.defaultEnvironment = Environment{false, true, false};
             s.wifiAccuracy = 68;
         },
         State::Ready},
        {"Wi-Fi only, at 68.5 m",
         [](SimulatorSettings& s) {
             s.defaultEnvironment = Environment{false, true, false};
             s.wifiAccuracy = 68.5;
         },
         State::NoFineSource},
        {"Wi-Fi only, at 100 m",
         [](SimulatorSettings& s) {
             s.defaultEnvironment = Environment{false, true, false};
             s.wifiAccuracy = 100;
         },
         State::NoFineSource},
        {"cell only, its fixes 300 to 450 m",
         [](SimulatorSettings& s) {
             s.defaultEnvironment = Environment{false, false, true};
             s.cellAccuracyMean = 375;
             s.cellAccuracySigma = 40;
             s.cellAccuracyMin = 300;
             s.cellAccuracyMax = 450;
         },
         State::NoFineSource},
        {"GPS only, 30 s to its first fix",
         [](SimulatorSettings& s) {
             s.defaultEnvironment = Environment{true, false, false};
             s.gpsTimeToFix = 30;
         },
         State::Ready},
        {"every source", [](SimulatorSettings&) {}, State::Ready},
    };
    const struct {
        const char* name;
        DeviceSimulator::FixAsk ask;
    } asks[] = {{"eager", kEager}, {"as the tracker starts", kAsTheTrackerStarts}};
    bool coarseFixesSeen = false;
    bool heldBackByTheFilter = false;
    for (const DeviceWorld& world : worlds) {
        for (std::uint64_t seed = 1; seed <= 5; ++seed) {
            std::optional<TimePoint> eagerReady;
            for (const auto& [askName, ask] : asks) {
                SCOPED_TRACE(std::string(world.name) + ", seed " + std::to_string(seed) + ", " +
                             askName);
                restart();
                world.settings(sim.settings());
                sim.settings().seed = seed;
                sim.settings().locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
                sim.watchFixReadiness(ask);
                // A walk: the distance filter holds back most fixes of a start.
                startWorld(TrackBuilder(home).move(90, 1.4, 240).build(),
                           {.authorization = AuthorizationStatus::NotDetermined});
                AskingApp app(ask);
                runUntil(240);
                const auto& readiness = sim.fixReadiness();
                EXPECT_EQ(app.firstFine, readiness.firstReadyAt);
                if (world.atEnd) {
                    EXPECT_EQ(nameOf(readiness.now), nameOf(world.atEnd));
                }
                coarseFixesSeen |= readiness.secondsIn(State::CoarseFixes) > 0;
                if (ask.distanceFilter < 0) {
                    eagerReady = readiness.firstReadyAt;
                } else if (eagerReady && readiness.firstReadyAt) {
                    heldBackByTheFilter |= *readiness.firstReadyAt > *eagerReady;
                }
            }
        }
    }
    // The fixes the device handed did vary about the threshold, and the filter did hold fine
    // ones back from the tracker's start.
    EXPECT_TRUE(coarseFixesSeen);
    EXPECT_TRUE(heldBackByTheFilter);
}

// What the app's process owned goes with it: after a kill the device waits for a new process,
// whose engine starts afresh, however long the app stayed dead (a night the recording has no
// point in).
TEST_F(FixReadinessTest, ANewProcessStartsItsEngineAfresh) {
    sim.settings().locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
    sim.watchFixReadiness(kAccepted);
    // Two hours without a point after the first two minutes.
    std::vector<TrackPoint> points = TrackBuilder(home).move(90, 10, 120).build().points();
    const std::vector<TrackPoint> morning =
        TrackBuilder(points.back().coordinate).move(90, 10, 120).build().points();
    const TimePoint night = points.back().time + std::chrono::hours(2);
    for (const auto& p : morning) {
        points.push_back(p);
        points.back().time = night + (p.time - morning.front().time);
    }
    startWorld(*Track::make(points, "night"),
               {.authorization = AuthorizationStatus::AuthorizedAlways});
    auto app = std::make_unique<AskingApp>(kEager);
    runUntil(30);
    EXPECT_EQ(nameOf(sim.fixReadiness().now), "ready");
    app.reset();
    sim.kill();
    runUntil(40);
    EXPECT_EQ(nameOf(sim.fixReadiness().now), "notRunning");
    sim.setLaunchHandler(
        [&app](const LaunchOptions&) { app = std::make_unique<AskingApp>(kEager); });
    const double morningAt = since(night) + 10;
    runUntil(morningAt);
    EXPECT_EQ(nameOf(sim.fixReadiness().now), "notRunning");
    sim.launch();
    // Its code asks at once: the engine starts at the next tick.
    runUntil(morningAt + 1);
    EXPECT_EQ(nameOf(sim.fixReadiness().now), "warmingUp");
    ASSERT_TRUE(sim.fixReadiness().warmAt);
    EXPECT_DOUBLE_EQ(since(*sim.fixReadiness().warmAt), morningAt + 3);
    runUntil(morningAt + 3);
    EXPECT_EQ(nameOf(sim.fixReadiness().now), "ready");
    ASSERT_TRUE(app->firstFine);
    EXPECT_DOUBLE_EQ(since(*app->firstFine), morningAt + 3);
    // The first tick it could in this run stays the first; the night counts as not running.
    EXPECT_DOUBLE_EQ(since(*sim.fixReadiness().firstReadyAt), 3.0);
    EXPECT_DOUBLE_EQ(sim.fixReadiness().secondsIn(State::NotRunning), morningAt - 30);
}

// Whether the device could ever hand a fix that fine shows only in the fixes it handed: a GPS whose
// bounds reach 68 m and one whose bounds never do warm up alike, and each shows what it hands from
// the same tick on, never before.
TEST_F(FixReadinessTest, ASourceNeverFineEnoughShowsOnlyOnceItHandsItsFixes) {
    std::optional<double> leftWarmingUp;
    for (const double least : {60.0, 69.0}) {
        SCOPED_TRACE("GPS only, its fixes " + std::to_string(static_cast<int>(least)) + " to 80 m");
        restart();
        sim.settings().locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
        sim.settings().defaultEnvironment = Environment{true, false, false};
        sim.settings().gpsTimeToFix = 8;
        sim.settings().gpsAccuracyMean = 75;
        sim.settings().gpsAccuracyMin = least;
        sim.settings().gpsAccuracyMax = 80;
        std::vector<std::pair<double, std::string>> heard;
        sim.watchFixReadiness(kAccepted,
                              [&heard](TimePoint t, const DeviceSimulator::FixReadiness& r) {
                                  if (heard.empty() || heard.back().second != nameOf(r.now)) {
                                      heard.emplace_back(since(t), nameOf(r.now));
                                  }
                              });
        startWorld(TrackBuilder(home).move(90, 15, 60).build(),
                   {.authorization = AuthorizationStatus::NotDetermined});
        AskingApp app(kEager);
        runUntil(60);
        // The prompt, then the engine warming up (it starts a tick after the answer, which the
        // app hears on a later turn), then what GPS hands, 8 s after the start.
        ASSERT_GE(heard.size(), 3u);
        EXPECT_EQ(heard[0].second, "permissionPrompt");
        EXPECT_EQ(heard[1].second, "warmingUp");
        EXPECT_DOUBLE_EQ(heard[2].first - heard[1].first, 9.0);
        if (leftWarmingUp) {
            EXPECT_DOUBLE_EQ(heard[2].first, *leftWarmingUp);
            EXPECT_EQ(heard[2].second, "noFineSource");
            EXPECT_EQ(heard.size(), 3u);
            EXPECT_FALSE(app.firstFine);
        } else {
            EXPECT_NE(heard[2].second, "noFineSource");
            leftWarmingUp = heard[2].first;
        }
    }
}
