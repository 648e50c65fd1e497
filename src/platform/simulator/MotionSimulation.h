#pragma once
// The simulated device's motion coprocessor: the motion history built from the track
// (MotionTimeline), the live motion managers with their updates (the current sample after a start,
// then every change), and history queries answered after a latency. Queries and starts that wait
// for the motion prompt go on when the status changes. Private to the simulator, owned by its
// parts; the prompt and the status are the parts' (the device's permissions).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/motion/MotionActivity.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/MotionTimeline.h"

namespace quorvel::platform {

class MotionActivityManager;
class OperationQueue;

class MotionSimulation {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit MotionSimulation(DeviceSimulator::Parts& device);
    MotionSimulation(const MotionSimulation&) = delete;
    MotionSimulation& operator=(const MotionSimulation&) = delete;

    // --- The motion service's calls ----------------------------------------------------------
    std::uint64_t registerMotionManager(MotionActivityManager* manager);
    void unregisterMotionManager(MotionActivityManager* manager);
    bool isLiveMotionManager(std::uint64_t id) const { return motionManagers_.count(id) != 0; }
    void startActivityUpdates(MotionActivityManager& manager);
    void stopActivityUpdates(MotionActivityManager& manager);
    void queryActivity(MotionActivityManager& manager, TimePoint from, TimePoint to,
                       OperationQueue* queue,
                       std::function<void(const std::optional<std::vector<MotionActivity>>&,
                                          const std::optional<MotionError>&)>
                           handler);

    // --- The world ----------------------------------------------------------------------------
    /// One tick: every live manager whose updates run hears a change of activity.
    void checkMotion();
    /// The motion status changed: updates that waited for it start, queries that waited answer.
    void authorizationChanged();
    /// The world starts: the motion history built from the track.
    void start();
    /// The app's process ended: its managers are gone.
    void forgetProcess();
    /// A new run: no history, labels counted afresh.
    void reset();
    /// A reset of the process state: forgetProcess(); a full reset also reset().
    void resetState(ResetDepth depth);

    // --- Saved device state: "ids.motionLabels" ---------------------------------------------
    struct Saved {
        int labels = 0;
    };
    void save(nlohmann::json& state) const;
    /// Reads the keys of a saved state; throws on what does not read (nothing changes).
    static Saved read(const nlohmann::json& state);
    /// Takes the label count over and builds the motion history again.
    void restore(const Saved& saved);

    /// The motion history (built at start and at a restore).
    MotionTimeline timeline_;

private:
    struct MotionRecord {
        std::uint64_t id = 0;
        MotionActivityManager* owner = nullptr;
        bool updating = false;
        bool firstDelivered = false;
        std::uint64_t token = 0;
        std::optional<MotionActivity> lastDelivered;
        std::vector<std::function<void()>> waitingForPrompt;
    };

    void scheduleMotionFirst(MotionRecord& r);
    void deliverMotionFirst(std::uint64_t id, std::uint64_t token);
    void postMotionUpdate(MotionRecord& r, const std::optional<MotionActivity>& activity);

    DeviceSimulator::Parts& device_;
    std::map<std::uint64_t, MotionRecord> motionManagers_;
    /// Counts the managers' default labels ("motion-<n>").
    int motionLabelCounter_ = 0;
};

}  // namespace quorvel::platform
