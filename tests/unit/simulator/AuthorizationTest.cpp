#include "SimulatorTestSupport.h"

using namespace quorvel::platform;
using quorvel::test::RecordingDelegate;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {
class AuthorizationTest : public SimulatorTest {};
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
    EXPECT_EQ(other.count("authorization"), 2u);  // its own assignment, then the change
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
