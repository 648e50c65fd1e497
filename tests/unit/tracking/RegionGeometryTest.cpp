// The ring of border circles around a position, and the average speed between two fixes.
#include <cmath>
#include <numbers>

#include "TrackingTestSupport.h"
#include "tracking/MathMonitoringRegion.h"

using namespace quorvel;
using namespace quorvel::test;
using platform::Coordinate2D;

namespace {

// Border circles have radius accuracy × kBorderFactor and lie at accuracy × kCentreFactor from the
// position. Because the centre factor is exactly one more, each border circle's near edge sits on
// the home circle's edge: for 100 m, 214.2 − 114.2 = 100 m.
constexpr double kBorderFactor = 1.1421391640053558;
constexpr double kCentreFactor = 2.1421391640053558;

double radians(double d) {
    return d * std::numbers::pi / 180.0;
}

// Great-circle distance and initial bearing on the ring's sphere (R = 6371 km).
double sphereDistance(const Coordinate2D& a, const Coordinate2D& b) {
    const double dphi = radians(b.latitude - a.latitude);
    const double dlambda = radians(b.longitude - a.longitude);
    // The haversine term uses only squared half-angle sines, so a longitude difference of nearly
    // 360° gives the same distance as a tiny one, which the antimeridian test relies on.
    const double h = std::pow(std::sin(dphi / 2), 2) + std::cos(radians(a.latitude)) *
                                                           std::cos(radians(b.latitude)) *
                                                           std::pow(std::sin(dlambda / 2), 2);
    return 2 * 6371000.0 * std::asin(std::sqrt(h));
}
double sphereBearing(const Coordinate2D& a, const Coordinate2D& b) {
    const double phi1 = radians(a.latitude), phi2 = radians(b.latitude);
    const double dlambda = radians(b.longitude - a.longitude);
    const double y = std::sin(dlambda) * std::cos(phi2);
    const double x =
        std::cos(phi1) * std::sin(phi2) - std::sin(phi1) * std::cos(phi2) * std::cos(dlambda);
    // atan2 yields (−180, 180]; adding 360 and taking fmod moves the result into [0, 360), so −90
    // becomes 270.
    return std::fmod(std::atan2(y, x) * 180.0 / std::numbers::pi + 360.0, 360.0);
}

platform::Location point(double lat, double lng) {
    // Only the coordinate matters to the ring; accuracy, speeds and time are fixed.
    return platform::Location(Coordinate2D{lat, lng}, 0, 5, 5, -1, -1, defaultStartTime());
}

}  // namespace

TEST(RegionGeometry, RingAroundThePositionHasTheDocumentedCentresRadiiAndIdentifiers) {
    MathMonitoringRegion ring;
    const auto regions =
        ring.retrieveBorderRegions(point(45.0, 7.0), 100.0, "2019-06-01T08:00:00Z");
    ASSERT_EQ(regions.size(), 8u);
    // The example points: due north first, then bearing 90.
    EXPECT_NEAR(regions[0].center().latitude, 45.0019265, 1e-7);
    EXPECT_NEAR(regions[0].center().longitude, 7.0, 1e-7);
    EXPECT_NEAR(regions[2].center().latitude, 45.0, 1e-7);
    EXPECT_NEAR(regions[2].center().longitude, 7.0027244, 1e-7);
    for (std::size_t i = 0; i < regions.size(); ++i) {
        SCOPED_TRACE(i);
        // Circle i sits at bearing 45·i, clockwise from north.
        const double bearing = 45.0 * static_cast<double>(i);
        EXPECT_DOUBLE_EQ(regions[i].radius(), 100.0 * kBorderFactor);
        EXPECT_NEAR(sphereDistance({45.0, 7.0}, regions[i].center()), 100.0 * kCentreFactor, 1e-6);
        const double seen = sphereBearing({45.0, 7.0}, regions[i].center());
        // std::remainder folds the difference into [−180, 180], so a bearing read as 359.9999 for
        // circle 0 still counts as 0.
        EXPECT_NEAR(std::remainder(seen - bearing, 360.0), 0.0, 1e-6);
        char expected[80];
        // Identifiers carry the bearing with one decimal and the passed timestamp in parentheses,
        // after the default QVRegion- prefix.
        std::snprintf(expected, sizeof expected, "QVRegion-bearing: %.1f (2019-06-01T08:00:00Z)",
                      bearing);
        EXPECT_EQ(regions[i].identifier(), expected);
    }
    EXPECT_EQ(regions[1].identifier(), "QVRegion-bearing: 45.0 (2019-06-01T08:00:00Z)");
    // Another feature's prefix.
    EXPECT_EQ(
        ring.retrieveBorderRegions(point(45.0, 7.0), 100.0, "ts", "QVStreaming-")[7].identifier(),
        "QVStreaming-bearing: 315.0 (ts)");
    // The border factor equals getDistanceCenter for radius 1 and 22.5°, half the 45° step between
    // neighbouring circles.
    EXPECT_DOUBLE_EQ(ring.getDistanceCenter(1.0, 22.5), kBorderFactor);
}

TEST(RegionGeometry, LongitudesWrapIntoTheHalfOpenRange) {
    struct Case {
        double lng;
        std::size_t index;  // border circle that crosses the antimeridian
        double expectedLng;
    };
    MathMonitoringRegion ring;
    // Near the antimeridian the east circle (index 2) or the west circle (index 6) crosses it. At
    // exactly 180 the north circle keeps that longitude, which the half-open range writes as −180.
    for (const Case& c : {Case{179.9999, 2, -179.9981438}, Case{-179.9999, 6, 179.9981438},
                          Case{180.0, 0, -180.0}}) {
        SCOPED_TRACE(c.lng);
        const auto regions = ring.retrieveBorderRegions(point(10.0, c.lng), 100.0, "ts");
        for (const auto& region : regions) {
            EXPECT_GE(region.center().longitude, -180.0);
            EXPECT_LT(region.center().longitude, 180.0);
            // Distances still match across the wrap because the haversine only uses the sine of
            // half the longitude difference.
            EXPECT_NEAR(sphereDistance({10.0, c.lng}, region.center()), 100.0 * kCentreFactor,
                        1e-6);
        }
        EXPECT_NEAR(regions[c.index].center().longitude, c.expectedLng, 1e-7);
    }
}

TEST(RegionGeometry, RingSizeIsCachedPerRadiusAndANonPositiveRadiusKeepsTheCache) {
    MathMonitoringRegion fresh;
    // Nothing computed yet: radius 0, every centre on the position itself.
    for (const auto& region : fresh.retrieveBorderRegions(point(45.0, 7.0), 0.0, "ts")) {
        EXPECT_EQ(region.radius(), 0.0);
        EXPECT_NEAR(region.center().latitude, 45.0, 1e-12);
        EXPECT_NEAR(region.center().longitude, 7.0, 1e-12);
    }
    // −1 shows that no ring size is cached yet.
    EXPECT_EQ(fresh.getAccuracy(), -1.0);

    MathMonitoringRegion ring;
    ring.retrieveBorderRegions(point(45.0, 7.0), 100.0, "ts");
    EXPECT_EQ(ring.getAccuracy(), 100.0);
    // getDistance is the centre distance as an angle in radians: 214.2 m divided by the 6371 km
    // sphere radius.
    EXPECT_DOUBLE_EQ(ring.getDistance(), 100.0 * (kBorderFactor + 1.0) / 6371000.0);
    // Zero, negative and NaN radii all reuse the cached 100 m size, even at another position.
    for (double ignored : {0.0, -5.0, std::nan("")}) {
        EXPECT_DOUBLE_EQ(ring.retrieveBorderRegions(point(1.0, 1.0), ignored, "ts")[0].radius(),
                         100.0 * kBorderFactor);
    }
    EXPECT_DOUBLE_EQ(ring.retrieveBorderRegions(point(1.0, 1.0), 40.0, "ts")[3].radius(),
                     40.0 * kBorderFactor);
    // A new positive radius replaces the cached size.
    EXPECT_EQ(ring.getAccuracy(), 40.0);
}

TEST(RegionGeometry, AverageSpeedIsDistanceOverTheAbsoluteTimeDifference) {
    const Coordinate2D from{45.0, 7.0};
    const platform::Location a(from, 0, 5, 5, -1, -1, quorvel::test::at(0));
    const platform::Location b(destination(from, 30, 100), 0, 5, 5, -1, -1, quorvel::test::at(20));
    // 100 m in 20 s gives 5 m/s.
    EXPECT_NEAR(LocationUtility::getAverageSpeed(a, b), 5.0, 1e-9);
    EXPECT_EQ(LocationUtility::getAverageSpeed(a, b), LocationUtility::getAverageSpeed(b, a));
    // Same instant: infinite apart, undefined in place.
    const platform::Location c(destination(from, 30, 100), 0, 5, 5, -1, -1, quorvel::test::at(0));
    // Zero time between two different places divides a positive distance by zero, giving infinity;
    // the same fix twice gives 0/0, which is NaN.
    EXPECT_TRUE(std::isinf(LocationUtility::getAverageSpeed(a, c)));
    EXPECT_TRUE(std::isnan(LocationUtility::getAverageSpeed(a, a)));
}
