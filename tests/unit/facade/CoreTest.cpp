// Core: start-up on a later loop turn, the lifecycle table, the daily operations, tracking
// start and stop, and the settings Core keeps.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "base/Costants.h"
#include "base/FrameworkBundle.h"
#include "facade/Core.h"
#include "facade/Quorvel.h"
#include "platform/app/Application.h"
#include "platform/files/Files.h"
#include "platform/location/Location.h"
#include "platform/runtime/Exceptions.h"
#include "positions/QVLocation.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "transport/CustomEndpoint.h"
#include "unit/facade/FacadeFixture.h"

namespace quorvel::test {
namespace {

using platform::Application;
using platform::ApplicationState;
using platform::Clock;
using platform::NotificationCenter;

class CoreTest : public FacadeTest {};

TEST_F(CoreTest, StartUpRunsOnceOnALaterTurnAndObservesTheFiveNotificationsInOrder) {
    auto first = Quorvel::sharedInstance();
    auto second = Quorvel::sharedInstance();
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(count("Documents Directory: "), 0u) << "the start-up step ran inside construction";

    // Before the start-up step nobody observes the lifecycle: this notification is missed.
    NotificationCenter::defaultCenter().post(platform::kDidEnterBackgroundNotification);
    EXPECT_TRUE(NotificationCenter::defaultCenter().observedNames().empty());

    runUntilIdle();
    EXPECT_EQ(count("Documents Directory: " + documents()), 1u);
    EXPECT_EQ(count("CORE - going into background state"), 0u);
    EXPECT_EQ(
        NotificationCenter::defaultCenter().observedNames(),
        (std::vector<std::string>{
            platform::kDidEnterBackgroundNotification, platform::kWillEnterForegroundNotification,
            platform::kWillTerminateNotification, platform::kWillResignActiveNotification,
            platform::kDidBecomeActiveNotification}));
    auto& store = PersistentManager::shared();
    EXPECT_TRUE(store.containsBooleanKey(Costants::SENDING_LOCS));
    EXPECT_FALSE(store.readBool(Costants::SENDING_LOCS));
    EXPECT_GT(indexOf("sendToServer - Core - responseVerificationAppId"),
              indexOf("Documents Directory: "));
    EXPECT_GT(indexOf("periodic operations"),
              indexOf("sendToServer - Core - responseVerificationAppId"));

    // A second facade after start-up starts nothing again.
    Quorvel::sharedInstance();
    runUntilIdle();
    EXPECT_EQ(count("Documents Directory: "), 1u);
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

struct LifecycleCase {
    const char* notification;
    const char* text;
    const char* word;
    int code;
};

TEST_F(CoreTest, EachLifecycleNotificationPassesItsCodeToTheTrackingController) {
    const std::vector<LifecycleCase> cases = {
        {platform::kWillEnterForegroundNotification,
         "CORE - going into foreground state [UIState: 0]", "FOREGROUND", 0},
        {platform::kDidEnterBackgroundNotification,
         "CORE - going into background state, stopping online streaming, [UIState: 0]",
         "BACKGROUND", 1},
        {platform::kWillTerminateNotification,
         "CORE - going into terminate state -> activate offline, stopping online streaming! "
         "[UIState: 0]",
         "KILLED", 2},
        {platform::kDidBecomeActiveNotification, "CORE - going into didBecomeActive [UIState: 0]",
         "DID BECOME ACTIVE", 0},
        {platform::kWillResignActiveNotification,
         "CORE - (resign active) going into background state -> activate offline! [UIState: 0]",
         "RESIGN ACTIVE", 1},
    };
    Quorvel::sharedInstance();
    runUntilIdle();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notification);
        platform::Console::clearCaptured();
        NotificationCenter::defaultCenter().post(c.notification);
        const long text = indexOf(c.text);
        ASSERT_GE(text, 0);
        EXPECT_EQ(indexOf(c.word, text + 1), text + 1);
        EXPECT_GE(indexOf("locManager - received new state " + std::to_string(c.code) +
                          ", while ios state is: 0"),
                  text + 2);
        EXPECT_EQ(PersistentManager::shared().readInt(Costants::APPLICATION_STATE_INTERNAL),
                  c.code);
    }
}

TEST_F(CoreTest, MovingToTheBackgroundDeliversBackgroundTwiceWhichTheControllerTurnsIntoInactive) {
    Quorvel::sharedInstance();
    runUntilIdle();
    Application::shared().transitionTo(ApplicationState::Background);
    const long resign = indexOf("CORE - (resign active) going into background state");
    const long background = indexOf("CORE - going into background state, stopping online");
    ASSERT_GE(resign, 0);
    EXPECT_GT(background, resign);
    EXPECT_EQ(count("locManager - received new state 1"), 2u);
    EXPECT_GT(indexOf("locManager - detection double background state -> terminate"), background);

    // Back in the foreground the controller takes the code again.
    Application::shared().transitionTo(ApplicationState::Active);
    EXPECT_EQ(count("CORE - going into foreground state [UIState: "), 1u);
    EXPECT_EQ(count("CORE - going into didBecomeActive [UIState: 0]"), 1u);
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::APPLICATION_STATE_INTERNAL), 0);
}

TEST_F(CoreTest, DailyOperationsRunOncePerDayOfTheMonth) {
    auto& store = PersistentManager::shared();
    Core& core = Core::sharedInstance();
    runUntilIdle();  // start-up: the first launch runs them (no day stored reads as 0)
    EXPECT_EQ(count("daily check"), 1u);
    EXPECT_EQ(store.readInt(Costants::QV_DAILY_CHECK), 2);

    struct Step {
        platform::TimePoint now;
        std::size_t runs;  // daily runs so far
        int storedDay;
    };
    const std::vector<Step> steps = {
        {Clock::fromUtc(2026, 3, 2, 9, 0, 0), 1, 2},     // later the same day (a token request)
        {Clock::fromUtc(2026, 3, 2, 23, 59, 59), 1, 2},  // the last second of the day
        {Clock::fromUtc(2026, 3, 3, 0, 0, 1), 2, 3},     // the next day
        {Clock::fromUtc(2026, 4, 3, 12, 0, 0), 2, 3},    // a month later, same day of the month
        {Clock::fromUtc(2026, 4, 4, 12, 0, 0), 3, 4},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(platform::formatDateDescription(step.now));
        Clock::advanceTo(step.now);
        core.periodicOperations();
        EXPECT_EQ(count("daily check"), step.runs);
        EXPECT_EQ(store.readInt(Costants::QV_DAILY_CHECK), step.storedDay);
    }
    EXPECT_EQ(count("periodic operations"), 1 + steps.size());

    // Each run: crash reports, then the module patch (one more patch comes from the tracking
    // controller's first authorisation report, before the start-up step).
    EXPECT_EQ(count("No exceptions found - 2"), 3u);
    EXPECT_EQ(count("module sync"), 3u + 1u);
    const long crashes = indexOf("No exceptions found - 2");
    EXPECT_GT(indexOf("module sync", crashes), crashes);
}

TEST_F(CoreTest, TheDayIsTheDevicesLocalCalendarDay) {
    Clock::setTimeZone("Asia/Tokyo");
    Clock::advanceTo(Clock::fromUtc(2026, 3, 2, 20, 0, 0));  // already the 3rd in Tokyo
    Core::sharedInstance();
    runUntilIdle();
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::QV_DAILY_CHECK), 3);
}

TEST_F(CoreTest, ASecondLaunchOnTheSameDayDoesNotRunTheDailyWorkAgain) {
    auto launch = [] {
        Core::sharedInstance();
        platform::MainLoop::main().runUntilIdle();
        return FacadeTest::count("daily check");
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
    auto quorvel = Quorvel::sharedInstance();
    runUntilIdle();
    platform::Console::clearCaptured();
    quorvel->backgroundFetch();
    EXPECT_EQ(indexOf("BACKGROUND FETCH"), 0);
    EXPECT_GE(indexOf("CORE - startTracking, background fetch true"), 1);
    EXPECT_GT(indexOf("sendToServer - Core - Start Tracking"),
              indexOf("CORE - startTracking, background fetch true"));
    EXPECT_GT(indexOf("BACKGROUND FETCH true"), indexOf("sendToServer - Core - Start"));
    EXPECT_EQ(count("locManager - recalculating trackers"), 0u) << "the switch is off";

    quorvel->disable();
    EXPECT_FALSE(quorvel->isTrackingActive());
    EXPECT_EQ(count("CORE - stopTracking"), 1u);
    EXPECT_EQ(count("locManager - stoppingTracker"), 1u);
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
    auto quorvel = Quorvel::sharedInstance();
    runUntilIdle();
    platform::Console::clearCaptured();
    EXPECT_TRUE(quorvel->setCustomId("before-registration"));
    EXPECT_EQ(quorvel->getCustomId(), "before-registration");
    EXPECT_EQ(count("module sync"), 0u);

    Encryption().setEncriptedValue("client", Costants::MODULE_CLIENT_ID,
                                   Costants::MODULE_CLIENT_ID_ENCRIPTION);
    Encryption().setEncriptedValue("secret", Costants::MODULE_CLIENT_SECRET,
                                   Costants::MODULE_CLIENT_SECRET_ENCRIPTION);
    PersistentManager::shared().storeString(Costants::DEVICE_ID, "device-1");
    EXPECT_TRUE(quorvel->setCustomId("after-registration"));
    EXPECT_EQ(count("module sync"), 1u);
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
