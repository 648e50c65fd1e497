/*
 * Simulates the application singleton and its notification center: transitionTo moves between
 * active, inactive and background and posts lifecycle notifications synchronously through
 * NotificationCenter. Entering the background stamps each open task with backgroundSince and posts
 * a delayed expiry on the main loop; a per-task generation counter lets leaving the background or
 * rescheduling cancel an expiry already posted. The suspension model hands the main loop a
 * predicate built from open tasks, wake windows, fetch windows and awake reasons, and background
 * fetch uses its own generation counter. Platform-reset hooks clear process state.
 */
#include "platform/app/Application.h"

#include <algorithm>
#include <limits>

#include "platform/bundle/Bundle.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "platform/runtime/Uuid.h"

namespace quorvel::platform {

// ---------------------------------------------------------------------------------------------
NotificationCenter& NotificationCenter::defaultCenter() {
    // Created once and never deleted; the hook clears observers and posted names at every reset
    // depth, while nextId_ keeps counting, so ids are not reused.
    static NotificationCenter* center = [] {
        auto* made = new NotificationCenter;
        atPlatformReset(PlatformService::Application, [made](ResetDepth) { made->reset(); });
        return made;
    }();
    return *center;
}

NotificationCenter::ObserverId NotificationCenter::addObserver(
    const std::string& name, std::function<void(const Notification&)> block) {
    ObserverId id = nextId_++;
    observers_.push_back(Observer{id, name, std::move(block)});
    return id;
}

// An unknown id removes nothing. Because post delivers from a copy, an observer removed during
// delivery still receives the notification in progress.
void NotificationCenter::removeObserver(ObserverId id) {
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [id](const Observer& o) { return o.id == id; }),
                     observers_.end());
}

void NotificationCenter::post(const std::string& name, const nlohmann::json& userInfo) {
    // Recorded even when no observer matches.
    posted_.push_back(name);
    Notification note{name, userInfo};
    // Observers added while delivering do not see this notification.
    std::vector<Observer> snapshot = observers_;
    for (const auto& o : snapshot) {
        if (o.name == name && o.block) {
            o.block(note);
        }
    }
}

void NotificationCenter::reset() {
    observers_.clear();
    posted_.clear();
}

// ---------------------------------------------------------------------------------------------
Application::Application() = default;

Application& Application::shared() {
    static Application* app = [] {
        auto* made = new Application;
        // Every depth clears process state. Only Everything also restores the 30-second allowance,
        // accepting tasks, the suspension model off (clearing the main loop's predicate) and a
        // default Device, whose identifiers are then generated afresh.
        atPlatformReset(PlatformService::Application, [made](ResetDepth depth) {
            made->resetProcessState();
            if (depth == ResetDepth::Everything) {
                made->allowance_ = std::chrono::seconds(30);
                made->refuseTasks_ = false;
                if (made->suspensionModel_) {
                    made->setSuspensionModelEnabled(false);
                }
                made->device_ = Device{};
            }
        });
        return made;
    }();
    return *app;
}

void Application::transitionTo(ApplicationState target) {
    auto& center = NotificationCenter::defaultCenter();
    if (target == state_) {
        return;
    }
    if (target == ApplicationState::Background) {
        // From Active the app passes through Inactive, so will-resign-active comes before
        // did-enter-background.
        if (state_ == ApplicationState::Active) {
            state_ = ApplicationState::Inactive;
            center.post(kWillResignActiveNotification);
        }
        state_ = ApplicationState::Background;
        // Each open task starts its allowance now; scheduleExpiry bumps its generation.
        for (auto& [id, task] : tasks_) {
            task.backgroundSince = Clock::now();
            scheduleExpiry(id);
        }
        center.post(kDidEnterBackgroundNotification);
    } else if (target == ApplicationState::Active) {
        if (state_ == ApplicationState::Background) {
            leaveBackground();
            center.post(kWillEnterForegroundNotification);
        }
        state_ = ApplicationState::Active;
        center.post(kDidBecomeActiveNotification);
    } else {  // Inactive
        if (state_ == ApplicationState::Active) {
            state_ = ApplicationState::Inactive;
            center.post(kWillResignActiveNotification);
        } else {
            // Only Background reaches here, since an equal state returned early; the app ends
            // Inactive after will-enter-foreground.
            leaveBackground();
            center.post(kWillEnterForegroundNotification);
        }
    }
}

void Application::leaveBackground() {
    state_ = ApplicationState::Inactive;
    for (auto& [id, task] : tasks_) {
        if (task.backgroundSince) {
            // Background time is banked before the stamp is cleared, so backgroundTaskSeconds
            // still counts it.
            closedTaskSeconds_ +=
                toEpochSeconds(Clock::now()) - toEpochSeconds(*task.backgroundSince);
        }
        task.backgroundSince.reset();
        ++task.generation;  // cancels the pending expiry
    }
}

void Application::terminate() {
    NotificationCenter::defaultCenter().post(kWillTerminateNotification);
}

void Application::setStateSilently(ApplicationState s) {
    state_ = s;
}

BackgroundTaskId Application::beginBackgroundTask(const std::string& name,
                                                  std::function<void()> expirationHandler) {
    // A refused task gets no id and is not counted in begunByName_.
    if (refuseTasks_) {
        return kInvalidBackgroundTask;
    }
    // Ids start at 1, so they never equal kInvalidBackgroundTask, and resetProcessState does not
    // rewind nextTask_.
    BackgroundTaskId id = nextTask_++;
    ++begunByName_[name];
    TaskRecord record;
    record.name = name;
    record.expiration = std::move(expirationHandler);
    record.began = Clock::now();
    if (state_ == ApplicationState::Background) {
        record.backgroundSince = record.began;
    }
    tasks_.emplace(id, std::move(record));
    if (state_ == ApplicationState::Background) {
        scheduleExpiry(id);
    }
    return id;
}

void Application::scheduleExpiry(BackgroundTaskId id) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
        return;
    }
    // The closure keeps the generation it was posted with. Example: with a 30 s allowance, the app
    // goes to the background at t=0, to the foreground at t=10 and back at t=20. The closure from
    // t=0 fires at t=30, sees an old generation and does nothing; the one from t=20 expires the
    // task at t=50.
    std::uint64_t generation = ++it->second.generation;
    MainLoop::main().postAfter(
        allowance_,
        [this, id, generation] {
            auto found = tasks_.find(id);
            if (found != tasks_.end() && found->second.generation == generation) {
                expire(id);
            }
        },
        TaskDomain::System);
}

void Application::expire(BackgroundTaskId id) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
        return;
    }
    // Copied first because the handler may end the task, erasing the record that holds the
    // function being run.
    auto handler = it->second.expiration;
    std::string name = it->second.name;
    if (handler) {
        handler();
    }
    // A handler that ended its own task leaves no violation.
    if (tasks_.count(id) != 0) {
        violations_.push_back(BackgroundTaskViolation{id, name, Clock::now()});
        // The OS would end the app here; the simulation ends the task and records the violation.
        endBackgroundTask(id);
    }
}

void Application::endBackgroundTask(BackgroundTaskId id) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) {
        return;
    }
    // Only time in the background counts; a task ended in the foreground adds nothing.
    if (it->second.backgroundSince) {
        closedTaskSeconds_ +=
            toEpochSeconds(Clock::now()) - toEpochSeconds(*it->second.backgroundSince);
    }
    tasks_.erase(it);
}

double Application::backgroundTimeRemaining() const {
    if (state_ != ApplicationState::Background) {
        return std::numeric_limits<double>::max();
    }
    // Starting at 0 keeps the answer from going negative once every allowance has run out.
    // Example: allowance 30 s, tasks backgrounded at t=0 and t=20, now t=25: 5 and 25 s left,
    // answer 25.
    double remaining = 0;
    double now = toEpochSeconds(Clock::now());
    for (const auto& [id, task] : tasks_) {
        if (task.backgroundSince) {
            double left = toEpochSeconds(*task.backgroundSince) +
                          std::chrono::duration_cast<Seconds>(allowance_).count() - now;
            remaining = std::max(remaining, left);
        }
    }
    return remaining;
}

std::vector<std::string> Application::openBackgroundTaskNames() const {
    std::vector<std::string> names;
    // tasks_ is ordered by id, so names come in the order the tasks were begun.
    for (const auto& [id, task] : tasks_) {
        names.push_back(task.name);
    }
    return names;
}

double Application::backgroundTaskSeconds() const {
    double total = closedTaskSeconds_;
    double now = toEpochSeconds(Clock::now());
    for (const auto& [id, task] : tasks_) {
        if (task.backgroundSince) {
            total += now - toEpochSeconds(*task.backgroundSince);
        }
    }
    return total;
}

void Application::setSuspensionModelEnabled(bool enabled) {
    suspensionModel_ = enabled;
    if (enabled) {
        MainLoop::main().setSuspensionPredicate([this] { return isSuspended(); });
    } else {
        MainLoop::main().setSuspensionPredicate(nullptr);
    }
}

bool Application::isSuspended() const {
    // Outside the background, or with the model off, nothing is suspended. After that, an open
    // task, an event wake, a fetch window or any awake reason answering true keeps the app
    // running.
    if (!suspensionModel_ || state_ != ApplicationState::Background) {
        return false;
    }
    if (!tasks_.empty() || Clock::now() < awakeUntil_ || inBackgroundFetch()) {
        return false;
    }
    for (const auto& reason : awakeReasons_) {
        if (reason && reason()) {
            return false;
        }
    }
    return true;
}

void Application::addAwakeReason(std::function<bool()> reason) {
    awakeReasons_.push_back(std::move(reason));
}

void Application::wakeFor(Duration window) {
    TimePoint until = Clock::now() + window;
    // A shorter window never cuts an existing one short.
    if (until > awakeUntil_) {
        awakeUntil_ = until;
    }
}

void Application::setMinimumBackgroundFetchInterval(double seconds) {
    fetchInterval_ = seconds;
}

bool Application::declaresBackgroundMode(const std::string& mode) {
    // Read through the main bundle on every call; a missing key or a non-array value answers
    // false, and non-string entries never match.
    auto modes = Bundle::main().objectForInfoDictionaryKey("UIBackgroundModes");
    const auto* list = modes ? modes->asArray() : nullptr;
    if (list == nullptr) {
        return false;
    }
    return std::any_of(list->begin(), list->end(), [&mode](const PlistValue& entry) {
        auto text = entry.asString();
        return text && *text == mode;
    });
}

void Application::performBackgroundFetch(Duration window) {
    // Bumping the generation invalidates the delivery and completion of any earlier fetch;
    // resetProcessState bumps it too.
    const std::uint64_t generation = ++fetchGeneration_;
    fetchAwakeUntil_ = Clock::now() + window;
    if (!fetchHandler_) {
        return;
    }
    MainLoop::main().post([this, generation] {
        // The handler may have been cleared, or a newer fetch or a reset begun, between posting
        // and running.
        if (!fetchHandler_ || generation != fetchGeneration_) {
            return;
        }
        // The completion ends this wake's window; a late or second call changes nothing.
        auto completion = [this, generation](BackgroundFetchResult) {
            // An older fetch's completion, or one called after the window closed, leaves
            // fetchAwakeUntil_ alone.
            if (generation == fetchGeneration_ && inBackgroundFetch()) {
                fetchAwakeUntil_ = Clock::now();
            }
        };
        // Copied so the handler can replace or clear fetchHandler_ while it runs.
        auto handler = fetchHandler_;
        handler(completion);
    });
}

float Application::batteryLevel() const {
    return device_.batteryMonitoringEnabled ? device_.batteryLevel : -1.0f;
}

BatteryState Application::batteryState() const {
    return device_.batteryMonitoringEnabled ? device_.batteryState : BatteryState::Unknown;
}

const std::string& Application::identifierForVendor() {
    // Generated on first use and kept until a full reset replaces device_.
    if (device_.identifierForVendor.empty()) {
        device_.identifierForVendor = newUuidString();
    }
    return device_.identifierForVendor;
}

const std::string& Application::advertisingIdentifier() {
    static const std::string kZeroUuid = "00000000-0000-0000-0000-000000000000";
    if (!device_.advertisingTrackingEnabled) {
        return kZeroUuid;
    }
    if (device_.advertisingIdentifier.empty()) {
        device_.advertisingIdentifier = newUuidString();
    }
    return device_.advertisingIdentifier;
}

void Application::resetProcessState() {
    // Keeps the allowance, refusal flag, suspension model, device facts and id counters; clearing
    // tasks_ turns every pending expiry closure into a no-op.
    tasks_.clear();
    violations_.clear();
    begunByName_.clear();
    closedTaskSeconds_ = 0;
    awakeReasons_.clear();
    awakeUntil_ = TimePoint{};
    fetchInterval_.reset();
    fetchHandler_ = nullptr;
    fetchAwakeUntil_ = TimePoint{};
    ++fetchGeneration_;
    remoteRegistrations_ = 0;
    state_ = ApplicationState::Active;
    NotificationCenter::defaultCenter().reset();
}

}  // namespace quorvel::platform
