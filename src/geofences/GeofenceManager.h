#pragma once
// The process-wide geofence registry: the host's list and the remote list, the enter and exit
// evaluation of every tracked position and the delivery to the host's listener classes.
//
// stand-in until the owning subsystem lands: the lists live in memory only, and the evaluation
// of a position only logs (no listener is called).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geofences/QVGeofence.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/ClassRegistry.h"

namespace quorvel {

class PositionModel;

class GeofenceManager {
public:
    static GeofenceManager& shared();

    /// Judges every geofence for the position and calls the listeners of those whose state
    /// changed; synchronous.
    void checkAreasStatusAndForwardForPosition(const PositionModel& position);
    /// Adds a geofence to the host's list, its status taken from the last known location.
    std::shared_ptr<QVGeofence> setQVGeofence(
        const QVCircularArea& area, const platform::ClassRef& callBack,
        std::optional<platform::TimePoint> expirationDate = std::nullopt);
    bool removeQVGeofenceWithId(const std::string& id,
                                QVGeofenceType type = QVGeofenceType::GeoFenceDefault);
    void removeAllQVGeofences(QVGeofenceType type = QVGeofenceType::GeoFenceDefault);
    std::vector<std::shared_ptr<QVGeofence>> getQVGeofences(
        QVGeofenceType type = QVGeofenceType::GeoFenceDefault);

    GeofenceManager(const GeofenceManager&) = delete;
    GeofenceManager& operator=(const GeofenceManager&) = delete;

private:
    GeofenceManager() = default;
    std::map<QVGeofenceType, std::vector<std::shared_ptr<QVGeofence>>> lists;
    std::int64_t idCounter = 0;
};

}  // namespace quorvel
