// stand-in until the owning subsystem lands
#include "geofences/QVGeofence.h"

namespace quorvel {

std::string rawValue(QVGeofenceType type) {
    return type == QVGeofenceType::GeoFenceDefault ? "QvGeofenceList" : "QvGeoFenceRemote";
}

QVGeofence::QVGeofence(std::string id, const QVCircularArea& area, std::string callbackClass,
                       Status status, std::optional<platform::TimePoint> expirationDate,
                       std::optional<platform::TimePoint> lastStatusChange)
    : id(std::move(id)),
      area(area),
      callBackClass(std::move(callbackClass)),
      status(status),
      expirationDate(expirationDate),
      lastStatusChange(lastStatusChange) {}

}  // namespace quorvel
