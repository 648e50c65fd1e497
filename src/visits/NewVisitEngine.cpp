// stand-in until the owning subsystem lands
#include "visits/NewVisitEngine.h"

#include "diagnostics/Log.h"
#include "facade/FlowManager.h"
#include "facade/ManagerBackgroundTime.h"
#include "motion/PushMotionActivity.h"
#include "positions/PositionModel.h"
#include "visits/LocationUploaderEngine.h"

namespace quorvel {

NewVisitEngine& NewVisitEngine::shared() {
    static NewVisitEngine* instance = new NewVisitEngine;
    return *instance;
}

void NewVisitEngine::handlerPositionReception(const std::shared_ptr<PositionModel>& newPosition) {
    identifierTime = ManagerBackgroundTime::start(keyTimeIdentifier);
    Log::logNewVisitEngine("position accepted: " + newPosition->description());
    const auto time = newPosition->getDateFromTimestampUnwrapped();
    secondLastAccepted.setPosition(lastAccepted.position());
    lastAccepted.setPosition(std::make_shared<PositionModelWrapped>(newPosition, time, time));
    LocationUploaderEngine::shared().newPositionsArrived({newPosition}, "New Visit Engine");
    PushMotionActivity::shared().pingLocationPushed(*newPosition);
    FlowManager::pushLocation(newPosition, "New Visit Engine");
    ManagerBackgroundTime::stop(identifierTime, keyTimeIdentifier);
}

}  // namespace quorvel
