// stand-in until the owning subsystem lands
#include "geofences/GeofenceManager.h"

#include <algorithm>

#include "diagnostics/Log.h"
#include "facade/Core.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"

namespace quorvel {

GeofenceManager& GeofenceManager::shared() {
    static GeofenceManager* instance = new GeofenceManager;
    return *instance;
}

void GeofenceManager::checkAreasStatusAndForwardForPosition(const PositionModel& position) {
    Log::logGeofence("checking " + std::to_string(lists[QVGeofenceType::GeoFenceDefault].size()) +
                     " geofences for position: " + position.description());
}

std::shared_ptr<QVGeofence> GeofenceManager::setQVGeofence(
    const QVCircularArea& area, const platform::ClassRef& callBack,
    std::optional<platform::TimePoint> expirationDate) {
    auto status = QVGeofence::Status::unknown;
    if (auto last = Core::sharedInstance().getLastKnownLocation()) {
        status = area.contains(last->latitude(), last->longitude()) ? QVGeofence::Status::inside
                                                                    : QVGeofence::Status::outside;
    }
    auto geofence =
        std::make_shared<QVGeofence>(std::to_string(++idCounter), area,
                                     platform::stringFromClass(callBack), status, expirationDate);
    lists[QVGeofenceType::GeoFenceDefault].push_back(geofence);
    return geofence;
}

bool GeofenceManager::removeQVGeofenceWithId(const std::string& id, QVGeofenceType type) {
    auto& list = lists[type];
    auto found = std::find_if(list.begin(), list.end(), [&](const auto& g) { return g->id == id; });
    if (found == list.end()) {
        return false;
    }
    list.erase(found);
    return true;
}

void GeofenceManager::removeAllQVGeofences(QVGeofenceType type) {
    lists[type].clear();
}

std::vector<std::shared_ptr<QVGeofence>> GeofenceManager::getQVGeofences(QVGeofenceType type) {
    return lists[type];
}

}  // namespace quorvel
