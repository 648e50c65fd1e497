#include <gtest/gtest.h>

#include <cmath>

#include "platform/location/Location.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;

TEST(LocationTypesTest, DistanceIsTheWgs84Geodesic) {
    Location a(Coordinate2D{45.0, 7.0}, 0, 5, -1, -1, -1, TimePoint{});
    Location b(Coordinate2D{46.0, 7.0}, 0, 5, -1, -1, -1, TimePoint{});
    // One degree of latitude at 45-46 degrees north on the ellipsoid (a sphere would give
    // 111194.93).
    EXPECT_NEAR(a.distance(b), 111141.5, 1.0);
    EXPECT_DOUBLE_EQ(a.distance(b), b.distance(a));
    EXPECT_EQ(a.distance(a), 0.0);
    EXPECT_NEAR(geodesicDistance({0.0, 179.9995}, {0.0, -179.9995}), 111.32,
                0.01);  // across the antimeridian
    EXPECT_TRUE(std::isnan(geodesicDistance({std::nan(""), 7.0}, {45.0, 7.0})));
}

TEST(LocationTypesTest, DescriptionsUseTheDeviceTextForms) {
    Location fix(Coordinate2D{45.0, -7.25}, 12.0, 65.0, -1.0, -1.0, -1.0,
                 Clock::fromUtc(2026, 3, 2, 9, 0, 1.75));
    EXPECT_EQ(fix.description(),
              "<+45.00000000,-7.25000000> +/- 65.00m (speed -1.00 mps / course -1.00) @ 2026-03-02 "
              "09:00:01 +0000");
    CircularRegion region({45.0, 7.0}, 100.0, "QVRegion-Home");
    EXPECT_EQ(region.description(),
              "CircularRegion (identifier:'QVRegion-Home', center:<+45.00000000,+7.00000000>, "
              "radius:100.00m)");
    EXPECT_EQ(makeLocationError(LocationErrorCode::Denied).description(),
              "Error Domain=kCLErrorDomain Code=1 \"Access to location services was denied.\"");
    EXPECT_EQ(formatIsoMillis(Clock::fromUtc(2026, 3, 2, 9, 0, 1.75)), "2026-03-02T09:00:01.750Z");
}

TEST(LocationTypesTest, AuthorizationRawValuesAndUnknownValues) {
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::NotDetermined), 0);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::Restricted), 1);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::Denied), 2);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::AuthorizedAlways), 3);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::AuthorizedWhenInUse), 4);
    EXPECT_EQ(toString(static_cast<AuthorizationStatus>(7)), "unknown(7)");
    EXPECT_EQ(authorizationStatusFromString("authorizedWhenInUse"),
              AuthorizationStatus::AuthorizedWhenInUse);
    EXPECT_EQ(authorizationStatusFromString("5"), static_cast<AuthorizationStatus>(5));
    EXPECT_FALSE(authorizationStatusFromString("maybe"));
    EXPECT_EQ(static_cast<int>(ActivityType::Fitness), 3);
    EXPECT_EQ(accuracyClassOf(kLocationAccuracyBestForNavigation),
              AccuracyClass::BestForNavigation);
    EXPECT_EQ(accuracyClassOf(67.0), AccuracyClass::HundredMeters);
    EXPECT_EQ(accuracyClassOf(3000.0), AccuracyClass::ThreeKilometers);
}
