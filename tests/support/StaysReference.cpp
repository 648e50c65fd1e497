/*
 * Finds stays greedily. From each arrival point it extends the run while the next point lies
 * within radius of the arrival. It keeps runs of two or more points that last minimumSeconds, and
 * places each stay at the mean of its points.
 */
#include "support/StaysReference.h"

#include <cmath>
#include <numbers>

#include "platform/location/Location.h"
#include "platform/simulator/Geo.h"

namespace quorvel::test {

namespace {

using platform::Coordinate2D;
namespace geo = platform::geo;

// The planar comparison is tried only for radii up to 1000 m with both latitudes within ±80°. A
// nonzero sign decides, negative meaning inside. Zero, or any case outside those limits, falls
// back to geodesicDistance.
bool withinGeodesic(const Coordinate2D& a, double cosLatA, const Coordinate2D& b, double radius) {
    constexpr double kPlaneLatitudeLimit = 80.0;
    constexpr double kPlaneRadiusLimit = 1000.0;
    if (radius <= kPlaneRadiusLimit && std::fabs(a.latitude) <= kPlaneLatitudeLimit &&
        std::fabs(b.latitude) <= kPlaneLatitudeLimit) {
        const int side = geo::compareDistanceNear(a, cosLatA, b, radius);
        if (side != 0) {
            return side < 0;
        }
    }
    return platform::geodesicDistance(a, b) <= radius;
}

}  // namespace

std::vector<platform::TrackStay> plainStays(const platform::Track& track, double radius,
                                            double minimumSeconds) {
    const auto& points = track.points();
    std::vector<platform::TrackStay> found;
    std::size_t i = 0;
    while (i < points.size()) {
        const Coordinate2D& arrival = points[i].coordinate;
        const double cosArrival = std::cos(arrival.latitude * std::numbers::pi / 180.0);
        std::size_t j = i;
        // The run ends at the first point outside the arrival's radius, even if later points come
        // back.
        while (j + 1 < points.size() &&
               withinGeodesic(arrival, cosArrival, points[j + 1].coordinate, radius)) {
            ++j;
        }
        double seconds =
            platform::toEpochSeconds(points[j].time) - platform::toEpochSeconds(points[i].time);
        // A lone point or a too-short run is not a stay. The search moves on by one point, so that
        // run's later points can still start a stay.
        if (j > i && seconds >= minimumSeconds) {
            Coordinate2D sum{0, 0};
            bool acrossMeridian = false;
            for (std::size_t k = i; k <= j; ++k) {
                sum.latitude += points[k].coordinate.latitude;
                sum.longitude += points[k].coordinate.longitude;
                acrossMeridian = acrossMeridian || std::fabs(points[k].coordinate.longitude -
                                                             arrival.longitude) > 180;
            }
            auto n = static_cast<double>(j - i + 1);
            Coordinate2D center{sum.latitude / n, sum.longitude / n};
            // Across the antimeridian, offsets from the arrival are wrapped and then averaged. For
            // 179.9, -179.9 and -179.9 the offsets are 0, 0.2 and 0.2, so the centre is near
            // -179.967.
            if (acrossMeridian) {
                double east = 0;
                for (std::size_t k = i; k <= j; ++k) {
                    east +=
                        geo::wrapLongitudeDelta(points[k].coordinate.longitude - arrival.longitude);
                }
                center.longitude = geo::wrapLongitudeDelta(arrival.longitude + east / n);
            }
            found.push_back(platform::TrackStay{center, points[i].time, points[j].time});
            i = j + 1;
        } else {
            ++i;
        }
    }
    return found;
}

}  // namespace quorvel::test
