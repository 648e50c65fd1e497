#pragma once
// The application as the OS presents it: lifecycle notifications, application state, named
// background tasks, background fetch, remote-notification registration and the device's facts.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"

namespace quorvel::platform {

// The five lifecycle notifications, under the names the OS gives them.
inline constexpr const char* kDidEnterBackgroundNotification =
    "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kWillEnterForegroundNotification =
    "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kWillTerminateNotification = "UIApplicationWillTerminateNotification";
inline constexpr const char* kWillResignActiveNotification =
    "UIApplicationWillResignActiveNotification";
inline constexpr const char* kDidBecomeActiveNotification =
    "UIApplicationDidBecomeActiveNotification";

struct Notification {
    std::string name;
    nlohmann::json userInfo;
};

/// Named notifications delivered synchronously, in registration order, to observers of that name
/// (for any sender). A notification posted before an observer exists is not seen by it.
class NotificationCenter {
public:
    using ObserverId = std::uint64_t;
    static NotificationCenter& defaultCenter();

    ObserverId addObserver(const std::string& name, std::function<void(const Notification&)> block);
    void removeObserver(ObserverId id);
    void post(const std::string& name, const nlohmann::json& userInfo = nullptr);
    /// Names of every notification posted so far, in order (for tests).
    const std::vector<std::string>& postedNames() const { return posted_; }
    /// The notification name of every current observer, in registration order (for tests).
    std::vector<std::string> observedNames() const {
        std::vector<std::string> names;
        for (const auto& observer : observers_) {
            names.push_back(observer.name);
        }
        return names;
    }
    void reset();

private:
    struct Observer {
        ObserverId id;
        std::string name;
        std::function<void(const Notification&)> block;
    };
    std::vector<Observer> observers_;
    std::vector<std::string> posted_;
    ObserverId nextId_ = 1;
};

enum class ApplicationState : int { Active = 0, Inactive = 1, Background = 2 };

using BackgroundTaskId = std::uint64_t;
inline constexpr BackgroundTaskId kInvalidBackgroundTask = 0;

/// The shortest background-fetch interval the OS allows (it decides the actual interval).
inline constexpr double kBackgroundFetchIntervalMinimum = 0.0;

/// What the host's background-fetch handler reports when it is done.
enum class BackgroundFetchResult : int { NewData = 0, NoData = 1, Failed = 2 };
/// The completion the OS hands the host's background-fetch handler; calling it lets the OS
/// suspend the app again.
using BackgroundFetchCompletion = std::function<void(BackgroundFetchResult)>;

enum class BatteryState : int { Unknown = 0, Unplugged = 1, Charging = 2, Full = 3 };

struct BackgroundTaskViolation {
    BackgroundTaskId id;
    std::string name;
    TimePoint expiredAt;
};

class Application {
public:
    static Application& shared();

    // --- State and lifecycle -------------------------------------------------------------
    ApplicationState state() const { return state_; }
    /// Moves the application to `target`, posting the lifecycle notifications in the OS's order:
    /// going to the background posts will-resign-active then did-enter-background; coming back
    /// posts will-enter-foreground then did-become-active.
    void transitionTo(ApplicationState target);
    /// Posts will-terminate (the process is about to end).
    void terminate();
    /// Sets the state without any notification (a launch straight into the background).
    void setStateSilently(ApplicationState s);

    // --- Background tasks ----------------------------------------------------------------
    /// Begins a named background task. Answers kInvalidBackgroundTask when refused. In the
    /// background the task may run for the allowance; then its expiration handler runs on the main
    /// loop and, if the task is still open after that, a violation is recorded.
    BackgroundTaskId beginBackgroundTask(const std::string& name,
                                         std::function<void()> expirationHandler);
    /// Ends a task; ending the invalid id or an unknown id does nothing.
    void endBackgroundTask(BackgroundTaskId id);
    /// Seconds the open tasks may still run (a very large number in the foreground).
    double backgroundTimeRemaining() const;
    std::size_t openBackgroundTaskCount() const { return tasks_.size(); }
    std::vector<std::string> openBackgroundTaskNames() const;
    /// Tasks named `name` begun since the process started (refused ones not counted).
    std::uint64_t backgroundTasksBegun(const std::string& name) const {
        auto found = begunByName_.find(name);
        return found == begunByName_.end() ? 0 : found->second;
    }
    const std::vector<BackgroundTaskViolation>& backgroundTaskViolations() const {
        return violations_;
    }
    void setBackgroundTaskAllowance(Duration allowance) { allowance_ = allowance; }
    Duration backgroundTaskAllowance() const { return allowance_; }
    void setRefusesBackgroundTasks(bool refuse) { refuseTasks_ = refuse; }
    /// Total seconds background tasks were open while in the background (instrumentation).
    double backgroundTaskSeconds() const;

    // --- Suspension ----------------------------------------------------------------------
    /// When the suspension model is on, the app in the background runs only while a background
    /// task is open, an awake reason holds, or within a wake window (an event's, or a background
    /// fetch's); otherwise the main loop holds the app's tasks. Off by default.
    void setSuspensionModelEnabled(bool enabled);
    bool suspensionModelEnabled() const { return suspensionModel_; }
    bool isSuspended() const;
    /// Registers a condition that keeps the app running in the background (for example location
    /// updates with background delivery).
    void addAwakeReason(std::function<bool()> reason);
    /// Keeps the app running for `window` from now (a region or significant-change event).
    void wakeFor(Duration window);

    // --- Background fetch and remote notifications ----------------------------------------
    /// The shortest time, in seconds, the app wants between two background-fetch wakes. Until it
    /// is set the OS never wakes the app for a fetch.
    void setMinimumBackgroundFetchInterval(double seconds);
    std::optional<double> minimumBackgroundFetchInterval() const { return fetchInterval_; }
    /// The host's answer to a background-fetch wake (what its application delegate does then):
    /// it does its work and calls the completion.
    void setBackgroundFetchHandler(std::function<void(BackgroundFetchCompletion)> handler) {
        fetchHandler_ = std::move(handler);
    }
    /// Whether the host's Info.plist lists `mode` under "UIBackgroundModes" (read afresh).
    static bool declaresBackgroundMode(const std::string& mode);
    /// The OS's background-fetch wake: the app runs for up to `window` (less once the host's
    /// handler calls its completion) and the handler is called on the main loop. Without a handler
    /// the app only runs for the window.
    void performBackgroundFetch(Duration window);
    /// Whether a background-fetch wake keeps the app running now.
    bool inBackgroundFetch() const { return Clock::now() < fetchAwakeUntil_; }
    void registerForRemoteNotifications() { ++remoteRegistrations_; }
    int remoteNotificationRegistrations() const { return remoteRegistrations_; }

    // --- Device ----------------------------------------------------------------------------
    struct Device {
        float batteryLevel = -1.0f;  // 0..1, or -1 when unknown
        BatteryState batteryState = BatteryState::Unknown;
        bool batteryMonitoringEnabled = false;
        std::string machineIdentifier = "iPhone12,1";
        std::string systemName = "iOS";
        std::string systemVersion = "17.0";
        bool isSimulator = false;
        std::string identifierForVendor;    // generated on first use when empty
        std::string advertisingIdentifier;  // generated on first use when empty
        /// The user allows tracking by advertisers; off, the OS answers the all-zero identifier.
        bool advertisingTrackingEnabled = false;
    };
    Device& device() { return device_; }
    /// The battery level as the device reports it: -1 unless monitoring is enabled.
    float batteryLevel() const;
    BatteryState batteryState() const;
    const std::string& identifierForVendor();
    /// The device's advertising identifier, or the all-zero UUID while the user does not allow
    /// tracking by advertisers (as the OS answers).
    const std::string& advertisingIdentifier();

    /// Forgets every piece of process state (a simulated process death): tasks, observers, state.
    void resetProcessState();

private:
    Application();
    void scheduleExpiry(BackgroundTaskId id);
    /// Background to inactive: open tasks stop counting down and their expiry is cancelled.
    void leaveBackground();
    void expire(BackgroundTaskId id);

    struct TaskRecord {
        std::string name;
        std::function<void()> expiration;
        TimePoint began;
        std::optional<TimePoint> backgroundSince;
        std::uint64_t generation = 0;
    };

    ApplicationState state_ = ApplicationState::Active;
    std::map<BackgroundTaskId, TaskRecord> tasks_;
    BackgroundTaskId nextTask_ = 1;
    Duration allowance_ = std::chrono::seconds(30);
    bool refuseTasks_ = false;
    std::vector<BackgroundTaskViolation> violations_;
    std::map<std::string, std::uint64_t> begunByName_;
    double closedTaskSeconds_ = 0;
    bool suspensionModel_ = false;
    std::vector<std::function<bool()>> awakeReasons_;
    TimePoint awakeUntil_{};
    std::optional<double> fetchInterval_;
    std::function<void(BackgroundFetchCompletion)> fetchHandler_;
    TimePoint fetchAwakeUntil_{};
    std::uint64_t fetchGeneration_ = 0;
    int remoteRegistrations_ = 0;
    Device device_;
};

}  // namespace quorvel::platform
