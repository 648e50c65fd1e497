#pragma once
// The flow hub. Every tracked position passes twice:
// - callbackTracker: right after the tracker arbiter accepted it, the geofences judge it and the
//   motion stage is asked to attach a motion type; the answer comes back later through
//   callbackMotionManager, which hands the tagged position to the visit engine;
// - pushLocation: when the visit engine delivers it as accepted, every host tracking listener
//   hears of it, then the forwarder to the host's own endpoint gets it.
// Each pass runs inside a named background task. The stages reach the hub through
// `positionFlow()` (positions/PositionFlow.h).
#include <memory>
#include <optional>
#include <string>

#include "base/LocationDescription.h"
#include "platform/app/Application.h"
#include "positions/PositionFlow.h"

namespace quorvel {

class PositionModel;

class FlowManager {
public:
    FlowManager() = delete;

    /// Called by the tracker arbiter for every fix it accepted.
    static void callbackTracker(const std::shared_ptr<PositionModel>& location,
                                LocationDescription description);
    /// Called by the motion stage once the position carries its motion type.
    static void callbackMotionManager(const std::shared_ptr<PositionModel>& location,
                                      LocationDescription description);
    /// Called by the visit engine for every position it delivers ("New Visit Engine").
    static void pushLocation(const std::shared_ptr<PositionModel>& location,
                             const std::string& description);

private:
    static inline const std::string keyTimeIdentifier1 = "QV-FlowManager1";
    static inline std::optional<platform::BackgroundTaskId> identifier1;
    static inline const std::string keyTimeIdentifier2 = "QV-FlowManager2";
    static inline std::optional<platform::BackgroundTaskId> identifier2;
};

}  // namespace quorvel
