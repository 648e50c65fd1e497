/*
 * Converts between degrees and radians, derives a ring size from a home radius, and places eight
 * border circles around a position using the spherical destination-point formula. Also computes
 * the average speed between two fixes. retrieveBorderRegions recomputes and caches the ring size
 * only when the radius changes; every other call reuses the cached accuracy, distance and
 * simpleDistance.
 */
#include "tracking/MathMonitoringRegion.h"

#include <cmath>
#include <numbers>
#include <string>
#include <utility>

#include "platform/runtime/DecimalFormat.h"

namespace quorvel {

// For example, 90 degrees gives pi/2 and 180 gives pi; getDegree is the exact inverse.
double MathMonitoringRegion::getRadians(double degrees) const {
    return degrees / 180.0 * std::numbers::pi;
}

double MathMonitoringRegion::getDegree(double radians) const {
    return radians * (180.0 / std::numbers::pi);
}

// Worked at 22.5 degrees: across = 0.38268r and along = r + (r - 0.92388r) = 1.07612r, so the
// result is sqrt(0.14645 + 1.15803)r = 1.14214r, which is the border circle radius.
double MathMonitoringRegion::getDistanceCenter(double radius, double angle) const {
    const double t = getRadians(angle);
    const double across = radius * std::sin(t);
    const double along = radius + (radius - radius * std::cos(t));
    return std::sqrt(std::pow(across, 2) + std::pow(along, 2));
}

std::vector<platform::CircularRegion> MathMonitoringRegion::retrieveBorderRegions(
    const platform::Location& location, double radius, const std::string& timestampIdentifier,
    const std::string& prefix) {
    // The cache is refreshed only for a positive radius that differs from the last one. For r =
    // 100 m, simpleDistance is about 114.21 m and distance is 214.21 / 6371000, about 3.362e-5
    // rad, so the border circles touch the home circle.
    if (radius > 0 && radius != accuracy) {
        accuracy = radius;
        simpleDistance = getDistanceCenter(radius, 22.5);
        distance = (simpleDistance + radius) / R;
    }
    constexpr double pi = std::numbers::pi;
    const double phi1 = getRadians(location.latitude());
    const double lambda1 = getRadians(location.longitude());
    const double delta = distance;

    std::vector<platform::CircularRegion> regions;
    regions.reserve(angles.size());
    for (double bearing : angles) {
        const double theta = getRadians(bearing);
        // Destination point on a sphere: the latitude and longitude reached from (phi1, lambda1)
        // by travelling the angular distance delta along bearing theta.
        const double phi2 = std::asin(std::sin(phi1) * std::cos(delta) +
                                      std::cos(phi1) * std::sin(delta) * std::cos(theta));
        double lambda2 = lambda1 + std::atan2(std::sin(theta) * std::sin(delta) * std::cos(phi1),
                                              std::cos(delta) - std::sin(phi1) * std::sin(phi2));
        // Wraps the longitude into [-pi, pi). lambda1 + atan2 is never below -2pi, so the fmod
        // argument stays positive. For example, 3.2 becomes fmod(12.6248, 2pi) - pi = -3.0832,
        // which is 3.2 - 2pi.
        lambda2 = std::fmod(lambda2 + 3 * pi, 2 * pi) - pi;

        // For prefix "QVRegion-" and bearing 45 this builds "QVRegion-bearing: 45.0 (" +
        // timestampIdentifier + ")".
        std::string identifier = prefix + "bearing: ";
        platform::decimal::appendFixed(identifier, bearing, 1);
        identifier += " (" + timestampIdentifier + ")";
        regions.emplace_back(platform::Coordinate2D{getDegree(phi2), getDegree(lambda2)},
                             simpleDistance, std::move(identifier));
    }
    return regions;
}

// The absolute time difference makes the result the same whichever fix is passed first.
double LocationUtility::getAverageSpeed(const platform::Location& first,
                                        const platform::Location& second) {
    const double seconds =
        std::chrono::duration_cast<platform::Seconds>(first.timestamp() - second.timestamp())
            .count();
    return first.distance(second) / std::fabs(seconds);
}

}  // namespace quorvel
