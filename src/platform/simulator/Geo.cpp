#include "platform/simulator/Geo.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quorvel::platform::geo {
namespace {
constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
constexpr double kE2 = kF * (2.0 - kF);
constexpr double kDeg = std::numbers::pi / 180.0;

}  // namespace

void metresPerDegree(double lat, double& perLat, double& perLon) {
    double s = std::sin(lat * kDeg);
    double w = 1.0 - kE2 * s * s;
    double m = kA * (1.0 - kE2) / (w * std::sqrt(w));
    double n = kA / std::sqrt(w);
    perLat = m * kDeg;
    perLon = n * std::cos(lat * kDeg) * kDeg;
}

namespace {
// Metres north and east from a to b on the tangent plane at their mid-latitude.
void localDelta(const Coordinate2D& a, const Coordinate2D& b, double& north, double& east) {
    double perLat = 0;
    double perLon = 0;
    metresPerDegree((a.latitude + b.latitude) / 2.0, perLat, perLon);
    north = (b.latitude - a.latitude) * perLat;
    east = wrapLongitudeDelta(b.longitude - a.longitude) * perLon;
}
}  // namespace

double approxDistance(const Coordinate2D& a, const Coordinate2D& b) {
    double dn = 0;
    double de = 0;
    localDelta(a, b, dn, de);
    return std::hypot(dn, de);
}

double distanceNear(const Coordinate2D& a, const Coordinate2D& b, double threshold, double band) {
    double d = approxDistance(a, b);
    if (std::fabs(d - threshold) <= band + threshold * 1e-4) {
        return geodesicDistance(a, b);
    }
    return d;
}

int compareDistanceNear(const Coordinate2D& a, double cosLatA, const Coordinate2D& b,
                        double threshold, double band) {
    // approxDistance uses the radii of curvature at the mid-latitude: metres per degree of
    // latitude lie between kA(1-e2) and kA/sqrt(1-e2) (times kDeg), of longitude between kA and
    // kA/sqrt(1-e2) times the cosine of the mid-latitude, which differs from cosLatA by at most
    // half the latitude difference (in radians).
    static const double perLatLow = kA * (1.0 - kE2) * kDeg;
    static const double perLatHigh = kA / std::sqrt(1.0 - kE2) * kDeg;
    static const double perLonLow = kA * kDeg;
    static const double perLonHigh = kA / std::sqrt(1.0 - kE2) * kDeg;
    const double dLat = std::fabs(b.latitude - a.latitude);
    const double dLon = std::fabs(wrapLongitudeDelta(b.longitude - a.longitude));
    const double cosDrift = dLat / 2.0 * kDeg;
    const double cosLow = std::max(0.0, cosLatA - cosDrift);
    const double cosHigh = std::min(1.0, cosLatA + cosDrift);
    const double northLow = dLat * perLatLow;
    const double northHigh = dLat * perLatHigh;
    const double eastLow = dLon * perLonLow * cosLow;
    const double eastHigh = dLon * perLonHigh * cosHigh;
    // Squares, with a margin far above the rounding of either computation.
    const double lowSquared = (northLow * northLow + eastLow * eastLow) * (1.0 - 1e-9);
    const double highSquared = (northHigh * northHigh + eastHigh * eastHigh) * (1.0 + 1e-9);
    // Outside the band distanceNear answers the approximate distance itself.
    const double edge = band + threshold * 1e-4;
    const double above = threshold + edge;
    const double below = threshold - edge;
    if (above > 0 && lowSquared > above * above) {
        return 1;
    }
    if (below > 0 && highSquared < below * below) {
        return -1;
    }
    return 0;
}

bool exceeds(const Coordinate2D& a, const Coordinate2D& b, double threshold) {
    return distanceNear(a, b, threshold) > threshold;
}

Coordinate2D offset(const Coordinate2D& c, double east, double north) {
    double perLat = 0;
    double perLon = 0;
    metresPerDegree(c.latitude, perLat, perLon);
    Coordinate2D r{c.latitude + north / perLat,
                   c.longitude + (perLon > 1e-9 ? east / perLon : 0.0)};
    if (r.latitude > 90.0) {
        r.latitude = 90.0;
    }
    if (r.latitude < -90.0) {
        r.latitude = -90.0;
    }
    r.longitude = wrapLongitudeDelta(r.longitude);
    return r;
}

double bearing(const Coordinate2D& a, const Coordinate2D& b) {
    double dn = 0;
    double de = 0;
    localDelta(a, b, dn, de);
    if (dn == 0.0 && de == 0.0) {
        return 0.0;
    }
    double deg = std::atan2(de, dn) / kDeg;
    return deg < 0 ? deg + 360.0 : deg;
}

}  // namespace quorvel::platform::geo
