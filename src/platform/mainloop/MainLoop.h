#pragma once
// The main thread's run loop. Everything the framework runs "on the main queue" runs here:
// location and motion callbacks, HTTP completions, timers and lifecycle notifications. The
// framework creates no thread of its own.
//
// Time comes from Clock. In virtual mode the loop never sleeps: when no task is ready it jumps the
// clock to the next due task, except while I/O is in flight (an HTTP transfer), when it waits for
// the I/O with time frozen. Tasks with equal due times run in the order they were posted.
//
// Tasks belong to a domain. App tasks are the application's own work (timers, completions,
// handlers) and are held while the application is suspended; System tasks are the device's
// (the simulated world, the OS's own bookkeeping) and always run.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/clock/Clock.h"
#include "platform/runtime/Exceptions.h"

namespace quorvel::platform {

using Task = std::function<void()>;

enum class TaskDomain { App, System };

/// Work that a task leaves for its end (the store's writes of the task): told when a task of the
/// main loop ends, when it ends by an uncaught exception, and at every hand-off (see HandOff).
class TaskEndObserver {
public:
    virtual ~TaskEndObserver() = default;
    /// The task ran to its end.
    virtual void taskEnded() = 0;
    /// The task ended by an uncaught exception: what it did after its last hand-off is dropped,
    /// before the uncaught-exception handler runs.
    virtual void taskAbandoned() = 0;
    /// Something is about to leave the process (host code is called, a request goes out): what
    /// was done so far is finished now, and no later exception takes it back.
    virtual void handingOff() = 0;
};

/// The kinds of place where control leaves the framework: host code is called or a request leaves
/// the process.
enum class HandOff {
    Request,           // an HTTP request goes out
    PositionListener,  // a host tracking listener hears of a position
    GeofenceListener,  // a host geofence listener hears of a crossing
    ActivityClass,     // a host activity class hears of an activity change
    Receiver,          // a host receiver hears a one-shot, streamed or historic position or error
    Block,             // a host block or completion is called (the device id, a consent screen)
    ExceptionHandler,  // the host's own uncaught-exception handler
};

/// The name of a kind of hand-off ("request", "position-listener", ...).
const char* handOffName(HandOff kind);
/// The kind of hand-off of that name, or nothing.
std::optional<HandOff> handOffNamed(const std::string& name);

/// A scheduled timer. The loop keeps it alive until it fires (one-shot) or is invalidated.
class Timer {
public:
    void invalidate();
    bool isValid() const { return valid_; }
    TimePoint fireDate() const { return fireDate_; }
    Duration interval() const { return interval_; }
    bool repeats() const { return repeats_; }

private:
    friend class MainLoop;
    bool valid_ = true;
    bool repeats_ = false;
    Duration interval_{};
    TimePoint fireDate_{};
    TaskDomain domain_ = TaskDomain::App;
    std::function<void(Timer&)> action_;
};

/// Something whose progress happens outside the loop (the HTTP client's exchanges). The loop asks
/// it to make progress on every turn and waits for it, with virtual time frozen, while it is busy
/// and no task is due.
class IoSource {
public:
    virtual ~IoSource() = default;
    /// True while a transfer is in flight.
    virtual bool hasPendingIo() const = 0;
    /// Blocks for at most `maxWait` of real time or until there is activity.
    virtual void waitForIo(Duration maxWait) = 0;
    /// Makes progress; completions are posted to the loop. With the real clock it never blocks. In
    /// virtual time it may finish its oldest transfer first (time stands still meanwhile), so that
    /// its completions come at the same point of the loop in every run.
    virtual void processIo() = 0;
};

class MainLoop {
public:
    /// The process's main loop. The thread that first calls this is the main thread.
    static MainLoop& main();

    /// Runs `task` on a later turn of the loop, never inside the call that posted it.
    void post(Task task, TaskDomain domain = TaskDomain::App);
    /// Runs `task` once `delay` has passed.
    void postAfter(Duration delay, Task task, TaskDomain domain = TaskDomain::App);
    /// Schedules a timer that fires after `interval` (and every `interval` when `repeats`). A
    /// repeating timer that missed several firings (the app was suspended) fires once.
    std::shared_ptr<Timer> scheduleTimer(Duration interval, bool repeats,
                                         std::function<void(Timer&)> action,
                                         TaskDomain domain = TaskDomain::App);

    /// Runs every task that is ready now (and what they post for now), waiting for in-flight I/O;
    /// does not advance virtual time. Returns the number of tasks run. On the real clock "now" is
    /// the time of the call: it runs what was due then and what is posted with no delay while it
    /// runs (the completions of the exchanges it waits for among them), and leaves what comes due
    /// later (a timer's next firing, a task posted with a delay) to the next run, even when that
    /// comes due before it returns; so a timer whose work outlasts its period fires once in it.
    /// It has no other bound: a task that posts itself with no delay keeps it going, as in virtual
    /// time. A stop() does not end it.
    std::size_t runUntilIdle();
    /// Runs everything due within `d` from now, advancing virtual time to now + d. On the real
    /// clock it returns at now + d even while exchanges are in flight; they go on at the next turn,
    /// and a task that came due after now + d waits for the next run.
    void runFor(Duration d);
    /// Runs everything due up to `t`, then moves virtual time to `t`. On the real clock it returns
    /// at `t` even while exchanges are in flight; they go on at the next turn.
    void runUntil(TimePoint t);
    /// Runs until `done()` holds (checked after each task) or `limit` of loop time has passed (on
    /// the real clock, also while exchanges are in flight). Returns whether `done()` held.
    bool runUntil(const std::function<bool()>& done, Duration limit);
    /// Runs until stop() is called (from a task, or from another thread: on the real clock it
    /// returns then even while exchanges are in flight). In virtual mode it also returns when
    /// nothing is left that could ever run.
    void run();
    /// Ends the run() going on, after the task running then. Made while no run() is going on
    /// (before the first, between two, from another thread just before one starts, from a task
    /// that runFor, runUntil or runUntilIdle runs), it ends the next run(), which then returns
    /// before it runs any task. Each stop is taken by the one run() it ends, and stops that no
    /// run() has taken yet end one together. It never ends nor shortens a runFor, runUntil or
    /// runUntilIdle. Safe from any thread.
    void stop();

    bool isMainThread() const;

    /// The earliest due time of a task that could run now (ignoring held App tasks while
    /// suspended).
    std::optional<TimePoint> nextDueTime() const;
    /// Number of tasks and timers waiting (both domains).
    std::size_t pendingCount() const;

    /// Whether the calling thread is the main thread running a task of this loop (a task that
    /// runs the loop itself counts as one task with what it runs).
    bool insideTask() const;
    /// Tells every task-end observer when each task ends. Observers are removed only by a reset of
    /// the process state (see platform/runtime/ProcessState.h).
    void addTaskEndObserver(TaskEndObserver* observer);
    /// A point of no return, right before control leaves the framework (`kind`): the observers
    /// finish what was done so far (every save made so far is in the file), inside a task or not,
    /// and an exception later in the task takes back only what came after it. Use handOver().
    void beforeHandOff(HandOff kind);
    /// Right after control came back from a hand-off (host code returned, a request was handed to
    /// the transport). Where a fault hook may end the process: the variable QUORVEL_KILL_AFTER
    /// ("KIND:N", KIND a handOffName) has the process kill itself (SIGKILL) right after its Nth
    /// hand-off of that kind, so that a test can look at what a relaunch finds.
    void afterHandOff(HandOff kind);

    /// A source added while a turn asks the sources is asked from the next turn on; one removed
    /// then (from a source's work or a task it runs the loop for; it may be freed) is not asked
    /// again, in that turn either, and the others are still asked once in it.
    void addIoSource(IoSource* source);
    void removeIoSource(IoSource* source);
    /// The turns of the loop so far: each asks every I/O source to move, then runs a task or waits.
    std::uint64_t turns() const;

    /// While `suspended()` answers true, App tasks are held (the app does not run).
    void setSuspensionPredicate(std::function<bool()> suspended);
    bool isSuspended() const;

    /// Drops every waiting task and timer (a simulated process death). Not for framework code.
    void discardAll();
    /// Drops the waiting tasks and timers of one domain (the app's, when its process dies while the
    /// device goes on). Not for framework code.
    void discard(TaskDomain domain);

    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

private:
    MainLoop();
    struct Impl;
    Impl* impl_;
};

/// The one way control leaves the framework: `call` (host code, or a request's send) runs after
/// the point of no return of `kind` and before its fault hook (MainLoop::beforeHandOff,
/// afterHandOff). Host code runs through runHostCode, which marks it as the host's in the call
/// stack of an exception it throws: such a `call` does nothing but call the host (what it hands
/// over is made before).
template <typename Call>
void handOver(HandOff kind, Call&& call) {
    MainLoop& loop = MainLoop::main();
    loop.beforeHandOff(kind);
    if (kind == HandOff::Request) {
        std::forward<Call>(call)();
    } else {
        runHostCode(call);
    }
    loop.afterHandOff(kind);
}

}  // namespace quorvel::platform
