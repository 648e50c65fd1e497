#include <gtest/gtest.h>

#include "base/ManagerBackgroundTime.h"
#include "platform/app/Application.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::Application;
using platform::ApplicationState;

namespace {

class BackgroundTaskTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
    static double counter(const std::string& name) {
        return PersistentManager::shared().readDouble(name);
    }
    static std::size_t behaviourLinesEndingWith(const std::string& text) {
        std::size_t n = 0;
        for (const auto& line : platform::Console::captured()) {
            n += line.rfind("[QV-Behaviour]", 0) == 0 && line.size() >= text.size() &&
                 line.compare(line.size() - text.size(), text.size(), text) == 0;
        }
        return n;
    }
};

}  // namespace

TEST_F(BackgroundTaskTest, StartAndStopBalanceTheCounterOfTheirName) {
    auto& app = Application::shared();
    auto first = ManagerBackgroundTime::start("QV-FlowManager1");
    auto second = ManagerBackgroundTime::start("QV-FlowManager1");
    EXPECT_NE(first, platform::kInvalidBackgroundTask);
    EXPECT_EQ(app.openBackgroundTaskCount(), 2u);
    EXPECT_EQ(counter("QV-FlowManager1"), 2.0);
    ManagerBackgroundTime::stop(first, "QV-FlowManager1");
    ManagerBackgroundTime::stop(second, "QV-FlowManager1");
    EXPECT_EQ(app.openBackgroundTaskCount(), 0u);
    EXPECT_EQ(counter("QV-FlowManager1"), 0.0);
    EXPECT_EQ(behaviourLinesEndingWith("] ManagerBackgroundTime - starting for QV-FlowManager1"),
              2u);
    EXPECT_EQ(behaviourLinesEndingWith("] ManagerBackgroundTime - ending for QV-FlowManager1"), 2u);

    // An end without an identifier ends nothing and counts under "taskWithoutId".
    auto open = ManagerBackgroundTime::start("QV-FlowManager2");
    ManagerBackgroundTime::stop(std::nullopt, "QV-FlowManager2");
    EXPECT_EQ(app.openBackgroundTaskCount(), 1u);
    EXPECT_EQ(counter("QV-FlowManager2"), 1.0);
    EXPECT_EQ(counter("taskWithoutId"), -1.0);
    ManagerBackgroundTime::stop(open, "QV-FlowManager2");

    // A refused task: the invalid identifier comes back and is handed back harmlessly.
    app.setRefusesBackgroundTasks(true);
    auto refused = ManagerBackgroundTime::start("QV-Velar");
    EXPECT_EQ(refused, platform::kInvalidBackgroundTask);
    ManagerBackgroundTime::stop(refused, "QV-Velar");
    EXPECT_EQ(counter("QV-Velar"), 0.0);
}

TEST_F(BackgroundTaskTest, AnExpiredTaskIsEndedByItsOwnHandler) {
    auto& app = Application::shared();
    auto& loop = platform::MainLoop::main();
    app.setBackgroundTaskAllowance(std::chrono::seconds(30));
    auto lingering = ManagerBackgroundTime::start("keyTimeIdentifierLocationUploader");
    auto finished = ManagerBackgroundTime::start("QV-Dalmo");
    app.transitionTo(ApplicationState::Background);
    loop.runFor(std::chrono::seconds(5));
    ManagerBackgroundTime::stop(finished, "QV-Dalmo");
    loop.runFor(std::chrono::minutes(1));

    EXPECT_EQ(app.openBackgroundTaskCount(), 0u);
    EXPECT_TRUE(app.backgroundTaskViolations().empty());
    EXPECT_EQ(behaviourLinesEndingWith("] ManagerBackground - force stopped background time"), 1u);
    // The expiry resets every counter.
    EXPECT_EQ(counter("keyTimeIdentifierLocationUploader"), 0.0);
    EXPECT_EQ(counter("QV-Dalmo"), 0.0);
    // The owner's later stop of the expired identifier is harmless.
    ManagerBackgroundTime::stop(lingering, "keyTimeIdentifierLocationUploader");
    EXPECT_TRUE(app.backgroundTaskViolations().empty());
}
