#include "platform/mainloop/MainLoop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/runtime/Exceptions.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {

namespace {
using Key = std::pair<TimePoint, std::uint64_t>;

struct Entry {
    Task task;                     // a plain task, or
    std::shared_ptr<Timer> timer;  // a timer firing
    bool atOnce = false;           // posted with no delay
};

// Longest real-time slice the loop blocks for before looking again (cross-thread posts, I/O).
constexpr auto kMaxRealWait = std::chrono::milliseconds(20);

constexpr HandOff kHandOffs[] = {HandOff::Request,          HandOff::PositionListener,
                                 HandOff::GeofenceListener, HandOff::ActivityClass,
                                 HandOff::Receiver,         HandOff::Block,
                                 HandOff::ExceptionHandler};

// The kill-window fault hook: which hand-off ends the process, read from QUORVEL_KILL_AFTER
// ("KIND:N") whenever the variable changes, and how many of that kind have passed.
struct KillWindow {
    std::mutex mutex;
    std::string spec;
    std::optional<HandOff> kind;
    long target = 0;
    long passed = 0;

    void read(const char* text) {
        spec = text != nullptr ? text : "";
        kind.reset();
        target = 0;
        passed = 0;
        const auto colon = spec.rfind(':');
        if (colon == std::string::npos) {
            return;
        }
        char* end = nullptr;
        const long n = std::strtol(spec.c_str() + colon + 1, &end, 10);
        if (end == nullptr || *end != '\0' || n <= 0) {
            return;
        }
        kind = handOffNamed(spec.substr(0, colon));
        target = n;
    }

    // Whether this hand-off is the one the process ends after.
    bool due(HandOff k) {
        std::lock_guard<std::mutex> lock(mutex);
        const char* text = std::getenv("QUORVEL_KILL_AFTER");
        if ((text != nullptr ? text : "") != spec) {
            read(text);
        }
        return kind == k && ++passed == target;
    }
};

KillWindow& killWindow() {
    static KillWindow* window = new KillWindow;
    return *window;
}
}  // namespace

std::optional<HandOff> handOffNamed(const std::string& name) {
    for (HandOff kind : kHandOffs) {
        if (name == handOffName(kind)) {
            return kind;
        }
    }
    return std::nullopt;
}

const char* handOffName(HandOff kind) {
    switch (kind) {
        case HandOff::Request:
            return "request";
        case HandOff::PositionListener:
            return "position-listener";
        case HandOff::GeofenceListener:
            return "geofence-listener";
        case HandOff::ActivityClass:
            return "activity-class";
        case HandOff::Receiver:
            return "receiver";
        case HandOff::Block:
            return "block";
        case HandOff::ExceptionHandler:
            return "exception-handler";
    }
    return "";
}

struct MainLoop::Impl {
    mutable std::recursive_mutex mutex;
    std::condition_variable_any wake;
    std::map<Key, Entry> app;
    std::map<Key, Entry> system;
    std::uint64_t sequence = 0;
    std::thread::id mainThread = std::this_thread::get_id();
    std::vector<IoSource*> io;
    // A turn asking the sources, one inside the other when a source's work runs the loop: the
    // next source it asks and the end of those it asks (the sources when it began).
    struct Dispatch {
        std::size_t next = 0;
        std::size_t end = 0;
        Dispatch* outer = nullptr;
    };
    Dispatch* dispatching = nullptr;
    // The turns so far: each asks every I/O source to move.
    std::uint64_t turns = 0;
    std::function<bool()> suspended;
    // A stop that no run() has taken yet.
    bool stopRequested = false;
    std::vector<TaskEndObserver*> taskEndObservers;
    // Tasks running on the main thread, one inside the other when a task runs the loop.
    int taskDepth = 0;

    void insert(TimePoint due, TaskDomain domain, Entry entry) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto& queue = domain == TaskDomain::App ? app : system;
        queue.emplace(Key{due, sequence++}, std::move(entry));
        wake.notify_all();
    }

    bool appHeld() const { return suspended && suspended(); }

    // Drops invalidated timers from the head of `queue`, so that a dead timer neither moves
    // virtual time nor counts as the next due task.
    static void dropInvalidatedHead(std::map<Key, Entry>& queue) {
        while (!queue.empty() && queue.begin()->second.timer &&
               !queue.begin()->second.timer->valid_) {
            queue.erase(queue.begin());
        }
    }

    // The earliest runnable entry: its queue and key.
    std::map<Key, Entry>* earliest() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        dropInvalidatedHead(system);
        dropInvalidatedHead(app);
        std::map<Key, Entry>* best = nullptr;
        if (!system.empty()) {
            best = &system;
        }
        // Whether the app is held is asked only when its task would come first.
        if (!app.empty() && (best == nullptr || app.begin()->first < best->begin()->first) &&
            !appHeld()) {
            best = &app;
        }
        return best;
    }

    bool ioPending() const {
        for (auto* s : io) {
            if (s->hasPendingIo()) {
                return true;
            }
        }
        return false;
    }

    // Asks every source to move, in order. One removed meanwhile (freed, it may be) is not asked;
    // one added meanwhile waits for the next turn.
    void processIo() {
        ++turns;
        Dispatch dispatch{0, io.size(), dispatching};
        dispatching = &dispatch;
        struct Ended {
            Impl& impl;
            Dispatch& dispatch;
            ~Ended() { impl.dispatching = dispatch.outer; }
        } ended{*this, dispatch};
        while (dispatch.next < dispatch.end) {
            io[dispatch.next++]->processIo();
        }
    }

    void waitIo(Duration maxWait) {
        for (auto* s : io) {
            if (s->hasPendingIo()) {
                s->waitForIo(maxWait);
                return;
            }
        }
    }

    // The entry a runUntilIdle() called at `calledAt` runs next on the real clock: the earliest one
    // due by then, or posted with no delay since, of a domain that is not held. What came due
    // after the call otherwise (a timer's next firing, a task posted with a delay) is passed over.
    std::optional<std::pair<std::map<Key, Entry>*, Key>> readyForIdle(TimePoint calledAt,
                                                                      TimePoint now) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        auto first = [&](std::map<Key, Entry>& queue) -> std::optional<Key> {
            for (const auto& [key, entry] : queue) {
                if (key.first > now) {
                    break;
                }
                if ((key.first <= calledAt || entry.atOnce) &&
                    !(entry.timer && !entry.timer->valid_)) {
                    return key;
                }
            }
            return std::nullopt;
        };
        std::optional<std::pair<std::map<Key, Entry>*, Key>> best;
        if (auto key = first(system)) {
            best.emplace(&system, *key);
        }
        // Whether the app is held is asked only when its task would run first.
        if (auto key = first(app); key && (!best || *key < best->second) && !appHeld()) {
            best.emplace(&app, *key);
        }
        return best;
    }

    // Runs the entry of `queue` at `key` (its first when none is given). Returns false when the
    // entry is gone.
    bool runEntry(std::map<Key, Entry>& queue, std::optional<Key> key = std::nullopt) {
        Entry entry;
        TimePoint due;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            auto it = key ? queue.find(*key) : queue.begin();
            if (it == queue.end()) {
                return false;
            }
            due = it->first.first;
            entry = std::move(it->second);
            queue.erase(it);
        }
        if (entry.timer && !entry.timer->valid_) {
            return true;
        }
        ++taskDepth;
        try {
            if (entry.timer) {
                auto timer = entry.timer;
                if (timer->repeats_) {
                    // Missed firings coalesce into this one.
                    TimePoint next = due + timer->interval_;
                    TimePoint now = Clock::now();
                    if (next <= now) {
                        next = now + timer->interval_;
                    }
                    timer->fireDate_ = next;
                    insert(next, timer->domain_, Entry{nullptr, timer});
                } else {
                    timer->valid_ = false;
                }
                auto action = timer->action_;
                if (action) {
                    action(*timer);
                }
            } else if (entry.task) {
                entry.task();
            }
        } catch (...) {
            // What the task did after its last hand-off is dropped and the handler runs outside
            // any task, so that what it keeps is kept at once.
            taskDepth = 0;
            for (auto* observer : taskEndObservers) {
                observer->taskAbandoned();
            }
            handleUncaughtException(std::current_exception());
        }
        if (--taskDepth == 0) {
            for (auto* observer : taskEndObservers) {
                observer->taskEnded();
            }
        }
        return true;
    }

    bool stopped() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return stopRequested;
    }

    // Takes the stop that no run() has taken yet, if there is one: each stop ends one run().
    bool takeStop() {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        return std::exchange(stopRequested, false);
    }

    // One turn of a runUntilIdle() called at `calledAt` on the real clock: runs what was due then
    // and what is posted with no delay since, waiting for the transfers in flight. Returns false
    // once nothing of that is left. (A timer whose work outlasts its period comes due again before
    // its firing ends: that firing waits for the next run.)
    bool stepIdleOnRealClock(TimePoint calledAt) {
        for (;;) {
            processIo();
            if (auto ready = readyForIdle(calledAt, Clock::now())) {
                if (runEntry(*ready->first, ready->second)) {
                    return true;
                }
                continue;
            }
            if (!ioPending()) {
                return false;
            }
            waitIo(kMaxRealWait);
        }
    }

    // Runs one task due by `limit`. Advances virtual time to it when `advance` (a run on the real
    // clock without `advance` is stepIdleOnRealClock's). Returns false when nothing runs by
    // `limit`, and on the real clock once a stop is waiting when `untilStopped` (a run() asks it).
    bool step(TimePoint limit, bool advance, bool untilStopped) {
        for (;;) {
            processIo();
            auto* queue = earliest();
            TimePoint now = Clock::now();
            if (queue != nullptr) {
                TimePoint due = queue->begin()->first.first;
                // On the real clock `now` passes a run's limit: what came due after the limit is
                // left to the next run, so that tasks coming due faster than they run do not hold
                // a run past its end.
                const bool afterLimit = advance && !Clock::isVirtual() && due > limit;
                if (due <= now && !afterLimit) {
                    runEntry(*queue);
                    return true;
                }
            }
            if (ioPending()) {
                // Time stands still while a transfer is in flight (virtual mode), or we wait for
                // the transfer, the next due time or the run's limit, whichever comes first (real
                // mode). A run on the real clock ends at its limit, or once it is stopped, with
                // transfers still in flight: they go on at the next turn, whichever run makes it.
                Duration wait = kMaxRealWait;
                if (!Clock::isVirtual()) {
                    if ((advance && now >= limit) || (untilStopped && stopped())) {
                        return false;
                    }
                    if (queue != nullptr) {
                        wait = std::min<Duration>(wait, std::chrono::duration_cast<Duration>(
                                                            queue->begin()->first.first - now));
                    }
                    if (advance) {
                        wait = std::min<Duration>(
                            wait, std::chrono::duration_cast<Duration>(limit - now));
                    }
                }
                waitIo(std::max<Duration>(wait, Duration::zero()));
                continue;
            }
            if (!advance) {
                return false;
            }
            TimePoint target =
                queue != nullptr ? std::min(queue->begin()->first.first, limit) : limit;
            if (target <= now) {
                return false;
            }
            if (Clock::isVirtual()) {
                if (queue == nullptr || queue->begin()->first.first > limit) {
                    return false;
                }
                Clock::advanceTo(target);
                continue;
            }
            // Real time: sleep until the target or until someone posts.
            std::unique_lock<std::recursive_mutex> lock(mutex);
            auto until = std::min<TimePoint>(target, now + kMaxRealWait);
            std::size_t before = app.size() + system.size();
            wake.wait_until(
                lock, std::chrono::time_point_cast<std::chrono::system_clock::duration>(until),
                [&] {
                    return app.size() + system.size() != before || (untilStopped && stopRequested);
                });
            if (untilStopped && stopRequested) {
                return false;
            }
        }
    }
};

void Timer::invalidate() {
    valid_ = false;
}

MainLoop::MainLoop() : impl_(new Impl) {}

MainLoop& MainLoop::main() {
    static MainLoop* loop = [] {
        auto* made = new MainLoop;
        // A reset drops what the forgotten launch left waiting, without running it.
        atPlatformReset(PlatformService::MainLoop, [made](ResetDepth depth) {
            made->discardAll();
            std::lock_guard<std::recursive_mutex> lock(made->impl_->mutex);
            made->impl_->stopRequested = false;
            // The observers belong to the forgotten launch (a retired store's copy).
            made->impl_->taskEndObservers.clear();
            {
                std::lock_guard<std::mutex> windowLock(killWindow().mutex);
                killWindow().spec.clear();
                killWindow().kind.reset();
            }
            if (depth == ResetDepth::Everything) {
                made->impl_->suspended = nullptr;
            }
        });
        return made;
    }();
    return *loop;
}

void MainLoop::post(Task task, TaskDomain domain) {
    impl_->insert(Clock::now(), domain, Entry{std::move(task), nullptr, true});
}

void MainLoop::postAfter(Duration delay, Task task, TaskDomain domain) {
    if (delay < Duration::zero()) {
        delay = Duration::zero();
    }
    impl_->insert(Clock::now() + delay, domain,
                  Entry{std::move(task), nullptr, delay == Duration::zero()});
}

std::shared_ptr<Timer> MainLoop::scheduleTimer(Duration interval, bool repeats,
                                               std::function<void(Timer&)> action,
                                               TaskDomain domain) {
    auto timer = std::make_shared<Timer>();
    if (interval < Duration::zero()) {
        interval = Duration::zero();
    }
    if (repeats && interval == Duration::zero()) {
        interval = std::chrono::milliseconds(1);  // a zero-interval repeating timer would spin
    }
    timer->repeats_ = repeats;
    timer->interval_ = interval;
    timer->domain_ = domain;
    timer->action_ = std::move(action);
    timer->fireDate_ = Clock::now() + interval;
    impl_->insert(timer->fireDate_, domain, Entry{nullptr, timer, interval == Duration::zero()});
    return timer;
}

std::size_t MainLoop::runUntilIdle() {
    std::size_t count = 0;
    TimePoint now = Clock::now();
    if (Clock::isVirtual()) {
        while (impl_->step(now, false, false)) {
            ++count;
        }
    } else {
        while (impl_->stepIdleOnRealClock(now)) {
            ++count;
        }
    }
    return count;
}

void MainLoop::runFor(Duration d) {
    runUntil(Clock::now() + d);
}

void MainLoop::runUntil(TimePoint t) {
    while (impl_->step(t, true, false)) {
    }
    Clock::advanceTo(t);
}

bool MainLoop::runUntil(const std::function<bool()>& done, Duration limit) {
    TimePoint end = Clock::now() + limit;
    if (done()) {
        return true;
    }
    while (impl_->step(end, true, false)) {
        if (done()) {
            return true;
        }
    }
    Clock::advanceTo(end);
    return done();
}

void MainLoop::run() {
    // A stop that no run has taken ends this one: at once when it was made before this run began,
    // after the task running then when it is made while this run goes on. This run takes it, so
    // it ends no later one.
    while (!impl_->takeStop()) {
        TimePoint far = Clock::now() + std::chrono::hours(24 * 365 * 100);
        if (!impl_->step(far, true, true) && Clock::isVirtual()) {
            break;
        }
    }
}

void MainLoop::stop() {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    impl_->stopRequested = true;
    impl_->wake.notify_all();
}

std::uint64_t MainLoop::turns() const {
    return impl_->turns;
}

bool MainLoop::isMainThread() const {
    return std::this_thread::get_id() == impl_->mainThread;
}

std::optional<TimePoint> MainLoop::nextDueTime() const {
    auto* queue = impl_->earliest();
    if (queue == nullptr) {
        return std::nullopt;
    }
    return queue->begin()->first.first;
}

std::size_t MainLoop::pendingCount() const {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    std::size_t count = 0;
    for (const auto* queue : {&impl_->app, &impl_->system}) {
        for (const auto& [key, entry] : *queue) {
            if (!entry.timer || entry.timer->valid_) {
                ++count;
            }
        }
    }
    return count;
}

bool MainLoop::insideTask() const {
    return impl_->taskDepth > 0 && isMainThread();
}

void MainLoop::addTaskEndObserver(TaskEndObserver* observer) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    if (std::find(impl_->taskEndObservers.begin(), impl_->taskEndObservers.end(), observer) ==
        impl_->taskEndObservers.end()) {
        impl_->taskEndObservers.push_back(observer);
    }
}

void MainLoop::beforeHandOff(HandOff) {
    std::vector<TaskEndObserver*> observers;
    {
        std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
        observers = impl_->taskEndObservers;
    }
    for (auto* observer : observers) {
        observer->handingOff();
    }
}

void MainLoop::afterHandOff(HandOff kind) {
    if (killWindow().due(kind)) {
        ::kill(::getpid(), SIGKILL);
    }
}

void MainLoop::addIoSource(IoSource* source) {
    if (std::find(impl_->io.begin(), impl_->io.end(), source) == impl_->io.end()) {
        impl_->io.push_back(source);
    }
}

void MainLoop::removeIoSource(IoSource* source) {
    auto found = std::find(impl_->io.begin(), impl_->io.end(), source);
    if (found == impl_->io.end()) {
        return;
    }
    const auto at = static_cast<std::size_t>(found - impl_->io.begin());
    impl_->io.erase(found);
    // The turns asking the sources now never reach it, and still ask each source after it.
    for (auto* dispatch = impl_->dispatching; dispatch != nullptr; dispatch = dispatch->outer) {
        if (at < dispatch->next) {
            --dispatch->next;
        }
        if (at < dispatch->end) {
            --dispatch->end;
        }
    }
}

void MainLoop::setSuspensionPredicate(std::function<bool()> suspended) {
    impl_->suspended = std::move(suspended);
}

bool MainLoop::isSuspended() const {
    return impl_->appHeld();
}

void MainLoop::discardAll() {
    discard(TaskDomain::App);
    discard(TaskDomain::System);
}

void MainLoop::discard(TaskDomain domain) {
    std::lock_guard<std::recursive_mutex> lock(impl_->mutex);
    auto& queue = domain == TaskDomain::App ? impl_->app : impl_->system;
    for (auto& [k, e] : queue) {
        if (e.timer) {
            e.timer->valid_ = false;
        }
    }
    queue.clear();
}

}  // namespace quorvel::platform
