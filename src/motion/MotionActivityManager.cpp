// stand-in until the owning subsystem lands
#include "motion/MotionActivityManager.h"

#include "diagnostics/Log.h"
#include "facade/FlowManager.h"
#include "motion/ActivityInfo.h"
#include "platform/mainloop/MainLoop.h"
#include "positions/PositionModel.h"

namespace quorvel {

MotionActivityManager& MotionActivityManager::shared() {
    static MotionActivityManager* instance = new MotionActivityManager;
    return *instance;
}

void MotionActivityManager::requestPermissionMotionActivity() {
    Log::logMotionActivity("requestPermissionMotionActivity: not asked yet");
}

void MotionActivityManager::assignMotionActivityTo(std::shared_ptr<PositionModel> location,
                                                   LocationDescription description) {
    platform::MainLoop::main().post([location = std::move(location), description] {
        location->setMotionType(QVMotionType::unknown);
        Log::logMotionActivity("motion type assigned: unknown");
        FlowManager::callbackMotionManager(location, description);
    });
}

}  // namespace quorvel
