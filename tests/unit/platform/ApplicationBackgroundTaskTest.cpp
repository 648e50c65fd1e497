/*
 * Checks that a task begun in the background stops moving toward expiry once the app returns
 * through inactive to active: after 10 s in the background and five minutes active, its 30 s
 * allowance never runs out and only the 10 background seconds are counted.
 */
#include <gtest/gtest.h>

#include "platform/app/Application.h"
#include "platform/mainloop/MainLoop.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::PlatformTest;

namespace {
class ApplicationBackgroundTaskTest : public PlatformTest {};
}  // namespace

TEST_F(ApplicationBackgroundTaskTest, ATaskStopsExpiringOnceTheAppComesBackThroughInactive) {
    auto& app = Application::shared();
    app.setBackgroundTaskAllowance(std::chrono::seconds(30));
    bool expired = false;
    app.transitionTo(ApplicationState::Background);
    auto task = app.beginBackgroundTask("work", [&] { expired = true; });
    MainLoop::main().runFor(std::chrono::seconds(10));
    app.transitionTo(ApplicationState::Inactive);  // will-enter-foreground
    app.transitionTo(ApplicationState::Active);
    MainLoop::main().runFor(std::chrono::minutes(5));
    EXPECT_FALSE(expired);
    EXPECT_TRUE(app.backgroundTaskViolations().empty());
    EXPECT_NEAR(app.backgroundTaskSeconds(), 10.0, 1e-6);
    app.endBackgroundTask(task);
}
