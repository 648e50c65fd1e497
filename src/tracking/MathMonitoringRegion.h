#pragma once
// The geometry of the ring of border circles that a region-based tracker keeps around the device:
// for a position and a home radius, eight circles placed around the home circle at the eight
// compass bearings, on a spherical Earth. Nothing here registers anything with the platform; the
// caller starts and stops the monitoring of the circles.
//
// Each tracker owns one instance: it caches the ring size of the last home radius it computed.
#include <array>
#include <string>
#include <vector>

#include "platform/location/Location.h"

namespace quorvel {

class MathMonitoringRegion {
public:
    MathMonitoringRegion() = default;

    /// Bearings of the border circles, degrees clockwise from north, in ring order.
    const std::array<double, 8> angles{0.0, 45.0, 90.0, 135.0, 180.0, 225.0, 270.0, 315.0};
    /// Earth radius (m).
    const double R = 6371000.0;

    double getRadians(double degrees) const;
    double getDegree(double radians) const;
    /// The distance between the point 2r from a centre on some axis and the point of the circle of
    /// radius r about that centre at `angle` degrees from that axis: r * sqrt(5 - 4 cos(angle)).
    double getDistanceCenter(double radius, double angle) const;

    /// The eight border circles around `location` for the home radius `accuracy`, in bearing
    /// order. Each has radius 1.1421391640053558 * accuracy, its centre 2.1421391640053558 *
    /// accuracy from the location, and the identifier prefix + "bearing: " + bearing (one
    /// decimal) + " (" + timestampIdentifier + ")". A radius that is not above 0 reuses the ring
    /// size computed last (0 on a fresh instance).
    std::vector<platform::CircularRegion> retrieveBorderRegions(
        const platform::Location& location, double accuracy, const std::string& timestampIdentifier,
        const std::string& prefix = "QVRegion-");

    /// Home radius the cached ring size belongs to (-1 before the first computation).
    double getAccuracy() const { return accuracy; }
    /// Angular distance (rad) from the home centre to each border centre.
    double getDistance() const { return distance; }
    /// Radius (m) of each border circle.
    double getSimpleDistance() const { return simpleDistance; }

private:
    double accuracy = -1.0;
    double distance = 0.0;
    double simpleDistance = 0.0;
};

/// Kinematics between two fixes.
class LocationUtility {
public:
    LocationUtility() = delete;
    /// Distance between the two fixes divided by the absolute difference of their times (m/s). Not
    /// guarded: equal times give infinity (or NaN for equal places).
    static double getAverageSpeed(const platform::Location& first,
                                  const platform::Location& second);
};

}  // namespace quorvel
