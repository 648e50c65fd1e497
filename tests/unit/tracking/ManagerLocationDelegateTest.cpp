// The tracking controller: which trackers run for each registration, authorisation, switch,
// background fetch and age of the last accepted position; the application state with its double
// background rule; the granularity floor; the availability answer.
#include "ControllerTestSupport.h"
#include "base/Costants.h"
#include "platform/app/Application.h"
#include "platform/runtime/Console.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/PersistentManager.h"
#include "tracking/TrackerManager.h"

using namespace quorvel;
using namespace quorvel::test;
using platform::AuthorizationStatus;

namespace {

// Which controller entry a row calls: start(backgroundFetch),
// recalculateTrackers(backgroundFetch), or didChangeAuthorization with the row's status.
enum class Via { Start, Recalculate, AuthorizationReport };

// One step of the controller's decision table: the state applied before the call and the counts
// the call must add.
struct DecisionRow {
    const char* what;
    bool registered;
    AuthorizationStatus status;
    bool switchOn;
    Via via;
    bool backgroundFetch;
    // Turned into the visit engine's last accepted position, placed and confirmed this many
    // seconds ago.
    std::optional<double> lastAcceptedAge;  // seconds; none: no accepted position
    // Written to the host info as QVDisablePopUp before the call.
    bool disablePopUp;
    // Differences from the counts taken just before the call, not totals.
    ControllerCounts expected;  // starts, stops, retries, patches, popups
};

constexpr auto Always = AuthorizationStatus::AuthorizedAlways;
constexpr auto WhenInUse = AuthorizationStatus::AuthorizedWhenInUse;
constexpr auto Denied = AuthorizationStatus::Denied;
constexpr auto Restricted = AuthorizationStatus::Restricted;
constexpr auto Undecided = AuthorizationStatus::NotDetermined;
// A value none of the named statuses carry, for the row that checks an unrecognised status leaves
// running trackers alone and starts none.
const auto Unknown = static_cast<AuthorizationStatus>(7);
// Named so that rows read None where no position has been accepted.
const std::optional<double> None;

// Rows run in this order, in one process: the popup of the first undecided row is still pending
// for the later ones.
const std::vector<DecisionRow> kDecisions = {
    {"unregistered: stop, retry",
     false,
     Always,
     true,
     Via::Recalculate,
     false,
     None,
     false,
     {0, 1, 1, 0, 0}},
    {"unregistered report: both stops, retry, no patch",
     false,
     Always,
     true,
     Via::AuthorizationReport,
     false,
     None,
     false,
     {0, 2, 1, 0, 0}},
    {"always, switch on: start",
     true,
     Always,
     true,
     Via::Recalculate,
     false,
     None,
     false,
     {1, 0, 0, 0, 0}},
    {"always, switch off: neither",
     true,
     Always,
     false,
     Via::Recalculate,
     false,
     None,
     false,
     {0, 0, 0, 0, 0}},
    {"start with the switch off: nothing",
     true,
     Always,
     false,
     Via::Start,
     false,
     None,
     false,
     {0, 0, 0, 0, 0}},
    {"start", true, Always, true, Via::Start, false, None, false, {1, 0, 0, 0, 0}},
    {"fetch, nothing accepted yet: restart",
     true,
     Always,
     true,
     Via::Start,
     true,
     None,
     false,
     {1, 1, 0, 0, 0}},
    {"fetch 300 s after: no stop",
     true,
     Always,
     true,
     Via::Start,
     true,
     300.0,
     false,
     {1, 0, 0, 0, 0}},
    {"fetch 480 s after: no stop",
     true,
     Always,
     true,
     Via::Start,
     true,
     480.0,
     false,
     {1, 0, 0, 0, 0}},
    {"fetch 600 s after: restart",
     true,
     Always,
     true,
     Via::Start,
     true,
     600.0,
     false,
     {1, 1, 0, 0, 0}},
    {"start 600 s after: no stop",
     true,
     Always,
     true,
     Via::Start,
     false,
     600.0,
     false,
     {1, 0, 0, 0, 0}},
    {"start 1000 s after: forced restart",
     true,
     Always,
     true,
     Via::Start,
     false,
     1000.0,
     false,
     {1, 1, 0, 0, 0}},
    {"fetch 1000 s after: one stop only",
     true,
     Always,
     true,
     Via::Start,
     true,
     1000.0,
     false,
     {1, 1, 0, 0, 0}},
    {"switch off 1000 s after: no forced stop",
     true,
     Always,
     false,
     Via::Recalculate,
     false,
     1000.0,
     false,
     {0, 0, 0, 0, 0}},
    {"denied: stop", true, Denied, true, Via::Recalculate, false, None, false, {0, 1, 0, 0, 0}},
    {"when in use: running ones left, none started",
     true,
     WhenInUse,
     true,
     Via::Recalculate,
     false,
     None,
     false,
     {0, 0, 0, 0, 0}},
    {"restricted: running ones left, none started",
     true,
     Restricted,
     true,
     Via::Recalculate,
     false,
     None,
     false,
     {0, 0, 0, 0, 0}},
    {"unknown status: running ones left, none started",
     true,
     Unknown,
     true,
     Via::Recalculate,
     false,
     None,
     false,
     {0, 0, 0, 0, 0}},
    {"denied fetch: stop, no start",
     true,
     Denied,
     true,
     Via::Start,
     true,
     None,
     false,
     {0, 2, 0, 0, 0}},
    {"undecided, popup off: untouched",
     true,
     Undecided,
     true,
     Via::Recalculate,
     false,
     None,
     true,
     {0, 0, 0, 0, 0}},
    {"undecided, switch on: stop, popup",
     true,
     Undecided,
     true,
     Via::Recalculate,
     false,
     None,
     false,
     {0, 1, 0, 0, 1}},
    {"undecided, popup pending: stop only",
     true,
     Undecided,
     true,
     Via::Recalculate,
     false,
     None,
     false,
     {0, 1, 0, 0, 0}},
    {"undecided, switch off: stop",
     true,
     Undecided,
     false,
     Via::Recalculate,
     false,
     None,
     false,
     {0, 1, 0, 0, 0}},
    {"report denied: patch, stop",
     true,
     Denied,
     true,
     Via::AuthorizationReport,
     false,
     None,
     false,
     {0, 1, 0, 1, 0}},
    {"report when in use: patch only",
     true,
     WhenInUse,
     true,
     Via::AuthorizationReport,
     false,
     None,
     false,
     {0, 0, 0, 1, 0}},
    {"report restricted: patch only",
     true,
     Restricted,
     true,
     Via::AuthorizationReport,
     false,
     None,
     false,
     {0, 0, 0, 1, 0}},
    {"report always, switch on: patch, start",
     true,
     Always,
     true,
     Via::AuthorizationReport,
     false,
     None,
     false,
     {1, 0, 0, 1, 0}},
    {"report always, switch off: patch",
     true,
     Always,
     false,
     Via::AuthorizationReport,
     false,
     None,
     false,
     {0, 0, 0, 1, 0}},
    {"report undecided: patch, stop",
     true,
     Undecided,
     true,
     Via::AuthorizationReport,
     false,
     None,
     false,
     {0, 1, 0, 1, 0}},
};

}  // namespace

// Launched once; rows then run on the same Core, so any state a row leaves behind, such as a
// pending popup, reaches the rows after it.
TEST_F(ControllerTest, DecisionTable) {
    launch();
    for (const auto& row : kDecisions) {
        SCOPED_TRACE(row.what);
        row.registered ? registerDevice() : unregisterDevice();
        // Set on the simulator settings without a notification, so the controller learns of it
        // only through the row's own call.
        sim.settings().authorization = row.status;  // silently: the row says who hears of it
        // The tracking switch the controller reads from user defaults.
        BridgeInfoPlistUserDefault::setBool(Costants::TRACKING_ENABLED_UPDATE, row.switchOn);
        auto info = hostInfo();
        info["QVDisablePopUp"] = row.disablePopUp;
        setHostInfoPlist(info);
        // None deletes the last accepted position rather than leaving the previous row's in place.
        setLastAcceptedAge(row.lastAcceptedAge);

        const auto before = counts();
        switch (row.via) {
            case Via::Start:
                // Per the rows: a fetch restarts once the position is 600 s old but not at 480 s,
                // while a plain start forces a restart only at 1000 s, not at 600 s; a fetch at
                // 1000 s still stops once, not twice.
                controller().start(row.backgroundFetch);
                break;
            case Via::Recalculate:
                controller().recalculateTrackers(row.backgroundFetch);
                break;
            case Via::AuthorizationReport:
                // Passes the controller's own location manager and the row's status, as the OS
                // would when reporting a change.
                controller().didChangeAuthorization(controller().getLocationManager(), row.status);
                break;
        }
        loop.runUntilIdle();  // the requests of the row sent and answered; no time passes
        EXPECT_EQ(counts() - before, row.expected);
    }
}

TEST_F(ControllerTest, AFetchGoesByThePositionsTimeAndAForcedRestartByItsConfirmation) {
    registerDevice();
    sim.settings().authorization = Always;
    BridgeInfoPlistUserDefault::setBool(Costants::TRACKING_ENABLED_UPDATE, true);
    launch();
    // The stay began three hours ago; the device was last seen there 300 s ago: the trackers
    // have not stalled, but a background fetch restarts them, as the position itself is old.
    setLastAcceptedAge(300.0, 3 * 3600.0);
    auto before = counts();
    // A plain start looks at the confirmation, only 300 s old, so nothing is forced.
    controller().start(false);
    EXPECT_EQ(counts() - before, (ControllerCounts{1, 0, 0, 0, 0}));
    before = counts();
    // A fetch looks at the position's own time, over three hours old, and restarts.
    controller().start(true);
    EXPECT_EQ(counts() - before, (ControllerCounts{1, 1, 0, 0, 0}));
    // A position of 300 s ago, confirmed then: the fetch is ignored.
    setLastAcceptedAge(300.0);
    before = counts();
    // Position and confirmation both 300 s old, below the 600 s a fetch needs in the decision
    // table.
    controller().start(true);
    EXPECT_EQ(counts() - before, (ControllerCounts{1, 0, 0, 0, 0})) << "the fetch ignored";
    // Unconfirmed for 1000 s: the trackers may have stalled.
    setLastAcceptedAge(1000.0, 3 * 3600.0);
    before = counts();
    // A plain start 1000 s after the last confirmation forces one stop before the start.
    controller().start(false);
    EXPECT_EQ(counts() - before, (ControllerCounts{1, 1, 0, 0, 0}));
}

TEST_F(ControllerTest, TheFirstAuthorisationReportArrivesOnALaterTurnAndStartsTracking) {
    registerDevice();
    sim.settings().authorization = Always;
    // Building Core alone delivers nothing yet: the first authorisation report is queued for a
    // later loop turn, so the counts stay zero here.
    Core::sharedInstance();
    EXPECT_EQ(counts(), (ControllerCounts{0, 0, 0, 0, 0}));
    // The report asks for a module sync (its token first), then switches to the foreground, which
    // starts tracking.
    ASSERT_TRUE(loop.runUntil([&] { return counts().starts > 0; }, platform::seconds(1)));
    EXPECT_EQ(backend->requests().size(), 1u) << "the report's sync asks before tracking starts";
    loop.runUntilIdle();
    EXPECT_EQ(counts().starts, 1u);
    EXPECT_EQ(controller().getState(), ManagerLocationDelegate::FOREGROUND);
    // Reads the permission object of the i-th PATCH sent to the module; a null JSON when fewer
    // were sent, so a missing request fails the comparison instead of indexing out of range.
    const auto permission = [this](std::size_t i) {
        const auto sent =
            backend->requestsMatching(platform::HttpMethod::Patch, "*/modules/device-1");
        return i < sent.size()
                   ? nlohmann::json::parse(sent[i].body)["geoLocationStatus"]["permission"]
                   : nlohmann::json();
    };
    EXPECT_EQ(counts().patches, 1u) << "the first daily run's sync finds the report's in flight";
    // Always granted reports both keys; when in use, below, reports inUse alone.
    EXPECT_EQ(permission(0), (nlohmann::json{{"always", true}, {"inUse", true}}));

    // The user narrows it to "when in use": the running trackers are left as they are, and the
    // backend hears of it.
    sim.setAuthorizationStatus(WhenInUse);
    loop.runUntilIdle();
    EXPECT_EQ(counts().stops, 0u);
    EXPECT_EQ(counts().patches, 2u);
    EXPECT_EQ(permission(1), (nlohmann::json{{"inUse", true}}));
    // Then denies it: the trackers stop.
    sim.setAuthorizationStatus(Denied);
    loop.runUntilIdle();
    // The denial adds one stop and no start; each of the three permission changes added one PATCH.
    EXPECT_EQ(counts().stops, 1u);
    EXPECT_EQ(counts().starts, 1u);
    EXPECT_EQ(counts().patches, 3u);
}

TEST_F(ControllerTest, TwoBackgroundStatesInARowBecomeInactiveWhileTheStoreKeepsTheCodeGiven) {
    registerDevice();
    launch();
    // -1 before any changeState call.
    EXPECT_EQ(controller().getState(), -1) << "no state before the first change";
    struct Step {
        int given;
        int state;
    };
    // given is the code passed in, state what getState must then report: a second BACKGROUND in a
    // row becomes INACTIVE, a third is BACKGROUND again, and any other code between them breaks
    // the run.
    const std::vector<Step> steps = {
        {ManagerLocationDelegate::BACKGROUND, ManagerLocationDelegate::BACKGROUND},
        {ManagerLocationDelegate::BACKGROUND, ManagerLocationDelegate::INACTIVE},
        {ManagerLocationDelegate::BACKGROUND, ManagerLocationDelegate::BACKGROUND},
        {ManagerLocationDelegate::BACKGROUND, ManagerLocationDelegate::INACTIVE},
        {ManagerLocationDelegate::FOREGROUND, ManagerLocationDelegate::FOREGROUND},
        {ManagerLocationDelegate::BACKGROUND, ManagerLocationDelegate::BACKGROUND},
        {ManagerLocationDelegate::INACTIVE, ManagerLocationDelegate::INACTIVE},
        {ManagerLocationDelegate::BACKGROUND, ManagerLocationDelegate::BACKGROUND},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto before = counts();
        controller().changeState(steps[i].given);
        // Every change recalculates the trackers; with the permission undecided, they stop.
        EXPECT_EQ(counts() - before, (ControllerCounts{0, 1, 0, 0, 0}));
        EXPECT_EQ(controller().getState(), steps[i].state);
        // The store keeps the code given, even when the state was turned into INACTIVE.
        EXPECT_EQ(PersistentManager::shared().readInt(Costants::APPLICATION_STATE_INTERNAL),
                  steps[i].given);
    }

    // Leaving the foreground: will-resign-active, then did-enter-background.
    controller().changeState(ManagerLocationDelegate::FOREGROUND);
    platform::Application::shared().transitionTo(platform::ApplicationState::Background);
    // Starting from FOREGROUND, the two notifications end in INACTIVE, while the store keeps
    // BACKGROUND as checked below.
    EXPECT_EQ(controller().getState(), ManagerLocationDelegate::INACTIVE);

    // Kept across a relaunch (the store is read afresh by a new process).
    const int stored = runInChildFor<int>([] {
        return static_cast<int>(
            PersistentManager::shared().readInt(Costants::APPLICATION_STATE_INTERNAL));
    });
    EXPECT_EQ(stored, ManagerLocationDelegate::BACKGROUND);
}

TEST_F(ControllerTest, GranularityIsFlooredAt50AndReachesTheTrackersOnlyWhenSet) {
    auto info = hostInfo();
    // 120 m is above the 50 m floor, so the controller keeps it as given.
    info["QVStartingTrackingGranularity"] = 120.0;
    setHostInfoPlist(info);
    launch();
    auto& arbiter = TrackerManager::shared();
    EXPECT_EQ(controller().getGranularity(), 120.0);
    // At launch the region tracker keeps its own 50 m; only setGranularity hands the value on.
    EXPECT_EQ(arbiter.getRegionTracker().radiusRequested(), 50.0) << "not handed on at launch";

    // 20 m is below the floor: raised to 50, logged once with both values, and handed to both
    // trackers.
    controller().setGranularity(20.0);
    EXPECT_EQ(count("[Quorvel]: Minimum granularity is 50.0mt, granularity set to 50.0. (You "
                    "asked 20.0)"),
              1u);
    EXPECT_EQ(controller().getGranularity(), 50.0);
    EXPECT_EQ(arbiter.getRegionTracker().radiusRequested(), 50.0);
    EXPECT_EQ(arbiter.getSlcTracker().granularityRequested(), 50.0);

    controller().setGranularity(75.5);
    EXPECT_EQ(controller().getGranularity(), 75.5);
    EXPECT_EQ(arbiter.getRegionTracker().radiusRequested(), 75.5);
    EXPECT_EQ(arbiter.getSlcTracker().granularityRequested(), 75.5);
    // 75.5 m needs no flooring, so the warning is not logged a second time.
    EXPECT_EQ(count("[Quorvel]: Minimum granularity is"), 1u);
}

TEST_F(ControllerTest, BackgroundUpdatesAreAllowedOnlyWhenTheHostDeclaresTheLocationMode) {
    {
        // Scoped so this manager is gone before the host info loses its background modes.
        ManagerLocationDelegate declared(50.0);
        EXPECT_TRUE(declared.getLocationManager().allowsBackgroundLocationUpdates());
    }
    auto info = hostInfo();
    info.erase("UIBackgroundModes");
    setHostInfoPlist(info);
    // Built after UIBackgroundModes is removed; its 10 m granularity is also raised to the 50 m
    // floor.
    ManagerLocationDelegate undeclared(10.0);
    EXPECT_FALSE(undeclared.getLocationManager().allowsBackgroundLocationUpdates());
    EXPECT_EQ(undeclared.getGranularity(), 50.0);
}

// One availability case: the status, which usage-description keys the host info carries, the
// expected answer, and the one console line expected.
struct AvailabilityRow {
    AuthorizationStatus status;
    bool alwaysKey;
    bool inUseKey;
    bool available;
    const char* debugLine;  // empty: none
};

TEST_F(ControllerTest, AvailabilityByStatusAndUsageDescriptions) {
    const std::string prefix = "Location Permission Authorization status is: ";
    // Undecided is available only with the always key; always is available even without any key
    // and logs nothing; when in use, restricted, denied and the unrecognised value all answer no.
    const std::vector<AvailabilityRow> rows = {
        {Restricted, true, true, false, "Location Permission Authorization status is: restricted"},
        {Denied, true, true, false, "Location Permission Authorization status is: denied"},
        {Undecided, true, false, true,
         "Location Permission Authorization status is: notDetermined. By the way the key for "
         "alwaysLocationPermission is correctly set in your Info.plist file. Tracking could work"},
        {Undecided, false, true, false,
         "Location Permission Authorization status is: notDetermined. The key for "
         "alwaysLocationPermission is not set in your Info.plist while inUseLocationPermission "
         "is. Tracking won't start."},
        {Undecided, false, false, false, "Localization services are not enabled"},
        {Always, false, false, true, ""},
        {WhenInUse, true, true, false, "Localization services are not enabled"},
        {Unknown, true, true, false, "Localization services are not enabled"},
    };
    launch();
    for (const auto& row : rows) {
        SCOPED_TRACE(ManagerLocationDelegate::statusToString(row.status) + " " +
                     (row.alwaysKey ? "always " : "") + (row.inUseKey ? "in use" : ""));
        auto info = hostInfo();
        // Each row starts from a fresh hostInfo(), and the always key is removed so that only the
        // row's flag adds it.
        info.erase("NSLocationAlwaysUsageDescription");
        if (row.alwaysKey) {
            info["NSLocationAlwaysUsageDescription"] = "always";
        }
        if (row.inUseKey) {
            info["NSLocationWhenInUseUsageDescription"] = "in use";
        }
        setHostInfoPlist(info);
        sim.settings().authorization = row.status;
        // Cleared so the comparison below sees only the lines of this one availability call.
        platform::Console::clearCaptured();
        EXPECT_EQ(Core::sharedInstance().isLocationTrackingAvailable(), row.available);
        const auto lines = platform::Console::captured();
        // Empty line: the call must log nothing at all; otherwise exactly this one line with the
        // [Quorvel]: prefix.
        if (*row.debugLine) {
            EXPECT_EQ(lines, std::vector<std::string>{"[Quorvel]: " + std::string(row.debugLine)});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}
