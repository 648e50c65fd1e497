/*
 * Models a geofence area as a circle on a sphere: a point in degrees and a radius in metres around
 * it, with a haversine distance and an inside/outside test. Each type converts to a JSON object
 * and to JSON text. The text form goes through shared helpers that log failures, and QVGeofence
 * nests the object form inside its own JSON. Decoding refuses rather than fills in defaults: a
 * missing or non-numeric coordinate or radius, or an unreadable centre, yields null. An area owns
 * a copy of its centre after construction and copy(), while setCenter shares the caller's point.
 */
#include "geofences/QVCircularArea.h"

#include <cmath>

#include "diagnostics/Log.h"
#include "json/JsonText.h"
#include "positions/DecimalText.h"

namespace quorvel {

namespace {

// Key strings shared by encode and decode; renaming one stops decode from reading JSON already
// stored under the old spelling.
const char* const keyLatitude = "latitude";
const char* const keyLongitude = "longitude";
const char* const keyCenter = "center";
const char* const keyRadius = "radius";
const char* const keyName = "name";
const char* const keyDescription = "areaDesciption";

/// The double nearest to pi.
constexpr double kPi = 3.141592653589793;

std::optional<std::string> writeText(const nlohmann::json& object, const std::string& typeName) {
    return json_text::writeLogged(object, typeName + " - invalid json to convert",
                                  "Failed to convert to string: ");
}

std::optional<nlohmann::json> readObject(const std::string& text, const char* typeName) {
    return json_text::parseObjectLogged(text, typeName);
}

// Absent and non-string members both give nothing, so a name sent as a number or as null decodes
// as no name instead of refusing the area.
std::optional<std::string> textMember(const nlohmann::json& json, const char* key) {
    auto found = json.find(key);
    if (found == json.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace

// Accepts exactly the three enumerator values; 3 or -1 gives nothing, so an out-of-range number is
// never cast into the enum.
std::optional<QVGeofenceStatus> geofenceStatusFrom(std::int64_t value) {
    if (value < 0 || value > 2) {
        return std::nullopt;
    }
    return static_cast<QVGeofenceStatus>(value);
}

// --- QVGeoPoint ------------------------------------------------------------------------------

std::string QVGeoPoint::description() const {
    return "latitude: " + decimalText(latitude()) + " longitude: " + decimalText(longitude());
}

std::shared_ptr<QVGeoPoint> QVGeoPoint::copy() const {
    return std::make_shared<QVGeoPoint>(latitude(), longitude());
}

nlohmann::json QVGeoPoint::encodeToJson() const {
    return {{keyLatitude, latitude()}, {keyLongitude, longitude()}};
}

// Integer and floating members both count as numbers and are converted to double; a string such as
// "45" is refused.
std::shared_ptr<QVGeoPoint> QVGeoPoint::decodeFromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        return nullptr;
    }
    auto latitude = json.find(keyLatitude);
    auto longitude = json.find(keyLongitude);
    if (latitude == json.end() || !latitude->is_number() || longitude == json.end() ||
        !longitude->is_number()) {
        return nullptr;
    }
    return std::make_shared<QVGeoPoint>(latitude->get<double>(), longitude->get<double>());
}

std::optional<std::string> QVGeoPoint::serializeJsonInternal() const {
    return writeText(encodeToJson(), "QVGeoPoint");
}

std::shared_ptr<QVGeoPoint> QVGeoPoint::deserializeJsonInternal(const std::string& jsonString) {
    auto object = readObject(jsonString, "QVGeoPoint");
    return object ? decodeFromJson(*object) : nullptr;
}

// --- QVCircularArea --------------------------------------------------------------------------

QVCircularArea::QVCircularArea(const QVGeoPoint& center, double radius,
                               std::optional<std::string> name,
                               std::optional<std::string> areaDescription)
    : center_(center.copy()),
      radius_(radius),
      name_(std::move(name)),
      areaDescription_(std::move(areaDescription)) {}

QVCircularArea::QVCircularArea(double latitude, double longitude, double radius,
                               std::optional<std::string> name,
                               std::optional<std::string> areaDescription)
    : center_(std::make_shared<QVGeoPoint>(latitude, longitude)),
      radius_(radius),
      name_(std::move(name)),
      areaDescription_(std::move(areaDescription)) {}

void QVCircularArea::setCenter(std::shared_ptr<QVGeoPoint> center) {
    if (center) {
        center_ = std::move(center);
    }
}

std::string QVCircularArea::description() const {
    return "center: " + center()->description() + " radius: " + decimalText(radius()) +
           " name: " + name().value_or("nil") +
           " description: " + areaDescription().value_or("nil");
}

std::shared_ptr<QVCircularArea> QVCircularArea::copy() const {
    return std::make_shared<QVCircularArea>(*center(), radius(), name(), areaDescription());
}

// Example: 180 degrees gives kPi, and 90 degrees gives kPi / 2.
double QVCircularArea::ToRadians(double degrees) {
    const double q = kPi / 180.0;
    return degrees * q;
}

double QVCircularArea::getDistance(double lat1, double lon1, double lat2, double lon2) {
    // Every step is one rounding, in this order; the build never fuses them.
    const double dLat = ToRadians(lat2 - lat1);
    const double dLon = ToRadians(lon2 - lon1);
    // Worked example from (0, 0) to (0, 1): dLat is 0, so h is 0; k is 1; t is sin(0.0087266),
    // about 0.0087265; a is about 7.6152e-5; c doubles to about 0.0174533, which gives about
    // 111.195 km, or 111195 m.
    const double s = std::sin(dLat / 2.0);
    const double h = s * s;
    const double k = std::cos(ToRadians(lat1)) * std::cos(ToRadians(lat2));
    const double t = std::sin(dLon / 2.0);
    const double kt = k * t;
    const double a = h + kt * t;
    double c = std::atan2(std::sqrt(a), std::sqrt(1.0 - a));
    c = c + c;
    const double kilometres = c * 6371.0;
    const double distance = kilometres * 1000.0;
    Log::logGeofence("distance between the points is " + decimalText(distance));
    return distance;
}

QVGeofenceStatus QVCircularArea::checkPositionWithLatitude(double latitude,
                                                           double longitude) const {
    const auto& centre = center();
    const double d = getDistance(latitude, longitude, centre->latitude(), centre->longitude());
    // The comparison is ≥, so a point exactly at the radius is inside: with radius 100, a distance
    // of 100.0 is inside and 100.0001 is outside.
    return radius() >= d ? QVGeofenceStatus::inside : QVGeofenceStatus::outside;
}

QVGeofenceStatus QVCircularArea::checkPositionWithQvPoint(const QVGeoPoint& geoPoint) const {
    return checkPositionWithLatitude(geoPoint.latitude(), geoPoint.longitude());
}

bool QVCircularArea::isValidForGeofence() const {
    const double lat = center()->latitude();
    const double lon = center()->longitude();
    // Example: a centre latitude of 90.5, a NaN longitude or a radius of -1 each fails. A radius
    // of 0 passes and gives a circle that holds only its centre.
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90.0 &&
           std::fabs(lon) <= 180.0 && std::isfinite(radius()) && radius() >= 0.0;
}

nlohmann::json QVCircularArea::encodeToJson() const {
    // Name and description are written only when present. Decode then finds them absent and
    // restores empty optionals, so a round trip keeps both.
    nlohmann::json json = {{keyCenter, center()->encodeToJson()}, {keyRadius, radius()}};
    if (name()) {
        json[keyName] = *name();
    }
    if (areaDescription()) {
        json[keyDescription] = *areaDescription();
    }
    return json;
}

std::shared_ptr<QVCircularArea> QVCircularArea::decodeFromJson(const nlohmann::json& json) {
    if (!json.is_object()) {
        return nullptr;
    }
    auto radius = json.find(keyRadius);
    if (radius == json.end() || !radius->is_number()) {
        return nullptr;
    }
    // An area whose centre cannot be read is refused: it would otherwise become a circle around
    // latitude 0, longitude 0, a place the host never asked for.
    auto center = json.find(keyCenter);
    // A centre that is present but is not an object with two numeric coordinates also ends as null
    // here.
    auto point = center == json.end() ? nullptr : QVGeoPoint::decodeFromJson(*center);
    if (!point) {
        return nullptr;
    }
    // The constructor copies the decoded point, so the returned area owns its own centre.
    return std::make_shared<QVCircularArea>(
        *point, radius->get<double>(), textMember(json, keyName), textMember(json, keyDescription));
}

std::optional<std::string> QVCircularArea::serializeJsonInternal() const {
    return writeText(encodeToJson(), "QVCircularArea");
}

std::shared_ptr<QVCircularArea> QVCircularArea::deserializeJsonInternal(
    const std::string& jsonString) {
    // Text that is not a JSON object stops here with the helper's log. An object that lacks
    // required members returns null without a log.
    auto object = readObject(jsonString, "QVCircularArea");
    return object ? decodeFromJson(*object) : nullptr;
}

}  // namespace quorvel
