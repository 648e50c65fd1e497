#pragma once
// A point on the Earth (degrees) and a circle around it (radius in metres, optional name and
// description): the area of a geofence, built by the host.
//
// stand-in until the owning subsystem lands: the values and the inside test, without the JSON
// forms and text forms.
#include <optional>
#include <string>

#include "platform/runtime/Object.h"

namespace quorvel {

class QVGeoPoint : public platform::Object {
public:
    QVGeoPoint(double latitude = 0.0, double longitude = 0.0)
        : latitude(latitude), longitude(longitude) {}
    double latitude;
    double longitude;
};

class QVCircularArea : public platform::Object {
public:
    QVCircularArea(const QVGeoPoint& center, double radius,
                   std::optional<std::string> name = std::nullopt,
                   std::optional<std::string> areaDescription = std::nullopt);
    QVCircularArea(double latitude, double longitude, double radius,
                   std::optional<std::string> name = std::nullopt,
                   std::optional<std::string> areaDescription = std::nullopt);

    QVGeoPoint center;
    double radius;
    std::optional<std::string> name;
    std::optional<std::string> areaDescription;

    /// True when the point lies within the radius of the centre (haversine, 6371 km).
    bool contains(double latitude, double longitude) const;
};

}  // namespace quorvel
