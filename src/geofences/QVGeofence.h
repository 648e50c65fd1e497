#pragma once
// One local geofence: its area, the id the registry gave it, the name of the host listener class,
// the status of the last evaluation and two optional dates. The registry, the host and every
// listener call share the same object.
//
// JSON form: {"id", "area", "callbackClass", "status" (0, 1 or 2), "expirationDate"?,
// "lastChangeStatusDate"?}, dates as wire timestamps. A stored date that does not read as a wire
// timestamp is dropped (logged): the record keeps no expiry rather than expiring at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "geofences/QVCircularArea.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/Object.h"

namespace quorvel {

/// The two geofence lists, by their store keys.
enum class QVGeofenceType { GeoFenceDefault, GeoFenceRemote };
/// "QvGeofenceList" or "QvGeoFenceRemote".
std::string rawValue(QVGeofenceType type);
/// The type of exactly one of those two texts; else nothing.
std::optional<QVGeofenceType> geofenceTypeFrom(const std::string& text);
/// Every type, in order: the host's list first, then the remote one.
const std::vector<QVGeofenceType>& allGeofenceTypes();

class QVGeofence : public platform::Object {
public:
    using Status = QVGeofenceStatus;

    /// Keeps a copy of `area`: later changes to the caller's circle do not reach the record.
    QVGeofence(std::string id, const QVCircularArea& area, std::string callbackClass, Status status,
               std::optional<platform::TimePoint> expirationDate = std::nullopt,
               std::optional<platform::TimePoint> lastStatusChange = std::nullopt);

    const std::string& id() const { return id_; }
    void setId(std::string id) { id_ = std::move(id); }
    const std::shared_ptr<QVCircularArea>& area() const { return area_; }
    /// Stores the given area itself (shared with the caller); a null area is ignored.
    void setArea(std::shared_ptr<QVCircularArea> area);
    const std::string& callBackClass() const { return callBackClass_; }
    void setCallBackClass(std::string callBackClass) { callBackClass_ = std::move(callBackClass); }
    Status status() const { return status_; }
    void setStatus(Status status) { status_ = status; }
    const std::optional<platform::TimePoint>& expirationDate() const { return expirationDate_; }
    void setExpirationDate(std::optional<platform::TimePoint> date) { expirationDate_ = date; }
    const std::optional<platform::TimePoint>& lastStatusChange() const { return lastStatusChange_; }
    void setLastStatusChange(std::optional<platform::TimePoint> date) { lastStatusChange_ = date; }

    /// Sets the status, then the time of the change.
    void changeStatusWith(Status status, platform::TimePoint statusDate);

    /// "id: 1 area: ... callback: Host.Listener status: 1" and the dates when present.
    std::string description() const;

    nlohmann::json encodeToJson() const;
    /// A record of an object with a text "id", a text "callbackClass", a "status" of 0, 1 or 2
    /// and a readable "area"; else nothing (not logged).
    static std::shared_ptr<QVGeofence> decodeFromJson(const nlohmann::json& json);
    std::optional<std::string> serializeJsonInternal() const;
    static std::shared_ptr<QVGeofence> deserializeJsonInternal(const std::string& jsonString);

private:
    std::string id_;
    std::shared_ptr<QVCircularArea> area_;
    std::string callBackClass_;
    Status status_;
    std::optional<platform::TimePoint> expirationDate_;
    std::optional<platform::TimePoint> lastStatusChange_;
};

}  // namespace quorvel
