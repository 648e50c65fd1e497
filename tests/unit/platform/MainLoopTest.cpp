#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Exceptions.h"
#include "platform/runtime/ProcessState.h"
#include "support/LoopbackPeer.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"
#include "support/ThreadTimes.h"

using namespace quorvel::platform;
using quorvel::test::PlatformTest;

namespace {
class MainLoopTest : public PlatformTest {};

/// A server on 127.0.0.1 that holds its reply to each request until the test lets it go (or
/// `longest` has passed), then answers {"held":true}.
class HoldingPeer {
public:
    explicit HoldingPeer(std::chrono::milliseconds longest)
        : listener_("127.0.0.1", [this, longest](int fd) {
              if (quorvel::test::readRequest(fd, [this] { return listener_.stopping(); }).empty()) {
                  return;
              }
              const auto end = std::chrono::steady_clock::now() + longest;
              while (!released_ && !listener_.stopping() &&
                     std::chrono::steady_clock::now() < end) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              const std::string body = R"({"held":true})";
              quorvel::test::sendAll(
                  fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body);
          }) {
        quorvel::test::useLoopbackHttp();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
    void release() { released_ = true; }

    /// Sends a GET to the peer; `answers` counts the completions and keeps the last response.
    struct Answers {
        int count = 0;
        HttpResponse last;
        TimePoint at{};  // loop time of the last completion
    };
    std::shared_ptr<Answers> send() const {
        auto answers = std::make_shared<Answers>();
        HttpRequest request;
        request.url = url();
        HttpSession::shared().request(std::move(request), [answers](const HttpResponse& r) {
            ++answers->count;
            answers->last = r;
            answers->at = Clock::now();
        });
        return answers;
    }

private:
    std::atomic<bool> released_{false};
    quorvel::test::LoopbackListener listener_;
};

/// The wall time `run` takes, less the time the calling thread waited for a core meanwhile: how
/// long the loop held its caller, whatever else the machine runs.
double heldSeconds(const std::function<void()>& run) {
    const double queued = quorvel::test::runQueueSeconds();
    const auto start = std::chrono::steady_clock::now();
    run();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return wall - (quorvel::test::runQueueSeconds() - queued);
}
}  // namespace

TEST_F(MainLoopTest, TimersFireInDueOrderAndEqualDueTimesKeepPostOrder) {
    auto& loop = MainLoop::main();
    std::vector<std::string> order;
    TimePoint start = Clock::now();
    loop.postAfter(std::chrono::seconds(30), [&] { order.push_back("c30"); });
    loop.postAfter(std::chrono::seconds(10), [&] { order.push_back("a10"); });
    loop.postAfter(std::chrono::seconds(10), [&] { order.push_back("b10"); });
    auto timer = loop.scheduleTimer(std::chrono::seconds(20), false,
                                    [&](Timer&) { order.push_back("t20"); });
    loop.post([&] { order.push_back("now1"); });
    loop.post([&] { order.push_back("now2"); });
    loop.runFor(std::chrono::minutes(1));
    EXPECT_EQ(order, (std::vector<std::string>{"now1", "now2", "a10", "b10", "t20", "c30"}));
    EXPECT_EQ(Clock::now(), start + std::chrono::minutes(1));
    EXPECT_FALSE(timer->isValid());
}

TEST_F(MainLoopTest, PostedTaskNeverRunsInsideThePostingCall) {
    auto& loop = MainLoop::main();
    bool ran = false;
    loop.post([&] {
        loop.post([&] { ran = true; });
        EXPECT_FALSE(ran);
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(loop.runUntilIdle(), 2u);
    EXPECT_TRUE(ran);
}

TEST_F(MainLoopTest, ADayOfVirtualTimeRunsWithoutWaiting) {
    auto& loop = MainLoop::main();
    int fired = 0;
    auto timer = loop.scheduleTimer(std::chrono::seconds(1), true, [&](Timer&) { ++fired; });
    auto wallStart = std::chrono::steady_clock::now();
    loop.runFor(std::chrono::hours(24));
    auto wall = std::chrono::steady_clock::now() - wallStart;
    EXPECT_EQ(fired, 86400);
    timer->invalidate();
    loop.runFor(std::chrono::seconds(5));
    EXPECT_EQ(fired, 86400);
    // Not a timing assertion: a sanity bound that catches real sleeping (a day would be 86400 s).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(wall).count(), 60);
}

TEST_F(MainLoopTest, InvalidatedTimerNeverFires) {
    auto& loop = MainLoop::main();
    bool fired = false;
    auto timer = loop.scheduleTimer(std::chrono::seconds(15), false, [&](Timer&) { fired = true; });
    loop.runFor(std::chrono::seconds(14));
    timer->invalidate();
    loop.runFor(std::chrono::seconds(10));
    EXPECT_FALSE(fired);
}

TEST_F(MainLoopTest, SuspendedAppTasksWaitWhileSystemTasksRunAndMissedRepeatsCoalesce) {
    auto& loop = MainLoop::main();
    bool suspended = true;
    loop.setSuspensionPredicate([&] { return suspended; });
    int appFired = 0;
    int systemRuns = 0;
    auto timer = loop.scheduleTimer(std::chrono::seconds(10), true, [&](Timer&) { ++appFired; });
    loop.postAfter(
        std::chrono::seconds(35),
        [&] {
            ++systemRuns;
            suspended = false;
        },
        TaskDomain::System);
    loop.runFor(std::chrono::seconds(36));
    EXPECT_EQ(systemRuns, 1);
    EXPECT_EQ(appFired, 1);  // three missed firings coalesce into one on resume
    loop.runFor(std::chrono::seconds(10));
    EXPECT_EQ(appFired, 2);
    timer->invalidate();
    loop.setSuspensionPredicate(nullptr);
}

TEST_F(MainLoopTest, RunUntilPredicateStopsEarly) {
    auto& loop = MainLoop::main();
    int count = 0;
    auto timer = loop.scheduleTimer(std::chrono::seconds(1), true, [&](Timer&) { ++count; });
    EXPECT_TRUE(loop.runUntil([&] { return count == 5; }, std::chrono::minutes(1)));
    EXPECT_EQ(count, 5);
    EXPECT_FALSE(loop.runUntil([&] { return count < 0; }, std::chrono::seconds(3)));
    timer->invalidate();
}

TEST_F(MainLoopTest, InvalidatedTimersNeitherMoveVirtualTimeNorCountAsPending) {
    auto& loop = MainLoop::main();
    TimePoint start = Clock::now();
    auto oneShot = loop.scheduleTimer(std::chrono::hours(1), false, [](Timer&) {});
    auto repeating = loop.scheduleTimer(std::chrono::hours(2), true, [](Timer&) {});
    bool ran = false;
    loop.post([&] { ran = true; });
    oneShot->invalidate();
    repeating->invalidate();
    EXPECT_EQ(loop.nextDueTime(), start);
    loop.run();  // returns once nothing is left that could run
    EXPECT_TRUE(ran);
    EXPECT_EQ(Clock::now(), start);
    EXPECT_EQ(loop.nextDueTime(), std::nullopt);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(MainLoopTest, OnTheRealClockRunForRunUntilAndRunReturnAtTheirLimitWithAnExchangeInFlight) {
    Clock::useReal();
    auto& loop = MainLoop::main();
    HoldingPeer peer(std::chrono::seconds(10));
    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const Case cases[] = {
        {"runFor(100 ms)", [&] { loop.runFor(std::chrono::milliseconds(100)); }},
        {"runUntil(now + 100 ms)",
         [&] { loop.runUntil(Clock::now() + std::chrono::milliseconds(100)); }},
        {"runUntil(never, 100 ms)",
         [&] { loop.runUntil([] { return false; }, std::chrono::milliseconds(100)); }},
        // A host that runs the loop until it stops it, from a thread of its own.
        {"run() until stop() 100 ms later",
         [&] {
             std::thread stopper([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 loop.stop();
             });
             loop.run();
             stopper.join();
         }},
    };
    std::vector<std::shared_ptr<HoldingPeer::Answers>> sent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sent.push_back(peer.send());
        EXPECT_LT(heldSeconds(c.run), 0.3);
        EXPECT_EQ(sent.back()->count, 0) << "the peer still holds its reply";
    }
    // The exchanges went on meanwhile; each is answered on a later run, once.
    peer.release();
    ASSERT_TRUE(loop.runUntil(
        [&] {
            return std::all_of(sent.begin(), sent.end(),
                               [](const auto& a) { return a->count > 0; });
        },
        std::chrono::seconds(30)));
    loop.runFor(std::chrono::milliseconds(50));
    for (const auto& answers : sent) {
        EXPECT_EQ(answers->count, 1);
        EXPECT_EQ(answers->last.status, 200);
        EXPECT_EQ(answers->last.json, (nlohmann::json{{"held", true}}));
    }
}

TEST_F(MainLoopTest, OnTheRealClockRunForLeavesTasksDueAfterItsLimitToTheNextRun) {
    // Tasks that come due faster than they run (each busy longer than the time between them)
    // would keep a run that takes every task due by now going for good: a run ends at its limit,
    // and what came due after it waits for the next run.
    Clock::useReal();
    auto& loop = MainLoop::main();
    constexpr int kTasks = 12;
    constexpr auto kApart = std::chrono::milliseconds(20);
    std::vector<std::pair<int, int>> ran;  // (task, run)
    int run = 0;
    const auto posted = std::chrono::steady_clock::now();
    for (int i = 0; i < kTasks; ++i) {
        loop.postAfter(kApart * i, [&ran, &run, i] {
            ran.emplace_back(i, run);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        });
    }
    run = 1;
    const auto started = std::chrono::steady_clock::now();
    loop.runFor(std::chrono::milliseconds(50));
    for (const auto& [task, in] : ran) {
        // None came due after the first run's limit (however late a busy machine began it).
        EXPECT_LE(kApart * task, started - posted + std::chrono::milliseconds(50))
            << "task " << task << " ran in the first run";
    }
    EXPECT_LT(ran.size(), static_cast<std::size_t>(kTasks));
    for (run = 2; run < 200 && ran.size() < static_cast<std::size_t>(kTasks); ++run) {
        loop.runFor(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(ran.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i) {
        EXPECT_EQ(ran[static_cast<std::size_t>(i)].first, i) << "each task once, in order";
    }
}

namespace {
/// Runs `run` (a run() of the main loop) and says whether it returned on its own: when it has not
/// returned after a bound far past any wait of the test, another thread stops the loop.
bool returnsUnaided(const std::function<void()>& run) {
    std::mutex mutex;
    std::condition_variable returned;
    bool done = false;
    bool helped = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!returned.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
            helped = true;
            lock.unlock();
            MainLoop::main().stop();
        }
    });
    run();
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    returned.notify_all();
    watchdog.join();
    return !helped;
}
}  // namespace

TEST_F(MainLoopTest, OnTheRealClockAStopMadeWhileNoRunIsGoingEndsTheNextRunOnly) {
    Clock::useReal();
    auto& loop = MainLoop::main();
    HoldingPeer peer(std::chrono::milliseconds(200));
    struct Case {
        const char* name;
        std::function<void()> stop;
    };
    const Case cases[] = {
        // A host thread that stops the loop just before the main thread runs it.
        {"from another thread", [&] { std::thread([&] { loop.stop(); }).join(); }},
        {"by a task of runUntilIdle()",
         [&] {
             loop.post([&] { loop.stop(); });
             loop.runUntilIdle();
         }},
        {"by a task of runFor()",
         [&] {
             loop.post([&] { loop.stop(); });
             loop.runFor(std::chrono::milliseconds(10));
         }},
        {"by the host between runs", [&] { loop.stop(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.stop();
        // The slices the host runs meanwhile are not cut short...
        bool due = false;
        loop.postAfter(std::chrono::milliseconds(50), [&] { due = true; });
        loop.runFor(std::chrono::milliseconds(150));
        EXPECT_TRUE(due) << "runFor() ran its whole slice";
        const auto answers = peer.send();
        loop.runUntilIdle();
        EXPECT_EQ(answers->count, 1) << "runUntilIdle() waited for the exchange";
        // ...the next run() returns at once, before it runs anything...
        bool ran = false;
        loop.post([&] { ran = true; });
        EXPECT_TRUE(returnsUnaided([&] { loop.run(); }));
        EXPECT_FALSE(ran);
        // ...and the run after it goes on until it is stopped again.
        bool stopped = false;
        loop.postAfter(std::chrono::milliseconds(50), [&] {
            stopped = true;
            loop.stop();
        });
        EXPECT_TRUE(returnsUnaided([&] { loop.run(); }));
        EXPECT_TRUE(ran);
        EXPECT_TRUE(stopped);
        loop.discardAll();
    }
}

TEST_F(MainLoopTest, OnTheRealClockRunUntilIdleReturnsThoughWorkComesDueFasterThanItRuns) {
    // Work that comes due again before it has ended would keep a runUntilIdle() that takes all
    // that is due by now going for good: it runs what was due when it was called and what that
    // posts for now (and waits for the exchanges in flight); what came due later waits.
    Clock::useReal();
    auto& loop = MainLoop::main();
    HoldingPeer peer(std::chrono::milliseconds(300));
    int ran = 0;
    int followUps = 0;
    bool gaveUp = false;
    std::chrono::steady_clock::time_point deadline;
    // 2 ms of work that posts a task for now; says whether the work is to go on (it gives up
    // after a bound far past any wait of the test, so that a loop that never returns is seen).
    const std::function<bool()> work = [&] {
        ++ran;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        loop.post([&] { ++followUps; });
        gaveUp = std::chrono::steady_clock::now() > deadline;
        return !gaveUp;
    };
    std::function<void()> again;  // the task that posts itself
    struct Case {
        const char* name;
        std::function<void()> start;
    };
    const Case cases[] = {
        {"a 1 ms repeating timer doing 2 ms of work",
         [&] {
             loop.scheduleTimer(std::chrono::milliseconds(1), true, [&](Timer& timer) {
                 if (!work()) {
                     timer.invalidate();
                 }
             });
         }},
        {"a task that posts itself 1 ms later, then does 2 ms of work",
         [&] {
             again = [&] {
                 if (!gaveUp) {
                     loop.postAfter(std::chrono::milliseconds(1), again);
                 }
                 work();
             };
             loop.postAfter(std::chrono::milliseconds(1), again);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ran = 0;
        followUps = 0;
        gaveUp = false;
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        c.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the work is due
        const auto answers = peer.send();
        loop.runUntilIdle();
        EXPECT_FALSE(gaveUp) << "runUntilIdle() did not return until the work gave up";
        EXPECT_EQ(ran, 1) << "what was due when it was called ran, once";
        EXPECT_EQ(followUps, ran) << "what that posted for now ran too";
        EXPECT_EQ(answers->count, 1) << "the exchange in flight was waited for";
        // What came due meanwhile runs in the next slice.
        loop.runFor(std::chrono::milliseconds(20));
        EXPECT_GT(ran, 1);
        loop.discardAll();
    }
}

TEST_F(MainLoopTest, InVirtualTimeRunForWaitsForTheExchangeInFlightWithTimeStandingStill) {
    auto& loop = MainLoop::main();
    HoldingPeer peer(std::chrono::milliseconds(300));
    const TimePoint start = Clock::now();
    const auto answers = peer.send();
    std::optional<TimePoint> timerAt;
    loop.postAfter(std::chrono::milliseconds(50), [&] { timerAt = Clock::now(); });
    // Whatever real time the reply takes, the exchange is answered before the later task, at the
    // time it was sent, and the run ends at its limit.
    loop.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(answers->count, 1);
    EXPECT_EQ(answers->last.json, (nlohmann::json{{"held", true}}));
    EXPECT_EQ(answers->at, start);
    EXPECT_EQ(timerAt, start + std::chrono::milliseconds(50));
    EXPECT_EQ(Clock::now(), start + std::chrono::milliseconds(100));
}

namespace {
/// An I/O source that notes its name each time a turn asks it, then does `onTurn`.
class NamedSource : public IoSource {
public:
    NamedSource(std::string name, std::vector<std::string>& asked)
        : name_(std::move(name)), asked_(asked) {
        MainLoop::main().addIoSource(this);
    }
    ~NamedSource() override { MainLoop::main().removeIoSource(this); }
    NamedSource(const NamedSource&) = delete;
    NamedSource& operator=(const NamedSource&) = delete;

    bool hasPendingIo() const override { return false; }
    void waitForIo(Duration) override {}
    void processIo() override {
        asked_.push_back(name_);
        // (A copy: it may free this source.)
        if (const std::function<void()> work = onTurn) {
            work();
        }
    }
    std::function<void()> onTurn;

private:
    std::string name_;
    std::vector<std::string>& asked_;
};
}  // namespace

TEST_F(MainLoopTest, ASourceFreedDuringATurnIsNeverAskedAgainAndTheOthersAreAskedOnce) {
    auto& loop = MainLoop::main();
    struct Row {
        const char* name;
        /// Makes the sources "a", "b", "c" (in that order) and gives them their work.
        std::function<void(std::vector<std::string>& asked)> run;
        /// The names asked in two turns.
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"a source frees a later one",
         [&](std::vector<std::string>& asked) {
             auto a = std::make_unique<NamedSource>("a", asked);
             auto b = std::make_unique<NamedSource>("b", asked);
             auto c = std::make_unique<NamedSource>("c", asked);
             a->onTurn = [&b] { b.reset(); };
             loop.runUntilIdle();
             loop.runUntilIdle();
         },
         {"a", "c", "a", "c"}},
        {"a source frees an earlier one, and one frees itself",
         [&](std::vector<std::string>& asked) {
             auto a = std::make_unique<NamedSource>("a", asked);
             auto b = std::make_unique<NamedSource>("b", asked);
             auto c = std::make_unique<NamedSource>("c", asked);
             auto d = std::make_unique<NamedSource>("d", asked);
             b->onTurn = [&a] { a.reset(); };
             c->onTurn = [&c] { c.reset(); };
             loop.runUntilIdle();
             loop.runUntilIdle();
         },
         {"a", "b", "c", "d", "b", "d"}},
        {"a source frees a later one and makes another in its place in the same turn",
         [&](std::vector<std::string>& asked) {
             NamedSource a("a", asked);
             std::optional<NamedSource> b;
             b.emplace("b", asked);
             NamedSource c("c", asked);
             const IoSource* place = &*b;
             a.onTurn = [&] {
                 a.onTurn = nullptr;
                 b.reset();
                 b.emplace("new b", asked);
                 EXPECT_EQ(&*b, place);
             };
             // The new one is asked from the next turn on, after those there before it.
             loop.runUntilIdle();
             loop.runUntilIdle();
         },
         {"a", "c", "a", "c", "new b"}},
        {"a task that a source's run of the loop runs frees a later source",
         [&](std::vector<std::string>& asked) {
             auto a = std::make_unique<NamedSource>("a", asked);
             auto b = std::make_unique<NamedSource>("b", asked);
             auto c = std::make_unique<NamedSource>("c", asked);
             a->onTurn = [&] {
                 a->onTurn = nullptr;
                 loop.post([&b] { b.reset(); });
                 // A turn, the task, and a turn without "b"; then the outer turn goes on.
                 loop.runUntilIdle();
             };
             loop.runUntilIdle();
         },
         {"a", "a", "b", "c", "a", "c", "c"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> asked;
        row.run(asked);
        EXPECT_EQ(asked, row.expected);
    }
}

namespace {
// Counts what the loop tells a task-end observer.
class EndCounter : public TaskEndObserver {
public:
    void taskEnded() override { ended.push_back(MainLoop::main().insideTask()); }
    void taskAbandoned() override { ++abandoned; }
    void handingOff() override { handOffs.push_back(MainLoop::main().insideTask()); }
    std::vector<bool> ended;     // whether each call came inside a task
    std::vector<bool> handOffs;  // the same for each hand-off
    int abandoned = 0;
};
}  // namespace

TEST_F(MainLoopTest, ObserversHearTheEndOfEveryTaskAndEveryHandOff) {
    auto& loop = MainLoop::main();
    // Observers stay registered for the life of the loop; a reset forgets the registration, so
    // the process keeps the counter reachable.
    auto* counter = new EndCounter;
    keepRetired(counter);
    loop.addTaskEndObserver(counter);
    EXPECT_FALSE(loop.insideTask());
    bool inside = false;
    loop.post([&] { inside = loop.insideTask(); });
    auto timer = loop.scheduleTimer(std::chrono::seconds(1), false, [](Timer&) {});
    loop.runFor(std::chrono::seconds(2));
    EXPECT_TRUE(inside);
    EXPECT_EQ(counter->ended, (std::vector<bool>{false, false}));
    EXPECT_TRUE(counter->handOffs.empty());
    // A task that runs the loop counts once with what it runs; a hand-off is heard where it
    // happens, inside the task or outside any, before the call it precedes.
    counter->ended.clear();
    std::vector<std::string> order;
    loop.post([&] {
        loop.post([] {});
        loop.runUntilIdle();
        handOver(HandOff::PositionListener, [&] {
            order.push_back("call after " + std::to_string(counter->handOffs.size()));
        });
    });
    loop.runUntilIdle();
    EXPECT_EQ(counter->ended, (std::vector<bool>{false}));
    handOver(HandOff::Request, [] {});
    EXPECT_EQ(counter->handOffs, (std::vector<bool>{true, false}));
    EXPECT_EQ(order, (std::vector<std::string>{"call after 1"}));
    // An invalidated timer runs no task.
    counter->ended.clear();
    auto dead = loop.scheduleTimer(std::chrono::seconds(1), false, [](Timer&) {});
    dead->invalidate();
    loop.runFor(std::chrono::seconds(2));
    EXPECT_TRUE(counter->ended.empty());
}

TEST_F(MainLoopTest, ATaskEndedByAnUncaughtExceptionIsAbandonedBeforeTheHandlerRuns) {
    const std::string report = documents() + "/abandoned";
    const auto run = quorvel::test::runInChild([&] {
        auto* counter = new EndCounter;
        MainLoop::main().addTaskEndObserver(counter);
        setUncaughtExceptionHandler([counter, report](const ExceptionInfo&) {
            // The handler runs outside any task, after the abandon.
            Files::writeWhole(report, std::to_string(counter->abandoned) + " " +
                                          std::to_string(counter->ended.size()) + " " +
                                          (MainLoop::main().insideTask() ? "inside" : "outside"));
        });
        MainLoop::main().post([] { throw std::runtime_error("broken"); });
        MainLoop::main().runUntilIdle();
    });
    EXPECT_EQ(run.signal, SIGABRT);
    EXPECT_EQ(Files::readWhole(report), std::string("1 0 outside"));
}

TEST_F(MainLoopTest, TheKillWindowHookEndsTheProcessRightAfterTheNamedHandOff) {
    struct Case {
        const char* variable;
        bool killed;
        const char* callsMade;  // the calls that ran, each on file before the next hand-off
    };
    const char* all = "block;request;block;block;";
    const Case cases[] = {{"block:2", true, "block;request;block;"},
                          {"request:1", true, "block;request;"},
                          {"block:4", false, all},
                          {"receiver:1", false, all},  // no hand-off of that kind
                          {"block:0", false, all},
                          {"nonsense:1", false, all},
                          {"block", false, all}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const std::string calls = documents() + "/calls";
        Files::writeWhole(calls, "");
        const auto run = quorvel::test::runInChild([&] {
            ::setenv("QUORVEL_KILL_AFTER", c.variable, 1);
            const HandOff kinds[] = {HandOff::Block, HandOff::Request, HandOff::Block,
                                     HandOff::Block};
            std::string made;
            for (HandOff kind : kinds) {
                handOver(kind, [&] {
                    made += std::string(handOffName(kind)) + ";";
                    Files::writeWhole(calls, made);
                });
            }
            ::unsetenv("QUORVEL_KILL_AFTER");
        });
        EXPECT_EQ(run.signal, c.killed ? std::optional<int>(SIGKILL) : std::nullopt);
        EXPECT_EQ(Files::readWhole(calls), std::string(c.callsMade));
    }
}
