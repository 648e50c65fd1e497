#pragma once
// The simulated device's instrumentation: the counters (per manager and app bucket, the app's own),
// the seconds accounted to what ran between two looks at the app (the app's bucket, suspension,
// background tasks, the standard updates running and their accuracy), the event log, and the
// observer of the fixes the app says it used. Private to the simulator, owned by its parts.
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"

namespace quorvel::platform {

class Instrumentation {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit Instrumentation(DeviceSimulator::Parts& device);
    Instrumentation(const Instrumentation&) = delete;
    Instrumentation& operator=(const Instrumentation&) = delete;

    // --- Counters ------------------------------------------------------------------------------
    /// The counters, brought up to now.
    const SimulatorStats& stats();
    AppCounters& appCounters() { return stats_.app; }
    /// A manager's counters in the app's current bucket.
    LocationCounters& counters(const std::string& label);
    MotionCounters& motionCounters(const std::string& label);
    AppBucket currentBucket() const;
    /// The seconds from the last look at the app up to `now` go to what ran then.
    void account(TimePoint now);
    /// Looks at the app: what runs from now on (and the wake is over once the app is suspended
    /// again or out of the background).
    void snapshot();
    /// The world starts (or goes on) at `now`: nothing to account before it.
    void startAccounting(TimePoint now) { accountedUntil_ = now; }

    // --- Event log -----------------------------------------------------------------------------
    /// Appends a line (time-stamped) when the settings keep the log.
    void logEvent(const std::string& text);
    const std::vector<std::string>& eventLog() const { return log_; }
    std::string eventLogText() const;
    void clearEventLog() { log_.clear(); }

    // --- Fixes the app used -------------------------------------------------------------------
    void setFixUsedObserver(std::function<void(const Location&, const std::string&)> observer) {
        fixUsedObserver_ = std::move(observer);
    }
    void fixUsed(const Location& fix, const std::string& origin) {
        if (fixUsedObserver_) {
            fixUsedObserver_(fix, origin);
        }
    }

    /// A new run: no counts, no log.
    void reset();
    /// A reset of the process state: a new launch leaves the counts and the log; a full reset
    /// is reset() and forgets the host's observer.
    void resetState(ResetDepth depth);

    // --- Saved device state: "stats", "eventLog" ---------------------------------------------
    struct Saved {
        SimulatorStats stats;
        std::vector<std::string> log;
    };
    /// Writes the counters as they stand (stats() brings them up to now first).
    void save(nlohmann::json& state) const;
    /// Reads the keys of a saved state; throws on what does not read (nothing changes).
    static Saved read(const nlohmann::json& state);
    /// Takes the saved counts and log over, accounting from `now` on.
    void restore(Saved& saved, TimePoint now);

private:
    DeviceSimulator::Parts& device_;
    std::function<void(const Location&, const std::string&)> fixUsedObserver_;
    SimulatorStats stats_;
    TimePoint accountedUntil_{};
    struct Snapshot {
        AppBucket bucket = AppBucket::Active;
        bool suspended = false;
        bool backgroundTask = false;
        struct Running {
            std::string label;
            std::string accuracyClass;
            bool gps;
        };
        std::vector<Running> running;
    } snapshot_;
    std::vector<std::string> log_;
};

}  // namespace quorvel::platform
