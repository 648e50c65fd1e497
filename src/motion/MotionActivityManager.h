#pragma once
// The motion stage of the position flow. For every accepted position it derives the speed from
// the previous one, feeds it to the speed engine, asks the sensor engine for its scores, fuses
// both into one motion type (0.55 × sensor score + 0.45 × speed score per type), writes that type
// into the position, reports a change of activity to the upload queue and to the host classes
// registered for the new type, and hands the position on to the flow hub
// (`positionFlow().callbackMotionManager`), exactly once. A position less than 5 s after the last
// one that passed this stage stops here.
//
// The answer comes later, on the operation queue current at the call, when motion activity is
// available; at once, inside assignMotionActivityTo, when it is not. The last position and the
// last fused detection are kept in the store ("MotionActivityManager.lastLocation",
// "MotionActivityManager.lastDetectionActivityInfo"), so the 5 s rule and the change test go on
// across relaunches; "CurrentActivity" holds the newest type's key.
//
// Ties between fused scores go to the type with the lower integer value (still, walking, running,
// cycling, automotive, unknown). Only a fused score above 0 is a detection: without one the
// position takes the previous type (still when there was none) and nothing changes.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/LocationDescription.h"
#include "motion/QVActivityDelegate.h"
#include "motion/SensorEngine.h"
#include "motion/SpeedEngine.h"
#include "platform/app/Application.h"
#include "positions/ActivityInfo.h"

namespace quorvel {

class PositionModel;

class MotionActivityManager {
public:
    static MotionActivityManager& shared();

    /// Weight of each engine's score in the fusion.
    static constexpr double sensorsWeight = 0.55;
    static constexpr double speedWeight = 0.45;
    /// Positions closer in time than this (seconds) to the last one stop at this stage.
    static constexpr double minimumInterval = 5.0;

    SensorEngine sensors;
    SpeedEngine speed;
    const std::string keyTimeIdentifier = "QV-Dalmo";
    const std::string keyLastLocation = "MotionActivityManager.lastLocation";
    const std::string keyLastActivityDetected = "MotionActivityManager.lastDetectionActivityInfo";

    /// Forwards the host's motion-permission request to the sensor engine.
    void requestPermissionMotionActivity();
    /// Tags `location` with its motion type and hands it to the flow hub (`positionFlow()`)
    /// with `description` unchanged (see above).
    void assignMotionActivityTo(std::shared_ptr<PositionModel> location,
                                LocationDescription description);

    /// The last fused detection, or null; loaded from the store on first read.
    std::shared_ptr<ActivityInfo> lastDetection();
    void setLastDetection(std::shared_ptr<ActivityInfo> detection);
    /// The last position that passed the 5 s rule, or null; loaded from the store on first read.
    std::shared_ptr<PositionModel> lastLocation();
    void setLastLocation(std::shared_ptr<PositionModel> location);

    /// The fusion of one sensor answer with the speed scores now; answers the detection.
    void callbackSensors(const SensorEngine::Results& values,
                         const std::function<void(std::shared_ptr<ActivityInfo>)>& prediction);
    /// The fused detection of two lists of scores: the best type's record (value > 0) with the
    /// earliest start of that type in either list, or unknown with -1.0 when no type scores.
    static std::shared_ptr<ActivityInfo> fuse(
        const SensorEngine::Results& sensorScores,
        const std::vector<std::shared_ptr<ActivityInfo>>& speedScores);
    /// A change of activity: the upload queue, the registered host classes, "CurrentActivity".
    void callbackChangedActivity(const std::shared_ptr<ActivityInfo>& detection);
    /// Delivers the started and the finished activity to one host object.
    static void sendCallback(QVActivityDelegate& host, const ActivityInfo& last,
                             const ActivityInfo& detection);

    MotionActivityManager(const MotionActivityManager&) = delete;
    MotionActivityManager& operator=(const MotionActivityManager&) = delete;

private:
    MotionActivityManager() = default;

    /// Asks the sensors and finishes the road of `location` with their answer.
    void prediction(const std::shared_ptr<PositionModel>& location,
                    LocationDescription description);
    void answer(const std::shared_ptr<PositionModel>& location, LocationDescription description,
                const std::shared_ptr<ActivityInfo>& detection);

    std::optional<platform::BackgroundTaskId> identifierTime;
    std::shared_ptr<PositionModel> _lastLocation;
    ActivityInfoPersistence _lastDetection{keyLastActivityDetected,
                                           "MotionActivity, serializing last detected: "};
};

}  // namespace quorvel
