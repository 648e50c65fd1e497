/*
 * Checks what resetProcessState forgets at each depth. A ProcessSlot builds its instance on first
 * use; a reset hands that instance to a retire callback with the depth, then empties the slot
 * without deleting the instance, so the next use builds anew. A reset at Objects depth drops the
 * main loop's pending tasks and timers and cuts replies to earlier HTTP requests off from their
 * completions, while the clock, files and console carry on. Only Everything clears the console and
 * leaves the clock no longer virtual. HeldTransport lets a test answer requests after a reset.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::defaultStartTime;
using quorvel::test::PlatformTest;

namespace {

class ProcessStateTest : public PlatformTest {};

struct Service {
    int builds = 0;
};

/// A transport that keeps every request's completion for the test to answer later.
class HeldTransport : public HttpTransport {
public:
    // Keeps the completion instead of answering, so the test decides when each reply arrives,
    // including after a reset.
    void send(TransportRequest, std::function<void(TransportReply)> done) override {
        held.push_back(std::move(done));
    }
    // Counts every kept completion, including those already called, since nothing removes them
    // from held.
    std::size_t inFlightCount() const override { return held.size(); }
    std::vector<std::function<void(TransportReply)>> held;
};

TEST_F(ProcessStateTest, ASlotBuildsOnceAndAResetRetiresItsInstanceWithoutDeletingIt) {
    // Static because the slot stands for process-wide state, which resetProcessState reaches
    // without being given the slot.
    static ProcessSlot<Service> slot;
    std::vector<ResetDepth> released;
    auto get = [&] {
        return slot.get([] { return new Service; },
                        [&](Service& retired, ResetDepth depth) {
                            ++retired.builds;  // still live memory
                            released.push_back(depth);
                        });
    };
    Service* first = get();
    EXPECT_EQ(get(), first) << "built once";

    // The slot is emptied and the retire callback runs once, with the depth of this reset.
    resetProcessState(ResetDepth::Objects);
    EXPECT_EQ(slot.peek(), nullptr);
    EXPECT_EQ(released, std::vector<ResetDepth>{ResetDepth::Objects});
    // builds here counts retire calls: 1 shows the callback ran on first and that first was not
    // freed.
    EXPECT_EQ(first->builds, 1) << "the retired instance stays reachable";
    Service* second = get();
    EXPECT_NE(second, nullptr);
    EXPECT_NE(second, first) << "the next use after a reset builds anew";

    // ChildStart retires second; Everything then finds the slot empty, so the callback count stays
    // at 2.
    resetProcessState(ResetDepth::ChildStart);
    EXPECT_EQ(released, (std::vector<ResetDepth>{ResetDepth::Objects, ResetDepth::ChildStart}));
    resetProcessState(ResetDepth::Everything);
    EXPECT_EQ(released.size(), 2u) << "each instance is retired once";
}

TEST_F(ProcessStateTest, NothingOfAForgottenLaunchRunsAndOnlyAFullResetForgetsTheSettings) {
    int ran = 0;
    auto& loop = MainLoop::main();
    loop.post([&] { ++ran; });
    loop.postAfter(
        std::chrono::seconds(5), [&] { ++ran; }, TaskDomain::System);
    auto timer = loop.scheduleTimer(std::chrono::seconds(1), true, [&](Timer&) { ++ran; });
    // The clock now reads start + 1 minute, and runFor below adds another, so the new launch must
    // read start + 2 minutes.
    Clock::advanceBy(std::chrono::minutes(1));
    Console::log("from the forgotten launch");

    resetProcessState(ResetDepth::Objects);
    // A full minute covers the 5-second delayed task and the repeating 1-second timer, so any task
    // that survived the reset would have run.
    loop.runFor(std::chrono::minutes(1));
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(loop.pendingCount(), 0u);
    // A new launch over the same device: time, files and the console go on.
    EXPECT_EQ(Clock::now(), defaultStartTime() + std::chrono::minutes(2));
    EXPECT_EQ(Files::documentsPath("x"), documents() + "/x");
    // The one line logged before the reset is still captured.
    EXPECT_EQ(Console::captured().size(), 1u);

    resetProcessState(ResetDepth::Everything);
    EXPECT_TRUE(Console::captured().empty());
    EXPECT_FALSE(Clock::isVirtual());
}

TEST_F(ProcessStateTest, AReplyToARequestOfAForgottenLaunchReachesNoCompletion) {
    auto transport = std::make_shared<HeldTransport>();
    auto& session = HttpSession::shared();
    session.setTransport(transport);
    int completions = 0;
    HttpRequest request;
    request.url = "https://127.0.0.1:1/p";
    session.request(request, [&](const HttpResponse&) { ++completions; });
    session.request(request, [&](const HttpResponse&) { ++completions; });
    ASSERT_EQ(transport->held.size(), 2u);
    // Answered before the reset, the first reply reaches its completion once the main loop runs.
    transport->held[0](TransportReply{200, "HTTP/1.1 200 OK", {}, "{}", ""});
    MainLoop::main().runUntilIdle();
    EXPECT_EQ(completions, 1);

    resetProcessState(ResetDepth::Objects);
    // Answered after the reset, the second reply must reach no completion, and the session must
    // keep no pending request.
    transport->held[1](TransportReply{200, "HTTP/1.1 200 OK", {}, "{}", ""});
    MainLoop::main().runUntilIdle();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(session.pendingCount(), 0u);
}

}  // namespace
