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
