/*
 * Holds one geofence, made of an id, a circular area, a callback class name, a status and two
 * optional dates, together with the string names of the geofence types. The JSON form nests the
 * area's own JSON and writes the dates as strings formatted by QVDateFormatter. A geofence owns a
 * copy of its area from construction; setArea swaps in a shared area and ignores null.
 */
#include "geofences/QVGeofence.h"

#include "diagnostics/QVDateFormatter.h"
#include "json/JsonText.h"

namespace quorvel {

namespace {

const char* const keyId = "id";
const char* const keyArea = "area";
const char* const keyCallbackClass = "callbackClass";
const char* const keyStatus = "status";
const char* const keyExpirationDate = "expirationDate";
const char* const keyLastChangeStatusDate = "lastChangeStatusDate";

/// A date member: a wire timestamp text. Absent, of another kind, or not a readable timestamp
/// (logged): nothing.
std::optional<platform::TimePoint> dateMember(const nlohmann::json& json, const char* key) {
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
        return std::nullopt;
    }
    return QVDateFormatter::dateUTCFromStringIfValid(found->get<std::string>());
}

}  // namespace

// Only two strings exist, and every type other than the default maps to the remote one.
std::string rawValue(QVGeofenceType type) {
    return type == QVGeofenceType::GeoFenceDefault ? "QvGeofenceList" : "QvGeoFenceRemote";
}

std::optional<QVGeofenceType> geofenceTypeFrom(const std::string& text) {
    // A linear search over allGeofenceTypes, so only listed types can be parsed back; an unknown
    // string, or one with different letter case, gives nothing.
    for (auto type : allGeofenceTypes()) {
        if (rawValue(type) == text) {
            return type;
        }
    }
    return std::nullopt;
}

// Built once on first use and returned by reference, so every caller iterates the same list.
const std::vector<QVGeofenceType>& allGeofenceTypes() {
    static const std::vector<QVGeofenceType> types = {QVGeofenceType::GeoFenceDefault,
                                                      QVGeofenceType::GeoFenceRemote};
    return types;
}

QVGeofence::QVGeofence(std::string id, const QVCircularArea& area, std::string callbackClass,
                       Status status, std::optional<platform::TimePoint> expirationDate,
                       std::optional<platform::TimePoint> lastStatusChange)
    : id_(std::move(id)),
      area_(area.copy()),
      callBackClass_(std::move(callbackClass)),
      status_(status),
      expirationDate_(expirationDate),
      lastStatusChange_(lastStatusChange) {}

void QVGeofence::setArea(std::shared_ptr<QVCircularArea> area) {
    if (area) {
        area_ = std::move(area);
    }
}

// Status and date are set together, so the stored date belongs to the status it accompanies.
void QVGeofence::changeStatusWith(Status status, platform::TimePoint statusDate) {
    setStatus(status);
    setLastStatusChange(statusDate);
}

std::string QVGeofence::description() const {
    std::string text = "id: " + id() + " area: " + area()->description() +
                       " callback: " + callBackClass() +
                       " status: " + std::to_string(static_cast<std::int64_t>(status()));
    if (expirationDate()) {
        text += " expiration date: " + QVDateFormatter::stringFromDate(*expirationDate());
    }
    if (lastStatusChange()) {
        text += " last change of status at date: " +
                QVDateFormatter::stringFromDate(*lastStatusChange());
    }
    return text;
}

nlohmann::json QVGeofence::encodeToJson() const {
    nlohmann::json json = {{keyId, id()},
                           {keyArea, area()->encodeToJson()},
                           {keyCallbackClass, callBackClass()},
                           {keyStatus, static_cast<std::int64_t>(status())}};
    if (expirationDate()) {
        json[keyExpirationDate] = QVDateFormatter::stringFromDate(*expirationDate());
    }
    if (lastStatusChange()) {
        json[keyLastChangeStatusDate] = QVDateFormatter::stringFromDate(*lastStatusChange());
    }
    return json;
}

std::shared_ptr<QVGeofence> QVGeofence::decodeFromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        return nullptr;
    }
    auto id = json.find(keyId);
    auto callbackClass = json.find(keyCallbackClass);
    auto status = json.find(keyStatus);
    auto area = json.find(keyArea);
    // The status member only has to be present here; wholeNumber judges its kind next. Dates are
    // optional, and an unreadable date is dropped instead of refusing the geofence.
    if (id == json.end() || !id->is_string() || callbackClass == json.end() ||
        !callbackClass->is_string() || status == json.end() || area == json.end() ||
        !area->is_object()) {
        return nullptr;
    }
    auto statusNumber = json_text::wholeNumber(*status);
    if (!statusNumber) {
        return nullptr;
    }
    auto expirationDate = dateMember(json, keyExpirationDate);
    auto lastStatusChange = dateMember(json, keyLastChangeStatusDate);
    auto circle = QVCircularArea::decodeFromJson(*area);
    // Example: status 3 passes wholeNumber, but geofenceStatusFrom refuses it, so the whole
    // geofence decodes as null; the same happens when the area has no readable centre.
    auto statusValue = geofenceStatusFrom(*statusNumber);
    if (!circle || !statusValue) {
        return nullptr;
    }
    // The constructor copies the decoded area, so no other object shares it.
    return std::make_shared<QVGeofence>(id->get<std::string>(), *circle,
                                        callbackClass->get<std::string>(), *statusValue,
                                        expirationDate, lastStatusChange);
}

std::optional<std::string> QVGeofence::serializeJsonInternal() const {
    return json_text::writeLogged(encodeToJson(), "Geofence - invalid json to convert",
                                  "Failed to convert to string: ");
}

std::shared_ptr<QVGeofence> QVGeofence::deserializeJsonInternal(const std::string& jsonString) {
    // Only text that parses as a JSON object reaches decodeFromJson; other text is logged by the
    // helper under "Geofence".
    auto object = json_text::parseObjectLogged(jsonString, "Geofence");
    return object ? decodeFromJson(*object) : nullptr;
}

}  // namespace quorvel
