#pragma once
// A point on the Earth (degrees) and a circle around it (radius in metres, optional name and
// description): the area of a geofence, built by the host.
//
// The distance is the haversine on a sphere of 6371 km, computed step by step in a fixed order so
// that every build gives the same metres to the last bit (the project compiles without
// floating-point contraction). The inside test counts a point exactly on the edge as inside; a
// NaN distance or radius is outside.
//
// Both values have a JSON object form ({"latitude", "longitude"}; {"center", "radius", "name"?,
// "areaDesciption"?}) and a JSON text form; text failures are logged on the error channel.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/runtime/Object.h"

namespace quorvel {

/// Status of a geofence: 0 no position known yet, 1 inside, 2 outside.
enum class QVGeofenceStatus : std::int64_t { unknown = 0, inside = 1, outside = 2 };
/// The status of an integer: exactly 0, 1 or 2, else nothing.
std::optional<QVGeofenceStatus> geofenceStatusFrom(std::int64_t value);

class QVGeoPoint : public platform::Object {
public:
    QVGeoPoint(double latitude, double longitude) : latitude_(latitude), longitude_(longitude) {}

    double latitude() const { return latitude_; }
    void setLatitude(double latitude) { latitude_ = latitude; }
    double longitude() const { return longitude_; }
    void setLongitude(double longitude) { longitude_ = longitude; }

    /// "latitude: 45.0 longitude: 9.19".
    std::string description() const;
    /// A new point with the same coordinates.
    std::shared_ptr<QVGeoPoint> copy() const;

    /// {"latitude": number, "longitude": number}.
    nlohmann::json encodeToJson() const;
    /// A point of an object whose "latitude" and "longitude" are both numbers; else nothing.
    static std::shared_ptr<QVGeoPoint> decodeFromJson(const nlohmann::json& json);
    /// Compact JSON text; nothing (logged) when a coordinate is not finite.
    std::optional<std::string> serializeJsonInternal() const;
    /// A point of JSON text; nothing (logged when the text is not a JSON object).
    static std::shared_ptr<QVGeoPoint> deserializeJsonInternal(const std::string& jsonString);

private:
    double latitude_;
    double longitude_;
};

class QVCircularArea : public platform::Object {
public:
    /// Keeps a copy of `center`: later changes to the caller's point do not move the area.
    QVCircularArea(const QVGeoPoint& center, double radius,
                   std::optional<std::string> name = std::nullopt,
                   std::optional<std::string> areaDescription = std::nullopt);
    QVCircularArea(double latitude, double longitude, double radius,
                   std::optional<std::string> name = std::nullopt,
                   std::optional<std::string> areaDescription = std::nullopt);

    /// The centre, owned by the area (never null).
    const std::shared_ptr<QVGeoPoint>& center() const { return center_; }
    /// Shares `center` with the caller: a later change of that point moves the area. A null
    /// point is ignored.
    void setCenter(std::shared_ptr<QVGeoPoint> center);
    double radius() const { return radius_; }
    void setRadius(double radius) { radius_ = radius; }
    const std::optional<std::string>& name() const { return name_; }
    void setName(std::optional<std::string> name) { name_ = std::move(name); }
    const std::optional<std::string>& areaDescription() const { return areaDescription_; }
    void setAreaDescription(std::optional<std::string> areaDescription) {
        areaDescription_ = std::move(areaDescription);
    }

    /// "center: latitude: 45.0 longitude: 9.0 radius: 100.0 name: Home description: nil".
    std::string description() const;
    /// A new area with a copy of the centre and the same radius, name and description.
    std::shared_ptr<QVCircularArea> copy() const;

    /// Inside (radius ≥ distance from the centre) or outside; logs the distance.
    QVGeofenceStatus checkPositionWithLatitude(double latitude, double longitude) const;
    QVGeofenceStatus checkPositionWithQvPoint(const QVGeoPoint& geoPoint) const;

    /// Metres between two points given in degrees (haversine, 6371 km, fixed operation order);
    /// logs the distance on the geofence channel. Not clamped: nearly antipodal points may give
    /// NaN.
    static double getDistance(double lat1, double lon1, double lat2, double lon2);
    /// Degrees times (pi / 180).
    static double ToRadians(double degrees);

    /// Whether the area can be a geofence: a finite centre within ±90° and ±180°, and a finite
    /// radius of 0 or more.
    bool isValidForGeofence() const;

    /// {"center": point, "radius": number, "name"?, "areaDesciption"?}.
    nlohmann::json encodeToJson() const;
    /// An area of an object with a numeric "radius" and a readable "center"; else nothing.
    static std::shared_ptr<QVCircularArea> decodeFromJson(const nlohmann::json& json);
    std::optional<std::string> serializeJsonInternal() const;
    static std::shared_ptr<QVCircularArea> deserializeJsonInternal(const std::string& jsonString);

private:
    std::shared_ptr<QVGeoPoint> center_;
    double radius_;
    std::optional<std::string> name_;
    std::optional<std::string> areaDescription_;
};

}  // namespace quorvel
