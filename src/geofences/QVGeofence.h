#pragma once
// One local geofence: its area, the id the registry gave it, the name of the host listener class,
// the status of the last evaluation and two optional dates. The registry, the host and every
// listener call share the same object.
//
// stand-in until the owning subsystem lands: the record's values only.
#include <cstdint>
#include <optional>
#include <string>

#include "geofences/QVCircularArea.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/Object.h"

namespace quorvel {

/// The two geofence lists, by their store keys.
enum class QVGeofenceType { GeoFenceDefault, GeoFenceRemote };
/// "QvGeofenceList" or "QvGeoFenceRemote".
std::string rawValue(QVGeofenceType type);

class QVGeofence : public platform::Object {
public:
    enum class Status : std::int64_t { unknown = 0, inside = 1, outside = 2 };

    QVGeofence(std::string id, const QVCircularArea& area, std::string callbackClass, Status status,
               std::optional<platform::TimePoint> expirationDate = std::nullopt,
               std::optional<platform::TimePoint> lastStatusChange = std::nullopt);

    std::string id;
    QVCircularArea area;
    std::string callBackClass;
    Status status;
    std::optional<platform::TimePoint> expirationDate;
    std::optional<platform::TimePoint> lastStatusChange;
};

}  // namespace quorvel
