#include <functional>
#include <vector>

#include "SimulatorTestSupport.h"

using namespace quorvel::platform;
using quorvel::test::RecordingDelegate;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {
class AuthorizationTest : public SimulatorTest {};

/// Changes made 10 s apart while the app is suspended, and what it hears at its next wake.
struct WhileSuspended {
    const char* name;
    std::vector<std::function<void(DeviceSimulator&)>> changes;
    std::vector<AuthorizationStatus> heard;
};

void PrintTo(const WhileSuspended& c, std::ostream* out) {
    *out << c.name;
}

class ChangesWhileSuspendedTest : public SimulatorTest,
                                  public ::testing::WithParamInterface<WhileSuspended> {
protected:
    PlistValue::Dictionary hostInfo() const override {
        return {{"CFBundleIdentifier", "com.example.host"},
                {"UIBackgroundModes", PlistValue::Array{"location", "fetch"}}};
    }
};

void servicesOff(DeviceSimulator& sim) {
    sim.setLocationServicesEnabled(false);
}
void servicesOn(DeviceSimulator& sim) {
    sim.setLocationServicesEnabled(true);
}
void whenInUse(DeviceSimulator& sim) {
    sim.setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
}
void always(DeviceSimulator& sim) {
    sim.setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
}
}  // namespace

TEST_F(AuthorizationTest, SettingADelegateReportsTheStatusOnceOnALaterTurn) {
    startWorld(TrackBuilder(home).stay(60).build(),
               {.authorization = AuthorizationStatus::NotDetermined});
    LocationManager manager;
    LocationManager withoutDelegate;
    LocationManager clearedBeforeDelivery;
    RecordingDelegate delegate;
    RecordingDelegate other;
    manager.setDelegate(&delegate);
    clearedBeforeDelivery.setDelegate(&other);
    clearedBeforeDelivery.clearDelegate();
    EXPECT_TRUE(delegate.calls.empty());  // never inside setDelegate
    loop.runUntilIdle();
    ASSERT_EQ(delegate.count("authorization"), 1u);
    EXPECT_EQ(delegate.calls[0].status, AuthorizationStatus::NotDetermined);
    EXPECT_TRUE(other.calls.empty());

    // Every change reaches every manager with a delegate.
    withoutDelegate.setDelegate(nullptr);
    clearedBeforeDelivery.setDelegate(&other);
    sim.setAuthorizationStatus(AuthorizationStatus::Denied);
    sim.setAuthorizationStatus(AuthorizationStatus::Denied);  // no change, no callback
    loop.runUntilIdle();
    ASSERT_EQ(delegate.count("authorization"), 2u);
    EXPECT_EQ(delegate.calls[1].status, AuthorizationStatus::Denied);
    // Its own assignment's report runs after the change and already tells it "denied": the
    // change's report then has nothing new for it.
    ASSERT_EQ(other.count("authorization"), 1u);
    EXPECT_EQ(other.calls[0].status, AuthorizationStatus::Denied);
    EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::Denied);

    // A value outside the known ones is carried as it is.
    sim.setAuthorizationStatus(static_cast<AuthorizationStatus>(7));
    loop.runUntilIdle();
    EXPECT_EQ(static_cast<int>(delegate.calls.back().status), 7);
}

TEST_F(AuthorizationTest, ARequestPromptsOnlyWhileUndeterminedAndTheScriptAnswers) {
    sim.settings().locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
    sim.settings().promptDelay = 3.0;
    startWorld(TrackBuilder(home).stay(60).build(),
               {.authorization = AuthorizationStatus::NotDetermined});
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    loop.runUntilIdle();
    std::vector<std::string> notifications;
    NotificationCenter::defaultCenter().addObserver(
        kWillResignActiveNotification,
        [&](const Notification& n) { notifications.push_back(n.name); });
    NotificationCenter::defaultCenter().addObserver(
        kDidBecomeActiveNotification,
        [&](const Notification& n) { notifications.push_back(n.name); });

    manager.requestAlwaysAuthorization();
    manager.requestWhenInUseAuthorization();  // the prompt is already up
    EXPECT_TRUE(sim.locationPromptShowing());
    EXPECT_TRUE(notifications.empty());  // the alert comes on a later turn
    runFor(1);
    EXPECT_EQ(Application::shared().state(), ApplicationState::Inactive);
    EXPECT_EQ(delegate.count("authorization"), 1u);
    runFor(3);
    EXPECT_FALSE(sim.locationPromptShowing());
    EXPECT_EQ(Application::shared().state(), ApplicationState::Active);
    ASSERT_EQ(delegate.count("authorization"), 2u);
    EXPECT_EQ(delegate.calls[1].status, AuthorizationStatus::AuthorizedAlways);
    EXPECT_NEAR(since(delegate.calls[1].at), 3, 0.01);
    EXPECT_EQ(notifications, (std::vector<std::string>{kWillResignActiveNotification,
                                                       kDidBecomeActiveNotification}));

    // Once determined, a request prompts nothing and changes nothing.
    manager.requestWhenInUseAuthorization();
    runFor(10);
    EXPECT_EQ(sim.stats().app.locationPrompts, 1u);
    EXPECT_EQ(delegate.count("authorization"), 2u);
}

TEST_F(AuthorizationTest, AnUnansweredPromptStaysUpUntilAnswered) {
    startWorld(TrackBuilder(home).stay(600).build(),
               {.authorization = AuthorizationStatus::NotDetermined});
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    manager.requestWhenInUseAuthorization();
    runFor(300);
    EXPECT_TRUE(sim.locationPromptShowing());
    EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::NotDetermined);
    sim.answerLocationPrompt(AuthorizationStatus::AuthorizedWhenInUse);
    loop.runUntilIdle();
    EXPECT_EQ(delegate.calls.back().status, AuthorizationStatus::AuthorizedWhenInUse);
    EXPECT_EQ(Application::shared().state(), ApplicationState::Active);
}

// Location services switched off tell the app "denied", switched on its own status again: each
// delegate hears every change on a later turn, and the query answers what they hear. A status
// that stays the same either way is no change.
TEST_F(AuthorizationTest, SwitchingLocationServicesOffAndOnIsHeardAsAnAuthorisationChange) {
    using S = AuthorizationStatus;
    struct Case {
        S own;
        /// What the delegates hear after their first report: services off, then on again.
        std::vector<S> heard;
    };
    for (const Case& c : {Case{S::AuthorizedAlways, {S::Denied, S::AuthorizedAlways}},
                          Case{S::AuthorizedWhenInUse, {S::Denied, S::AuthorizedWhenInUse}},
                          Case{S::NotDetermined, {S::Denied, S::NotDetermined}},
                          Case{S::Restricted, {S::Denied, S::Restricted}}, Case{S::Denied, {}}}) {
        SCOPED_TRACE(toString(c.own));
        restart();
        startWorld(TrackBuilder(home).stay(60).build(), {.authorization = c.own});
        LocationManager first;
        LocationManager second;
        RecordingDelegate one;
        RecordingDelegate two;
        first.setDelegate(&one);
        second.setDelegate(&two);
        runFor(1);
        sim.setLocationServicesEnabled(false);
        sim.setLocationServicesEnabled(false);  // no change, no callback
        EXPECT_EQ(one.count("authorization"), 1u) << "never inside the switch";
        EXPECT_EQ(LocationManager::authorizationStatus(), S::Denied);
        EXPECT_EQ(sim.authorizationStatus(), S::Denied);
        EXPECT_EQ(sim.settings().authorization, c.own) << "the app's own status is kept";
        runFor(10);
        sim.setLocationServicesEnabled(true);
        EXPECT_EQ(LocationManager::authorizationStatus(), c.own);
        runFor(1);
        for (const RecordingDelegate* d : {&one, &two}) {
            const auto reports = d->of("authorization");
            ASSERT_EQ(reports.size(), 1 + c.heard.size());
            EXPECT_EQ(reports[0].status, c.own);
            for (std::size_t i = 0; i < c.heard.size(); ++i) {
                EXPECT_EQ(reports[1 + i].status, c.heard[i]);
                EXPECT_DOUBLE_EQ(since(reports[1 + i].at), i == 0 ? 1.0 : 11.0);
            }
        }
    }
}

// While location services are off the app is told "denied" in every way: the report a new
// delegate hears, no prompt for a request, and a status the user changes meanwhile is heard only
// once they are back on; an undecided app then asks again and the prompt answers it.
TEST_F(AuthorizationTest, WhileLocationServicesAreOffTheAppIsToldDeniedUntilTheyComeBack) {
    sim.settings().locationPromptAnswer = AuthorizationStatus::AuthorizedAlways;
    sim.settings().locationServicesEnabled = false;
    startWorld(TrackBuilder(home).stay(120).build(),
               {.authorization = AuthorizationStatus::NotDetermined});
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    manager.requestAlwaysAuthorization();
    runFor(10);
    EXPECT_FALSE(sim.locationPromptShowing());
    EXPECT_EQ(sim.stats().app.locationPrompts, 0u);
    ASSERT_EQ(delegate.count("authorization"), 1u);
    EXPECT_EQ(delegate.calls[0].status, AuthorizationStatus::Denied);

    sim.setLocationServicesEnabled(true);
    runFor(1);
    ASSERT_EQ(delegate.count("authorization"), 2u);
    EXPECT_EQ(delegate.calls.back().status, AuthorizationStatus::NotDetermined);
    manager.requestAlwaysAuthorization();
    runFor(5);
    EXPECT_EQ(sim.stats().app.locationPrompts, 1u);
    ASSERT_EQ(delegate.count("authorization"), 3u);
    EXPECT_EQ(delegate.calls.back().status, AuthorizationStatus::AuthorizedAlways);

    // Off again, and the user narrows the app's status in the settings meanwhile.
    sim.setLocationServicesEnabled(false);
    runFor(1);
    sim.setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
    runFor(1);
    ASSERT_EQ(delegate.count("authorization"), 4u);
    EXPECT_EQ(delegate.calls.back().status, AuthorizationStatus::Denied);
    EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::Denied);
    sim.setLocationServicesEnabled(true);
    runFor(1);
    ASSERT_EQ(delegate.count("authorization"), 5u);
    EXPECT_EQ(delegate.calls.back().status, AuthorizationStatus::AuthorizedWhenInUse);
}

// A suspended app hears nothing of the changes until its next wake (here a background fetch whose
// handler completes at once), and then only the status as it stands, before anything else of the
// wake runs: nothing when that is the one it heard last, so that a denial that came and went
// while it slept is never heard.
TEST_P(ChangesWhileSuspendedTest, AtItsWakeTheAppHearsOnlyTheStatusAsItStandsThen) {
    sim.settings().backgroundFetchTimes = {120};
    startWorld(TrackBuilder(home).stay(300).build());
    auto& app = Application::shared();
    app.setMinimumBackgroundFetchInterval(kBackgroundFetchIntervalMinimum);
    LocationManager manager;
    RecordingDelegate delegate;
    std::vector<std::size_t> reportsAtFetch;
    app.setBackgroundFetchHandler([&](const BackgroundFetchCompletion& done) {
        reportsAtFetch.push_back(delegate.count("authorization"));
        done(BackgroundFetchResult::NoData);
    });
    manager.setDelegate(&delegate);
    runFor(1);
    app.transitionTo(ApplicationState::Background);
    runFor(1);
    ASSERT_TRUE(app.isSuspended());
    double at = 10;
    for (const auto& change : GetParam().changes) {
        runUntil(at);
        change(sim);
        at += 10;
    }
    runUntil(119);
    EXPECT_EQ(delegate.count("authorization"), 1u) << "nothing while suspended";

    runUntil(200);
    const auto& heard = GetParam().heard;
    EXPECT_EQ(reportsAtFetch, std::vector<std::size_t>{1 + heard.size()});
    const auto reports = delegate.of("authorization");
    ASSERT_EQ(reports.size(), 1 + heard.size());
    EXPECT_EQ(reports[0].status, AuthorizationStatus::AuthorizedAlways);
    for (std::size_t i = 0; i < heard.size(); ++i) {
        EXPECT_EQ(reports[1 + i].status, heard[i]);
        EXPECT_DOUBLE_EQ(since(reports[1 + i].at), 120.0);
    }
    EXPECT_TRUE(app.isSuspended());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, ChangesWhileSuspendedTest,
    ::testing::Values(WhileSuspended{"ServicesOffAndOn", {servicesOff, servicesOn}, {}},
                      WhileSuspended{"ServicesOff", {servicesOff}, {AuthorizationStatus::Denied}},
                      WhileSuspended{"ServicesOffStatusNarrowedAndOn",
                                     {servicesOff, whenInUse, servicesOn},
                                     {AuthorizationStatus::AuthorizedWhenInUse}},
                      WhileSuspended{"StatusNarrowedAndWidenedAgain", {whenInUse, always}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A change made while the app runs in the background is heard before it can be suspended again,
// also when the app's own work that runs first ends what kept it running.
TEST_F(AuthorizationTest, AChangeMadeWhileTheAppRunsIsHeardBeforeItIsSuspended) {
    startWorld(TrackBuilder(home).stay(300).build());
    LocationManager manager;
    RecordingDelegate delegate;
    manager.setDelegate(&delegate);
    manager.setAllowsBackgroundLocationUpdates(true);
    manager.startUpdatingLocation();
    auto& app = Application::shared();
    app.transitionTo(ApplicationState::Background);
    runFor(10);
    ASSERT_FALSE(app.isSuspended()) << "its updates keep it running";

    loop.post([&] { manager.stopUpdatingLocation(); });
    sim.setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
    runFor(1);
    const auto reports = delegate.of("authorization");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].status, AuthorizationStatus::AuthorizedWhenInUse);
    EXPECT_DOUBLE_EQ(since(reports[1].at), 10.0);
    EXPECT_TRUE(app.isSuspended()) << "nothing keeps it running once it heard the change";
}
