#include "facade/FlowManager.h"

#include "diagnostics/Log.h"
#include "diagnostics/ManagerBackgroundTime.h"
#include "facade/LocalForwardManager.h"
#include "geofences/GeofenceManager.h"
#include "host_services/ForwarderLocation.h"
#include "motion/MotionActivityManager.h"
#include "platform/location/Location.h"
#include "positions/PositionModel.h"
#include "tracking/TrackerManager.h"
#include "visits/NewVisitEngine.h"

namespace quorvel {

void FlowManager::callbackTracker(const std::shared_ptr<PositionModel>& location,
                                  LocationDescription description) {
    std::optional<double> distanceLast;
    if (auto secondLast = TrackerManager::shared().secondLastTracked()) {
        distanceLast = secondLast->getLocation().distance(location->getLocation());
    }
    Log::logLocationsTracker(location->description() + " - from: " + toString(description) +
                             " - distance last: " + toString(distanceLast));
    identifier1 = ManagerBackgroundTime::start(keyTimeIdentifier1);
    GeofenceManager::shared().checkAreasStatusAndForwardForPosition(*location);
    MotionActivityManager::shared().assignMotionActivityTo(location, description);
    ManagerBackgroundTime::stop(identifier1, keyTimeIdentifier1);
}

void FlowManager::callbackMotionManager(const std::shared_ptr<PositionModel>& location,
                                        LocationDescription) {
    Log::logBehaviour("callbacking from motion activity with location: " + location->description());
    NewVisitEngine::shared().handlerPositionReception(location);
}

void FlowManager::pushLocation(const std::shared_ptr<PositionModel>& location,
                               const std::string& description) {
    identifier2 = ManagerBackgroundTime::start(keyTimeIdentifier2);
    Log::logLocationsPushed(location->description() + " - from: " + description);
    LocalForwardManager::shared().forwardReceivedLocation(*location);
    ForwarderLocation::sharedInstance().forwardLocation(location);
    ManagerBackgroundTime::stop(identifier2, keyTimeIdentifier2);
}

}  // namespace quorvel
