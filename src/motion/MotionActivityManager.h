#pragma once
// The process-wide motion engine: fuses the device's motion history and the speed into one motion
// type per tracked position and hands the position back to the flow hub.
//
// stand-in until the owning subsystem lands: every position is tagged "unknown" on the next loop
// turn and goes back to FlowManager::callbackMotionManager; no detection is ever made and the
// permission request only logs.
#include <memory>

#include "facade/LocationDescription.h"

namespace quorvel {

class ActivityInfo;
class PositionModel;

class MotionActivityManager {
public:
    static MotionActivityManager& shared();

    void requestPermissionMotionActivity();
    /// Returns at once; later writes the motion type into the record and calls
    /// FlowManager::callbackMotionManager with the same record and tag.
    void assignMotionActivityTo(std::shared_ptr<PositionModel> location,
                                LocationDescription description);
    /// The last fused detection, or null when none was ever made.
    std::shared_ptr<ActivityInfo> lastDetection() const { return lastDetection_; }

    MotionActivityManager(const MotionActivityManager&) = delete;
    MotionActivityManager& operator=(const MotionActivityManager&) = delete;

private:
    MotionActivityManager() = default;
    std::shared_ptr<ActivityInfo> lastDetection_;
};

}  // namespace quorvel
