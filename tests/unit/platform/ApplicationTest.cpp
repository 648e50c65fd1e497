/*
 * Tests Application's lifecycle notifications and its background tasks driven by the main loop.
 * The fixture records each lifecycle notification name together with the state read inside the
 * observer, so tests check both the order of posts and when the state changes relative to them. In
 * these tests tasks expire only while the app is in the background, once the allowance has passed;
 * a task still open after its handler runs is recorded as a violation, while one its handler ends
 * is not.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "platform/mainloop/MainLoop.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::PlatformTest;

namespace {

class ApplicationTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        for (const char* name : {kWillResignActiveNotification, kDidEnterBackgroundNotification,
                                 kWillEnterForegroundNotification, kDidBecomeActiveNotification,
                                 kWillTerminateNotification}) {
            // Captures this, so each post appends to the vectors of the test that is running.
            NotificationCenter::defaultCenter().addObserver(name, [this](const Notification& n) {
                seen_.push_back(n.name);
                states_.push_back(Application::shared().state());
            });
        }
    }
    std::vector<std::string> seen_;
    std::vector<ApplicationState> states_;
};

}  // namespace

TEST_F(ApplicationTest, LifecycleNotificationsArriveInTheOsOrder) {
    auto& app = Application::shared();
    ASSERT_EQ(app.state(), ApplicationState::Active);
    struct Step {
        ApplicationState target;
        std::vector<std::string> posted;
        std::vector<ApplicationState> statesSeen;  // the state observers read during each post
    };
    // Going straight from Active to Background passes through Inactive: two posts, with the state
    // already Inactive during the first and Background during the second.
    const std::vector<Step> steps = {
        {ApplicationState::Background,
         {kWillResignActiveNotification, kDidEnterBackgroundNotification},
         {ApplicationState::Inactive, ApplicationState::Background}},
        {ApplicationState::Active,
         {kWillEnterForegroundNotification, kDidBecomeActiveNotification},
         {ApplicationState::Inactive, ApplicationState::Active}},
        {ApplicationState::Active, {}, {}},  // no transition, no notification
        {ApplicationState::Inactive, {kWillResignActiveNotification}, {ApplicationState::Inactive}},
        {ApplicationState::Background,
         {kDidEnterBackgroundNotification},
         {ApplicationState::Background}},
        {ApplicationState::Inactive,
         {kWillEnterForegroundNotification},
         {ApplicationState::Inactive}},
        {ApplicationState::Active, {kDidBecomeActiveNotification}, {ApplicationState::Active}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        seen_.clear();
        states_.clear();
        app.transitionTo(steps[i].target);
        EXPECT_EQ(seen_, steps[i].posted);
        EXPECT_EQ(states_, steps[i].statesSeen);
        EXPECT_EQ(app.state(), steps[i].target);
    }
    seen_.clear();
    app.terminate();
    EXPECT_EQ(seen_, std::vector<std::string>{kWillTerminateNotification});
}

TEST_F(ApplicationTest, ExpiredTaskLeftOpenIsAViolationOneEndedByItsHandlerIsNot) {
    auto& app = Application::shared();
    auto& loop = MainLoop::main();
    app.setBackgroundTaskAllowance(std::chrono::seconds(30));
    BackgroundTaskId wellBehaved = kInvalidBackgroundTask;
    int wellBehavedExpired = 0;
    int leftOpenExpired = 0;
    // The handler ends its own task through wellBehaved, captured by reference, which is why the
    // variable exists before this call assigns it.
    wellBehaved = app.beginBackgroundTask("QV-Good", [&] {
        ++wellBehavedExpired;
        app.endBackgroundTask(wellBehaved);
    });
    BackgroundTaskId leftOpen = app.beginBackgroundTask("QV-Leaky", [&] { ++leftOpenExpired; });
    ASSERT_NE(wellBehaved, kInvalidBackgroundTask);
    ASSERT_NE(leftOpen, kInvalidBackgroundTask);
    ASSERT_NE(wellBehaved, leftOpen);

    // In the foreground the tasks do not expire.
    loop.runFor(std::chrono::minutes(5));
    EXPECT_EQ(leftOpenExpired, 0);
    EXPECT_EQ(app.openBackgroundTaskCount(), 2u);

    TimePoint enteredBackground = Clock::now();
    app.transitionTo(ApplicationState::Background);
    // Entering the background starts the full allowance.
    EXPECT_DOUBLE_EQ(app.backgroundTimeRemaining(), 30.0);
    loop.runFor(std::chrono::seconds(29));
    EXPECT_EQ(leftOpenExpired, 0);
    // At 31 s both handlers have run, at the 30 s mark.
    loop.runFor(std::chrono::seconds(2));
    EXPECT_EQ(wellBehavedExpired, 1);
    EXPECT_EQ(leftOpenExpired, 1);
    ASSERT_EQ(app.backgroundTaskViolations().size(), 1u);
    EXPECT_EQ(app.backgroundTaskViolations()[0].name, "QV-Leaky");
    EXPECT_EQ(app.backgroundTaskViolations()[0].id, leftOpen);
    // Expiry is stamped at the moment of entry plus the allowance, not at the loop time when it
    // was noticed.
    EXPECT_EQ(app.backgroundTaskViolations()[0].expiredAt,
              enteredBackground + std::chrono::seconds(30));
    // The leaky task is closed as well once it expires, so no task stays open.
    EXPECT_EQ(app.openBackgroundTaskCount(), 0u);
}

TEST_F(ApplicationTest, ReturningToTheForegroundThroughInactiveCancelsExpiry) {
    auto& app = Application::shared();
    auto& loop = MainLoop::main();
    int expired = 0;
    BackgroundTaskId id = app.beginBackgroundTask("QV-Upload", [&] { ++expired; });
    app.transitionTo(ApplicationState::Background);
    loop.runFor(std::chrono::seconds(10));
    // Inactive then Active is the foreground path that cancels the pending expiry.
    app.transitionTo(ApplicationState::Inactive);
    app.transitionTo(ApplicationState::Active);
    loop.runFor(std::chrono::minutes(10));
    EXPECT_EQ(expired, 0);
    EXPECT_TRUE(app.backgroundTaskViolations().empty());
    EXPECT_EQ(app.openBackgroundTaskCount(), 1u);
    // Only the 10 s spent in the background count, not the ten minutes that follow.
    EXPECT_DOUBLE_EQ(app.backgroundTaskSeconds(), 10.0);
    app.endBackgroundTask(id);
}

TEST_F(ApplicationTest, RefusedTaskGivesTheInvalidIdAndEndingItIsHarmless) {
    auto& app = Application::shared();
    // A task may be begun without a handler.
    BackgroundTaskId open = app.beginBackgroundTask("QV-Open", nullptr);
    app.setRefusesBackgroundTasks(true);
    BackgroundTaskId refused = app.beginBackgroundTask("QV-Refused", [] {});
    EXPECT_EQ(refused, kInvalidBackgroundTask);
    // Ending the invalid id, or an id never handed out, leaves the open task list unchanged.
    app.endBackgroundTask(refused);
    app.endBackgroundTask(987654);  // an id never handed out
    EXPECT_EQ(app.openBackgroundTaskNames(), std::vector<std::string>{"QV-Open"});
    app.transitionTo(ApplicationState::Background);
    MainLoop::main().runFor(std::chrono::minutes(1));
    // The open task had no handler and stayed open past its allowance.
    EXPECT_EQ(app.backgroundTaskViolations().size(), 1u);
    app.endBackgroundTask(open);
}
