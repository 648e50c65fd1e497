// stand-in until the owning subsystem lands
#include "tracking/TrackerManager.h"

#include "diagnostics/Log.h"
#include "facade/Costants.h"
#include "facade/FlowManager.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"

namespace quorvel {

TrackerManager& TrackerManager::shared() {
    static TrackerManager* instance = new TrackerManager;
    return *instance;
}

std::shared_ptr<PositionModel> TrackerManager::secondLastTracked() {
    if (!secondLastLoaded_) {
        secondLastLoaded_ = true;
        if (auto text =
                PersistentManager::shared().readString(Costants::SECOND_LAST_TRACKED_LOCATION)) {
            secondLast_ = std::make_shared<PositionModel>(PositionModel::fromJsonString(*text));
        }
    }
    return secondLast_;
}

bool TrackerManager::pushLocation(const platform::Location& location,
                                  LocationDescription description, bool) {
    forwardLocation(location, description);
    return true;
}

void TrackerManager::forwardLocation(const platform::Location& location,
                                     LocationDescription description) {
    Log::logBehaviour("TrackerManager - forwardLocation: " +
                      platform::formatDateDescription(location.timestamp()) +
                      ", from: " + toString(description));
    auto position = std::make_shared<PositionModel>(location, -1.0);
    auto& store = PersistentManager::shared();
    auto last = store.readString(Costants::LAST_TRACKED_LOCATION);
    secondLastLoaded_ = true;
    secondLast_ =
        last ? std::make_shared<PositionModel>(PositionModel::fromJsonString(*last)) : nullptr;
    if (last) {
        store.storeString(Costants::SECOND_LAST_TRACKED_LOCATION, *last);
    }
    if (auto text = position->serializeJson()) {
        store.storeString(Costants::LAST_TRACKED_LOCATION, *text);
    }
    FlowManager::callbackTracker(position, description);
}

void TrackerManager::startTracking() {}

void TrackerManager::stopTracking() {}

void TrackerManager::setGranularity(double) {}

}  // namespace quorvel
