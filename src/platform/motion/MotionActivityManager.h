#pragma once
// The motion-activity manager: the app's handle on the device's motion coprocessor.
//
// - isActivityAvailable / authorizationStatus: static, the device's answers.
// - startActivityUpdates(queue, handler): the handler runs on `queue` soon after the start with
//   the current activity (it may be absent), then on every change. A second start replaces the
//   handler. Nothing is delivered while motion is unavailable or not authorised; a start while the
//   status is notDetermined shows the permission prompt, and updates begin once it is granted.
// - queryActivity(from, to, queue, handler): the samples that started within [from, to] (up to
//   now), oldest first, plus the one already under way at `from`; or an error (not available, not
//   authorised, from after to). Always answered later on `queue`, never inside the call.
// Handlers are App tasks: they wait while the app is suspended. See DeviceSimulator.h.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivity.h"

namespace quorvel::platform {

class MotionActivityManager {
public:
    using UpdateHandler = std::function<void(const std::optional<MotionActivity>&)>;
    using QueryHandler = std::function<void(const std::optional<std::vector<MotionActivity>>&,
                                            const std::optional<MotionError>&)>;

    MotionActivityManager();
    ~MotionActivityManager();
    MotionActivityManager(const MotionActivityManager&) = delete;
    MotionActivityManager& operator=(const MotionActivityManager&) = delete;

    static bool isActivityAvailable();
    static MotionAuthorizationStatus authorizationStatus();

    void startActivityUpdates(OperationQueue& queue, UpdateHandler handler);
    void stopActivityUpdates();
    void queryActivity(TimePoint from, TimePoint to, OperationQueue& queue, QueryHandler handler);

    /// The name this manager's counters are kept under (default "motion-<n>").
    const std::string& instrumentationLabel() const { return label_; }
    void setInstrumentationLabel(std::string label) { label_ = std::move(label); }
    bool isLive() const;

private:
    friend class DeviceSimulator;
    std::uint64_t id_ = 0;
    OperationQueue* queue_ = nullptr;
    UpdateHandler handler_;
    std::string label_;
};

}  // namespace quorvel::platform
