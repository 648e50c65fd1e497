/*
 * Carries each tracked position through the hub's two passes and exposes those passes to the
 * stages through one sink that lives as long as the process. The tracker pass logs the fix with
 * its distance from the position tracked before last, then lets the geofences and the motion stage
 * see it. The motion stage's answer then goes on to the visit engine. The delivery pass hands
 * accepted positions to the forwarder and, through its callback, to the host listeners. The
 * tracker pass and the delivery pass each run inside their own named background task, whose id is
 * kept in a static field between start and stop.
 */
#include "facade/FlowManager.h"

#include "base/ManagerBackgroundTime.h"
#include "diagnostics/Log.h"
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
    // With fewer than two tracked positions there is nothing to compare, so distanceLast stays
    // empty and the log shows an empty optional.
    if (auto secondLast = TrackerManager::shared().secondLastTracked()) {
        distanceLast = secondLast->getLocation().distance(location->getLocation());
    }
    Log::logLocationsTracker(location->description() + " - from: " + toString(description) +
                             " - distance last: " + toString(distanceLast));
    // The background task covers only the geofence check and the motion request; the log line
    // above runs outside it.
    identifier1 = ManagerBackgroundTime::start(keyTimeIdentifier1);
    GeofenceManager::shared().checkAreasStatusAndForwardForPosition(*location);
    MotionActivityManager::shared().assignMotionActivityTo(location, description);
    ManagerBackgroundTime::stop(identifier1, keyTimeIdentifier1);
}

void FlowManager::callbackMotionManager(const std::shared_ptr<PositionModel>& location,
                                        LocationDescription) {
    // The description is dropped here; the visit engine gets only the tagged position.
    Log::logBehaviour("callbacking from motion activity with location: " + location->description());
    NewVisitEngine::shared().handlerPositionReception(location);
}

void FlowManager::pushLocation(const std::shared_ptr<PositionModel>& location,
                               const std::string& description) {
    identifier2 = ManagerBackgroundTime::start(keyTimeIdentifier2);
    Log::logLocationsPushed(location->description() + " - from: " + description);
    // The forward queue holds the position before any listener hears of it, saved with the upload
    // queue at the first listener's hand-off; the send follows the listeners.
    ForwarderLocation::sharedInstance().forwardLocation(location, [&location] {
        LocalForwardManager::shared().forwardReceivedLocation(*location);
    });
    ManagerBackgroundTime::stop(identifier2, keyTimeIdentifier2);
}

}  // namespace quorvel

namespace quorvel {
namespace {

// The hub's statics as the stages see them.
class FlowManagerSink final : public PositionFlow {
public:
    void callbackTracker(const std::shared_ptr<PositionModel>& location,
                         LocationDescription description) override {
        FlowManager::callbackTracker(location, description);
    }
    void callbackMotionManager(const std::shared_ptr<PositionModel>& location,
                               LocationDescription description) override {
        FlowManager::callbackMotionManager(location, description);
    }
    void pushLocation(const std::shared_ptr<PositionModel>& location,
                      const std::string& description) override {
        FlowManager::pushLocation(location, description);
    }
};

}  // namespace

PositionFlow& positionFlow() {
    // Allocated once and never deleted, so the sink stays usable during static destruction; the
    // function-local static makes the first call's initialisation thread-safe.
    static FlowManagerSink* instance = new FlowManagerSink;
    return *instance;
}

}  // namespace quorvel
