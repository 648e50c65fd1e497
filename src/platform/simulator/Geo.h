#pragma once
// Fast local geometry for the simulator's own bookkeeping (region crossings, significant-change
// distances, the distance filter, noise offsets). Within a few kilometres a tangent plane with the
// WGS-84 radii of curvature agrees with the geodesic to well under a millimetre per kilometre;
// `exceeds` falls back to the exact geodesic near its threshold so that no decision at an exact
// edge depends on the approximation.
#include "platform/location/Location.h"

namespace quorvel::platform::geo {

/// A difference of longitudes (or a longitude) brought into -180..180 degrees: the shorter way
/// round.
inline double wrapLongitudeDelta(double d) {
    while (d > 180.0) {
        d -= 360.0;
    }
    while (d < -180.0) {
        d += 360.0;
    }
    return d;
}
/// Approximate distance in metres (tangent plane at the mid-latitude).
double approxDistance(const Coordinate2D& a, const Coordinate2D& b);
/// Whether the distance from a to b is strictly greater than `threshold` (exact near the edge).
bool exceeds(const Coordinate2D& a, const Coordinate2D& b, double threshold);
/// The distance, exact when it is within `band` metres of `threshold`, approximate otherwise.
double distanceNear(const Coordinate2D& a, const Coordinate2D& b, double threshold,
                    double band = 2.0);
/// How `distanceNear(a, b, threshold, band)` compares with `threshold` (-1 below or equal, +1
/// above) when bounds of the distance that need no trigonometry settle it; 0 when they do not
/// (then call distanceNear). `cosLatA` is the cosine of a's latitude, computed once for many b.
int compareDistanceNear(const Coordinate2D& a, double cosLatA, const Coordinate2D& b,
                        double threshold, double band = 2.0);
/// `c` moved by `east` and `north` metres.
Coordinate2D offset(const Coordinate2D& c, double east, double north);
/// Initial bearing from a to b in degrees, 0..360 (0 when the points coincide).
double bearing(const Coordinate2D& a, const Coordinate2D& b);
/// Metres per degree of latitude and of longitude at latitude `lat` (WGS-84).
void metresPerDegree(double lat, double& perLat, double& perLon);

}  // namespace quorvel::platform::geo
