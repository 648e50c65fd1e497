// Core: start-up on a later loop turn, the lifecycle table, the daily operations, tracking
// start and stop, and the settings Core keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "base/Costants.h"
#include "base/FrameworkBundle.h"
#include "consents/ConsentsStatus.h"
#include "crash_reports/ExceptionCommunicator.h"
#include "facade/Core.h"
#include "facade/Quorvel.h"
#include "platform/app/Application.h"
#include "platform/files/Files.h"
#include "platform/location/Location.h"
#include "platform/runtime/Exceptions.h"
#include "platform/simulator/DeviceSimulator.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "tracking/ManagerLocationDelegate.h"
#include "transport/CustomEndpoint.h"
#include "unit/facade/FacadeFixture.h"
#include "visits/LocationUploaderEngine.h"

namespace quorvel::test {
namespace {

using platform::Application;
using platform::ApplicationState;
using platform::Clock;
using platform::NotificationCenter;

class CoreTest : public FacadeTest {};

/// Stores a crash thrown inside the framework, as the uncaught-exception handler does.
void storeFrameworkCrash() {
    platform::ExceptionInfo info;
    info.name = "std::out_of_range";
    info.reason = "index out of range";
    info.callStackSymbols = {
        "/app/HostApp(_ZN7quorvel11FlowManager12pushLocationEv+0x19) [0x5004]"};
    info.callStackReturnAddresses = {4096};
    ExceptionCommunicator::storeException(info);
}

TEST_F(CoreTest, StartUpRunsOnceOnALaterTurnAndObservesTheFiveNotificationsInOrder) {
    auto& store = PersistentManager::shared();
    auto first = Quorvel::sharedInstance();
    auto second = Quorvel::sharedInstance();
    EXPECT_NE(first.get(), second.get());
    EXPECT_FALSE(store.containsBooleanKey(Costants::SENDING_LOCS))
        << "the start-up step ran inside construction";
    EXPECT_EQ(store.readInt(Costants::QV_DAILY_CHECK), 0);

    // Before the start-up step nobody observes the lifecycle: this notification is missed.
    NotificationCenter::defaultCenter().post(platform::kDidEnterBackgroundNotification);
    EXPECT_TRUE(NotificationCenter::defaultCenter().observedNames().empty());

    runUntilIdle();
    EXPECT_EQ(Core::sharedInstance().getManagerLocation().getState(), -1)
        << "the notification before the start-up step reached the controller";
    EXPECT_EQ(
        NotificationCenter::defaultCenter().observedNames(),
        (std::vector<std::string>{
            platform::kDidEnterBackgroundNotification, platform::kWillEnterForegroundNotification,
            platform::kWillTerminateNotification, platform::kWillResignActiveNotification,
            platform::kDidBecomeActiveNotification}));
    EXPECT_TRUE(store.containsBooleanKey(Costants::SENDING_LOCS));
    EXPECT_FALSE(store.readBool(Costants::SENDING_LOCS));
    EXPECT_EQ(store.readInt(Costants::QV_DAILY_CHECK), 2) << "the daily operations ran";
    EXPECT_GT(indexOf("sendToServer - Core - responseVerificationAppId"),
              indexOf("Documents Directory: "));
    EXPECT_GT(indexOf("periodic operations"),
              indexOf("sendToServer - Core - responseVerificationAppId"));

    // A second facade after start-up starts nothing again.
    store.storeBool(Costants::SENDING_LOCS, true);
    Quorvel::sharedInstance();
    runUntilIdle();
    EXPECT_TRUE(store.readBool(Costants::SENDING_LOCS));
    EXPECT_EQ(NotificationCenter::defaultCenter().observedNames().size(), 5u);
}

TEST_F(CoreTest, MissingResourcesAreNamedToTheHostAtStartUp) {
    const std::string copy = documents() + "/Framework";
    std::filesystem::copy(QUORVEL_RESOURCES_DIR, copy, std::filesystem::copy_options::recursive);
    platform::Files::removeFile(copy + "/QvDataModel.momd");
    platform::Files::removeFile(copy + "/ConsentsViewController.layout");

    struct Case {
        const char* name;
        std::function<void()> arrange;
        /// The start-up line, or "" for none.
        std::string line;
        bool storeAttached;
    };
    const Case cases[] = {
        {"the built-in resources", [] {}, "", true},
        {"a folder that lacks two files", [&] { platform::Bundle::framework().setPath(copy); },
         "[Quorvel]: the framework's resources at " + copy +
             " are missing ConsentsViewController.layout, QvDataModel.momd",
         false},
        {"an identifier no bundle carries",
         [] { FrameworkBundle::setIdentifier("org.example.elsewhere"); },
         "[Quorvel]: the framework's resources are missing: no bundle has the identifier "
         "\"org.example.elsewhere\" (the framework bundle reads its built-in resources)",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(runInChild([&] {
                        c.arrange();
                        Quorvel::sharedInstance();
                        runUntilIdle();
                        EXPECT_EQ(count("[Quorvel]: the framework's resources"),
                                  c.line.empty() ? 0u : 1u);
                        if (!c.line.empty()) {
                            EXPECT_NE(indexOf(c.line), -1);
                        }
                        auto& store = PersistentManager::shared();
                        store.storeBool("resources-check", true);
                        EXPECT_EQ(store.readBool("resources-check"), c.storeAttached);
                    }).passed());
    }
}

TEST_F(CoreTest, EachLifecycleNotificationPassesItsCodeToTheTrackingController) {
    const std::vector<std::pair<const char*, int>> cases = {
        {platform::kWillEnterForegroundNotification, ManagerLocationDelegate::FOREGROUND},
        {platform::kDidEnterBackgroundNotification, ManagerLocationDelegate::BACKGROUND},
        {platform::kWillTerminateNotification, ManagerLocationDelegate::INACTIVE},
        {platform::kDidBecomeActiveNotification, ManagerLocationDelegate::FOREGROUND},
        {platform::kWillResignActiveNotification, ManagerLocationDelegate::BACKGROUND},
    };
    Quorvel::sharedInstance();
    runUntilIdle();
    auto& controller = Core::sharedInstance().getManagerLocation();
    auto& store = PersistentManager::shared();
    for (const auto& [notification, code] : cases) {
        SCOPED_TRACE(notification);
        store.storeInt(Costants::APPLICATION_STATE_INTERNAL, -7);
        NotificationCenter::defaultCenter().post(notification);
        EXPECT_EQ(store.readInt(Costants::APPLICATION_STATE_INTERNAL), code);
        EXPECT_EQ(controller.getState(), code);
    }
}

TEST_F(CoreTest, MovingToTheBackgroundDeliversBackgroundTwiceWhichTheControllerTurnsIntoInactive) {
    Quorvel::sharedInstance();
    runUntilIdle();
    auto& controller = Core::sharedInstance().getManagerLocation();
    Application::shared().transitionTo(ApplicationState::Background);
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::APPLICATION_STATE_INTERNAL),
              ManagerLocationDelegate::BACKGROUND);
    EXPECT_EQ(controller.getState(), ManagerLocationDelegate::INACTIVE);

    // Back in the foreground the controller takes the code again.
    Application::shared().transitionTo(ApplicationState::Active);
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::APPLICATION_STATE_INTERNAL), 0);
    EXPECT_EQ(controller.getState(), ManagerLocationDelegate::FOREGROUND);
}

TEST_F(CoreTest, DailyOperationsRunOncePerDayOfTheMonth) {
    // A stored crash of the framework whose uploads fail: every daily run uploads it again.
    useFakeBackend();
    enrol();
    storeFrameworkCrash();
    auto& store = PersistentManager::shared();
    Core& core = Core::sharedInstance();
    runUntilIdle();  // start-up: the first launch runs them (no day stored reads as 0)
    EXPECT_EQ(backendCalls("crash upload"), 1u);
    EXPECT_EQ(store.readInt(Costants::QV_DAILY_CHECK), 2);

    struct Step {
        platform::TimePoint now;
        bool runs;
        int storedDay;
    };
    const std::vector<Step> steps = {
        {Clock::fromUtc(2026, 3, 2, 9, 0, 0), false, 2},     // later the same day
        {Clock::fromUtc(2026, 3, 2, 23, 59, 59), false, 2},  // the last second of the day
        {Clock::fromUtc(2026, 3, 3, 0, 0, 1), true, 3},      // the next day
        {Clock::fromUtc(2026, 4, 3, 12, 0, 0), false, 3},    // a month later, same day of the month
        {Clock::fromUtc(2026, 4, 4, 12, 0, 0), true, 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(platform::formatDateDescription(step.now));
        Clock::advanceTo(step.now);
        fake->clearRequests();
        platform::Console::clearCaptured();
        core.periodicOperations();
        runUntilIdle();
        EXPECT_EQ(backendCalls("crash upload"), step.runs ? 1u : 0u);
        EXPECT_EQ(backendCalls("module sync"), step.runs ? 1u : 0u);
        EXPECT_EQ(store.readInt(Costants::QV_DAILY_CHECK), step.storedDay);
        if (step.runs) {
            // Crash reports, then the module sync. The wire does not show it: the upload's body
            // is built on a later turn.
            const long crashes = indexOf("gonna communicate exceptions...");
            ASSERT_GE(crashes, 0);
            EXPECT_GT(indexOf("module sync - difference requested", crashes), crashes);
        }
    }
}

TEST_F(CoreTest, TheDayIsTheDevicesLocalCalendarDay) {
    Clock::setTimeZone("Asia/Tokyo");
    Clock::advanceTo(Clock::fromUtc(2026, 3, 2, 20, 0, 0));  // already the 3rd in Tokyo
    Core::sharedInstance();
    runUntilIdle();
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::QV_DAILY_CHECK), 3);
}

TEST_F(CoreTest, ASecondLaunchOnTheSameDayDoesNotRunTheDailyWorkAgain) {
    useFakeBackend();
    enrol();
    storeFrameworkCrash();
    auto launch = [this] {
        Core::sharedInstance();
        platform::MainLoop::main().runUntilIdle();
        return backendCalls("crash upload");
    };
    EXPECT_EQ(runInChildFor<std::size_t>(launch), 1u);
    EXPECT_EQ(runInChildFor<std::size_t>(launch), 0u);
}

TEST_F(CoreTest, GreedinessIsSeededFromTheInfoPlistOnlyWhenNothingIsStored) {
    auto info = hostInfo();
    info["QVGreedinessDeniedPermission"] = true;
    writeHostInfo(info);
    auto launch = [](std::optional<bool> stored) {
        return runInChildFor<bool>([stored] {
            auto& store = PersistentManager::shared();
            if (stored) {
                store.storeBool(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED, *stored);
            }
            Core::sharedInstance();
            platform::MainLoop::main().runUntilIdle();
            return store.readBool(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED);
        });
    };
    EXPECT_TRUE(launch(std::nullopt)) << "a fresh installation takes the Info.plist value";
    EXPECT_FALSE(launch(false)) << "a stored value is never overwritten";
}

TEST_F(CoreTest, SettingGreedinessStoresItAndHandsTheControllerTheForegroundCode) {
    Quorvel::sharedInstance();
    runUntilIdle();
    PersistentManager::shared().storeInt(Costants::APPLICATION_STATE_INTERNAL, 1);
    Core::sharedInstance().setGreedinessDeniedPermission(true);
    EXPECT_TRUE(
        PersistentManager::shared().readBool(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED));
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::APPLICATION_STATE_INTERNAL), 0);
    Core::sharedInstance().setGreedinessDeniedPermission(false);
    EXPECT_FALSE(
        PersistentManager::shared().readBool(Costants::QV_GREEDINESS_DENIED_PERMISSION_STORED));
}

TEST_F(CoreTest, StartTrackingAsksTheUploaderEvenWithTheSwitchOff) {
    // An enrolled device with consent, always authorised, holding a position whose upload failed.
    useFakeBackend();
    enrol();
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    auto& sim = platform::DeviceSimulator::shared();
    sim.settings().authorization = platform::AuthorizationStatus::AuthorizedAlways;
    const std::string positions = "POST " + kModules + "/" + kDeviceId + "/positions";
    fake->on(platform::HttpMethod::Post, kModules + "/" + kDeviceId + "/positions",
             platform::FakeReply::empty(500));
    auto quorvel = Quorvel::sharedInstance();
    runUntilIdle();
    LocationUploaderEngine::shared().newPositionsArrived(
        {std::make_shared<PositionModel>(
            PositionModel::fromJson({{"lat", 45.0},
                                     {"lng", 9.0},
                                     {"timestamp", "2026-03-02T08:59:00Z"},
                                     {"confirmedAt", "2026-03-02T08:59:00Z"}}))},
        "New Visit Engine");
    runUntilIdle();
    ASSERT_EQ(backendCalls(positions), 1u);

    // Past the time the uploader waits for an answer; its own retry has not run yet.
    Clock::advanceTo(Clock::now() + std::chrono::seconds(601));
    fake->clearRequests();
    const auto idle = sim.stats().locationTotal();
    quorvel->backgroundFetch();
    EXPECT_EQ(backendCalls(positions), 1u) << "the uploader was asked";
    runUntilIdle();
    const auto fetched = sim.stats().locationTotal();
    EXPECT_EQ(fetched.standardStartCalls + fetched.slcStarts + fetched.regionRegistrations,
              idle.standardStartCalls + idle.slcStarts + idle.regionRegistrations)
        << "the switch is off: no tracker starts";

    quorvel->enable();
    const auto enabled = sim.stats().locationTotal();
    ASSERT_GT(enabled.standardStartCalls + enabled.slcStarts, 0u);
    quorvel->disable();
    EXPECT_FALSE(quorvel->isTrackingActive());
    const auto disabled = sim.stats().locationTotal();
    EXPECT_GT(disabled.standardStops + disabled.slcStops, enabled.standardStops + enabled.slcStops)
        << "disabling stops the trackers";
}

TEST_F(CoreTest, StartingGranularityIsASettingForTheNextLaunch) {
    auto info = hostInfo();
    info["QVStartingTrackingGranularity"] = 120.0;
    writeHostInfo(info);
    auto quorvel = Quorvel::sharedInstance();
    EXPECT_EQ(quorvel->getCurrentTrackingGranularity(), 120.0);
    quorvel->setStartingTrackingGranularity(300.0);
    EXPECT_EQ(quorvel->getStartingTrackingGranularity(), 300.0);
    EXPECT_EQ(quorvel->getCurrentTrackingGranularity(), 120.0) << "only at the next launch";

    quorvel->resetStartingTrackingGranularity();
    EXPECT_EQ(quorvel->getStartingTrackingGranularity(), 120.0) << "seeded again from the plist";
    writeHostInfo(FacadeTest::hostInfo());
    EXPECT_EQ(quorvel->getStartingTrackingGranularity(), 120.0) << "stored by the reseeding read";

    quorvel->setCurrentTrackingGranularity(20.0);
    EXPECT_EQ(quorvel->getCurrentTrackingGranularity(), 50.0);
}

TEST_F(CoreTest, CustomIdIsPatchedOnlyOnARegisteredDevice) {
    useFakeBackend();
    auto quorvel = Quorvel::sharedInstance();
    runUntilIdle();
    EXPECT_TRUE(quorvel->setCustomId("before-registration"));
    runUntilIdle();
    EXPECT_EQ(quorvel->getCustomId(), "before-registration");
    EXPECT_EQ(backendCalls("module sync"), 0u);

    enrol();
    EXPECT_TRUE(quorvel->setCustomId("after-registration"));
    runUntilIdle();
    EXPECT_EQ(backendCalls("module sync"), 1u);
    const auto patches =
        fake->requestsMatching(platform::HttpMethod::Patch, kModules + "/" + kDeviceId);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_NE(patches[0].body.find("after-registration"), std::string::npos) << patches[0].body;
}

TEST_F(CoreTest, LastKnownLocationComesFromTheLastTrackedRecord) {
    auto quorvel = Quorvel::sharedInstance();
    EXPECT_EQ(quorvel->getLastKnownLocation(), nullptr);

    auto& store = PersistentManager::shared();
    store.storeString(
        Costants::LAST_TRACKED_LOCATION,
        R"({"lat":45.5,"lng":9.25,"accuracy":12.0,"timestamp":"2026-03-02T08:00:00Z",)"
        R"("confirmedAt":"2026-03-02T08:10:00Z","motionActivity":"walking"})");
    auto location = quorvel->getLastKnownLocation();
    ASSERT_NE(location, nullptr);
    EXPECT_EQ(location->latitude(), 45.5);
    EXPECT_EQ(location->longitude(), 9.25);
    EXPECT_EQ(location->motionActivity(), "walking");
    EXPECT_EQ(location->time(), Clock::fromUtc(2026, 3, 2, 8, 0, 0));

    // A damaged record gives no location rather than one made of default values.
    const std::vector<std::string> damaged = {
        "{\"lat\": 45.5, ",
        "{}",
        R"({"lng":9.25,"timestamp":"2026-03-02T08:00:00Z"})",
        R"({"lat":45.5,"timestamp":"2026-03-02T08:00:00Z"})",
        R"({"lat":45.5,"lng":9.25})",
        R"({"lat":1e308,"lng":9.25,"timestamp":"2026-03-02T08:00:00Z"})",
        R"({"lat":45.5,"lng":-181,"timestamp":"2026-03-02T08:00:00Z"})",
        R"({"lat":"45.5","lng":9.25,"timestamp":"2026-03-02T08:00:00Z"})",
        R"({"lat":45.5,"lng":9.25,"timestamp":"yesterday"})",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        store.storeString(Costants::LAST_TRACKED_LOCATION, text);
        EXPECT_EQ(quorvel->getLastKnownLocation(), nullptr);
    }
    EXPECT_EQ(count("the last tracked location cannot be read"), damaged.size());
}

TEST_F(CoreTest, CustomEndpointDebugLinesShowNoHeaderOrQueryValues) {
    auto quorvel = Quorvel::sharedInstance();
    auto endpoint = std::make_shared<CustomEndpoint>();
    endpoint->setUrl("https://user:password@example.org/positions?k=url-secret");
    endpoint->setHeaders(CustomEndpoint::StringMap{{"Authorization", "Bearer header-secret"}});
    endpoint->setQueryStringParameters(CustomEndpoint::StringMap{{"apiKey", "query-secret"}});
    endpoint->setCustomData(nlohmann::json{{"fleet", 7}});
    quorvel->setCustomEndpointWithEndpoint(endpoint);

    EXPECT_FALSE(quorvel->isCustomEndpointEnabled()) << "setting an endpoint does not enable it";
    EXPECT_EQ(count("A new endpoint has been set. Remember to enable the location forwarding"), 1u);
    EXPECT_EQ(count("url: https://example.org/positions?k=<redacted>"), 1u);
    EXPECT_EQ(count("headers: [\"Authorization\"]"), 1u);
    EXPECT_EQ(count("query string parameters: [\"apiKey\"]"), 1u);
    EXPECT_EQ(count("custom data: {\"fleet\":7}"), 1u);
    EXPECT_EQ(count("secret"), 0u);
    EXPECT_EQ(count("password"), 0u);

    auto stored = quorvel->getCustomEndpoint();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->headers()->at("Authorization"), "Bearer header-secret");

    quorvel->enableCustomEndpoint();
    EXPECT_TRUE(quorvel->isCustomEndpointEnabled());
    quorvel->removeCustomEndpoint();
    EXPECT_EQ(quorvel->getCustomEndpoint(), nullptr);
    EXPECT_FALSE(quorvel->isCustomEndpointEnabled());
}

TEST_F(CoreTest, AnUncaughtExceptionIsStoredAndTheHostsEarlierHandlerStillRuns) {
    const ChildRun crash = runInChild([] {
        platform::setUncaughtExceptionHandler([](const platform::ExceptionInfo&) {
            platform::Files::writeWhole(platform::Files::documentsPath("host-handler"), "ran");
        });
        Core::sharedInstance();
        platform::MainLoop::main().post([] { throw std::runtime_error("index out of range"); });
        platform::MainLoop::main().runUntilIdle();
    });
    EXPECT_FALSE(crash.passed()) << "the process ends after the handlers";
    EXPECT_TRUE(crash.signal.has_value()) << "the process ends after the handlers";
    EXPECT_TRUE(platform::Files::exists(platform::Files::documentsPath("host-handler")));
    const auto stored = runInChildFor<std::vector<std::string>>([] {
        return PersistentManager::shared()
            .readListString(Costants::QV_EXCEPTIONS)
            .value_or(std::vector<std::string>{});
    });
    ASSERT_EQ(stored.size(), 1u);
    const std::string& text = stored.front();
    EXPECT_EQ(text.rfind("\nOccurred at 2026-03-02 09:00:00 +0000:\n", 0), 0u) << text;
    EXPECT_NE(text.find("Terminating app due to uncaught exception 'NSExceptionName(_rawValue: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Reason 'index out of range'\n\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ncallStackReturnAddresses: ["), std::string::npos) << text;
    EXPECT_EQ(text.back(), ']') << text;
}

}  // namespace
}  // namespace quorvel::test
