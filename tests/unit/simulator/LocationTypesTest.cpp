/*
 * Checks the plain location value types: geodesic distance on the WGS84 ellipsoid, the text
 * descriptions of fixes, circular regions, visits, errors and dates, and the raw values and string
 * conversions of the authorization, activity and accuracy enums. Each test builds its values
 * directly. The printf test compares every description with std::snprintf output of the same
 * format, written into a buffer of the same size, so rounding, special values and truncation must
 * match byte for byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "platform/location/Location.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;

TEST(LocationTypesTest, DistanceIsTheWgs84Geodesic) {
    // The third argument is the horizontal accuracy printed after "+/-". The fifth is printed as
    // course and the sixth as speed, as the snprintf comparison below shows.
    Location a(Coordinate2D{45.0, 7.0}, 0, 5, -1, -1, -1, TimePoint{});
    Location b(Coordinate2D{46.0, 7.0}, 0, 5, -1, -1, -1, TimePoint{});
    // One degree of latitude at 45-46 degrees north on the ellipsoid (a sphere would give
    // 111194.93).
    EXPECT_NEAR(a.distance(b), 111141.5, 1.0);
    EXPECT_DOUBLE_EQ(a.distance(b), b.distance(a));
    EXPECT_EQ(a.distance(a), 0.0);
    // The longitudes differ by 359.999 as numbers but by only 0.001 degrees across the
    // antimeridian, about 111.32 m at the equator, so the distance must wrap rather than go the
    // long way round.
    EXPECT_NEAR(geodesicDistance({0.0, 179.9995}, {0.0, -179.9995}), 111.32,
                0.01);  // across the antimeridian
    // A NaN coordinate yields a NaN distance.
    EXPECT_TRUE(std::isnan(geodesicDistance({std::nan(""), 7.0}, {45.0, 7.0})));
}

TEST(LocationTypesTest, DescriptionsUseTheDeviceTextForms) {
    // The 1.75 s fraction is dropped in the description (09:00:01) but kept as .750 by
    // formatIsoMillis.
    Location fix(Coordinate2D{45.0, -7.25}, 12.0, 65.0, -1.0, -1.0, -1.0,
                 Clock::fromUtc(2026, 3, 2, 9, 0, 1.75));
    EXPECT_EQ(fix.description(),
              "<+45.00000000,-7.25000000> +/- 65.00m (speed -1.00 mps / course -1.00) @ 2026-03-02 "
              "09:00:01 +0000");
    CircularRegion region({45.0, 7.0}, 100.0, "QVRegion-Home");
    EXPECT_EQ(region.description(),
              "CircularRegion (identifier:'QVRegion-Home', center:<+45.00000000,+7.00000000>, "
              "radius:100.00m)");
    // The error's description carries its raw code, which is 1 for Denied.
    EXPECT_EQ(makeLocationError(LocationErrorCode::Denied).description(),
              "Error Domain=kCLErrorDomain Code=1 \"Access to location services was denied.\"");
    EXPECT_EQ(formatIsoMillis(Clock::fromUtc(2026, 3, 2, 9, 0, 1.75)), "2026-03-02T09:00:01.750Z");
}

// The descriptions write numbers exactly as printf's "%+.8f", "%.2f" and "%04d" would, cut where
// printf's fixed buffers cut them: rounding of ties and of values just below one, signed zeros,
// values that are not numbers, years outside four digits and times before 1970.
TEST(LocationTypesTest, DescriptionsWriteNumbersAsPrintfDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double lat, lng, accuracy;
    };
    // Each row is used as latitude and longitude, as accuracy, and again as course (lat) and speed
    // (lng). Formatted with %.2f, 1e300 is over 300 characters, longer than any buffer here. The
    // expected text is therefore the prefix snprintf kept: 199 characters of the fix part and 127
    // of the region and visit parts. description must cut at the same count.
    const std::vector<Case> cases = {
        {0.125, -0.125, 0.125},  // exact ties: round half to even
        {2.675, -2.675, 2.675},  // just below a tie in binary
        {-0.0, 0.0, -0.0},
        {-1e-9, 1e-9, 0.004999999},
        {89.999999995, -179.999999995, 99.995},
        {nan, -nan, nan},
        {inf, -inf, inf},
        {1e22, -123456789.123456789, 1e300},  // the last cut as the 128-byte buffer cut it
    };
    const TimePoint at = Clock::fromUtc(2026, 3, 2, 9, 0, 1.75);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.lat) + " " + std::to_string(c.lng));
        // Speed comes from the sixth constructor argument (lng) and course from the fifth (lat),
        // so the expected text prints them in the reverse of the argument order.
        char place[200];
        std::snprintf(place, sizeof place,
                      "<%+.8f,%+.8f> +/- %.2fm (speed %.2f mps / course %.2f) @ ", c.lat, c.lng,
                      c.accuracy, c.lng, c.lat);
        Location fix(Coordinate2D{c.lat, c.lng}, 0.0, c.accuracy, -1.0, c.lat, c.lng, at);
        EXPECT_EQ(fix.description(), std::string(place) + "2026-03-02 09:00:01 +0000");

        // Only the center and radius part is cut at 128 bytes, because the identifier prefix is
        // added outside the buffer.
        char region[128];
        std::snprintf(region, sizeof region, ", center:<%+.8f,%+.8f>, radius:%.2fm)", c.lat, c.lng,
                      c.accuracy);
        EXPECT_EQ(CircularRegion({c.lat, c.lng}, c.accuracy, "r").description(),
                  std::string("CircularRegion (identifier:'r'") + region);

        char visit[128];
        std::snprintf(visit, sizeof visit, "<%+.8f,%+.8f> +/- %.2fm", c.lat, c.lng, c.accuracy);
        Visit v{{c.lat, c.lng}, c.accuracy, at, at};
        EXPECT_EQ(v.description(), std::string("Visit ") + visit +
                                       " arrival 2026-03-02 09:00:01 +0000 departure 2026-03-02 "
                                       "09:00:01 +0000");
    }

    struct Date {
        int year, month, day, hour, minute;
        double second;
        const char* iso;
        const char* described;
    };
    // Year 7 is padded to four digits and 12345 keeps all five. The 1969 row is half a second
    // before the epoch; both forms floor it to 23:59:59 with .500, rather than rounding toward
    // 1970-01-01 00:00:00.
    const std::vector<Date> dates = {
        {7, 1, 2, 3, 4, 5.0, "0007-01-02T03:04:05.000Z", "0007-01-02 03:04:05 +0000"},
        {1969, 12, 31, 23, 59, 59.5, "1969-12-31T23:59:59.500Z", "1969-12-31 23:59:59 +0000"},
        {1970, 1, 1, 0, 0, 0.25, "1970-01-01T00:00:00.250Z", "1970-01-01 00:00:00 +0000"},
        {12345, 6, 7, 8, 9, 10.5, "12345-06-07T08:09:10.500Z", "12345-06-07 08:09:10 +0000"},
    };
    for (const auto& d : dates) {
        const TimePoint t = Clock::fromUtc(d.year, d.month, d.day, d.hour, d.minute, d.second);
        EXPECT_EQ(formatIsoMillis(t), d.iso);
        EXPECT_EQ(formatDateDescription(t), d.described);
    }
}

TEST(LocationTypesTest, AuthorizationRawValuesAndUnknownValues) {
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::NotDetermined), 0);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::Restricted), 1);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::Denied), 2);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::AuthorizedAlways), 3);
    EXPECT_EQ(static_cast<int>(AuthorizationStatus::AuthorizedWhenInUse), 4);
    // A value outside the named cases is formatted as unknown(N) instead of failing.
    EXPECT_EQ(toString(static_cast<AuthorizationStatus>(7)), "unknown(7)");
    EXPECT_EQ(authorizationStatusFromString("authorizedWhenInUse"),
              AuthorizationStatus::AuthorizedWhenInUse);
    // A decimal number parses to its raw value even past the last named case. A word that is not a
    // case name gives an empty result.
    EXPECT_EQ(authorizationStatusFromString("5"), static_cast<AuthorizationStatus>(5));
    EXPECT_FALSE(authorizationStatusFromString("maybe"));
    EXPECT_EQ(static_cast<int>(ActivityType::Fitness), 3);
    EXPECT_EQ(accuracyClassOf(kLocationAccuracyBestForNavigation),
              AccuracyClass::BestForNavigation);
    // 67 m falls in the hundred-metre class and 3000 m in the three-kilometre class.
    EXPECT_EQ(accuracyClassOf(67.0), AccuracyClass::HundredMeters);
    EXPECT_EQ(accuracyClassOf(3000.0), AccuracyClass::ThreeKilometers);
}
