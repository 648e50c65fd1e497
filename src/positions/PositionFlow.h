#pragma once
// Where the stages of the position flow hand their results on: the tracker arbiter's accepted fix,
// the motion stage's tagged position and the visit engine's delivered position. The flow hub
// (`FlowManager`) implements it; `positionFlow()` answers the one hub (defined beside
// `FlowManager`), so the stages hand positions on without knowing the hub above them.
#include <memory>
#include <string>

#include "base/LocationDescription.h"

namespace quorvel {

class PositionModel;

class PositionFlow {
public:
    /// A fix the tracker arbiter accepted.
    virtual void callbackTracker(const std::shared_ptr<PositionModel>& location,
                                 LocationDescription description) = 0;
    /// A position that now carries its motion type.
    virtual void callbackMotionManager(const std::shared_ptr<PositionModel>& location,
                                       LocationDescription description) = 0;
    /// A position the visit engine delivers.
    virtual void pushLocation(const std::shared_ptr<PositionModel>& location,
                              const std::string& description) = 0;

protected:
    ~PositionFlow() = default;
};

/// The flow hub (defined beside `FlowManager`).
PositionFlow& positionFlow();

}  // namespace quorvel
