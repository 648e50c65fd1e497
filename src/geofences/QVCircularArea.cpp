// stand-in until the owning subsystem lands
#include "geofences/QVCircularArea.h"

#include <cmath>

namespace quorvel {

QVCircularArea::QVCircularArea(const QVGeoPoint& center, double radius,
                               std::optional<std::string> name,
                               std::optional<std::string> areaDescription)
    : center(center.latitude, center.longitude),
      radius(radius),
      name(std::move(name)),
      areaDescription(std::move(areaDescription)) {}

QVCircularArea::QVCircularArea(double latitude, double longitude, double radius,
                               std::optional<std::string> name,
                               std::optional<std::string> areaDescription)
    : QVCircularArea(QVGeoPoint(latitude, longitude), radius, std::move(name),
                     std::move(areaDescription)) {}

bool QVCircularArea::contains(double latitude, double longitude) const {
    const double toRadians = M_PI / 180.0;
    const double dLat = (center.latitude - latitude) * toRadians;
    const double dLon = (center.longitude - longitude) * toRadians;
    const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                     std::cos(latitude * toRadians) * std::cos(center.latitude * toRadians) *
                         std::sin(dLon / 2) * std::sin(dLon / 2);
    const double distance = 2 * std::atan2(std::sqrt(a), std::sqrt(1.0 - a)) * 6371.0 * 1000.0;
    return radius >= distance;
}

}  // namespace quorvel
