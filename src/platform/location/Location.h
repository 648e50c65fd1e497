#pragma once
// Location value types as the device's location services hand them to the app: coordinates,
// locations (fixes), circular regions, visits, errors, the authorisation status, the accuracy
// sentinels and the activity types. Distances between locations are WGS-84 geodesic distances
// (GeographicLib).
#include <cstdint>
#include <optional>
#include <string>

#include "platform/clock/Clock.h"
#include "platform/runtime/Error.h"

namespace quorvel::platform {

/// Metres.
using LocationDistance = double;
/// Metres; negative means invalid.
using LocationAccuracy = double;

struct Coordinate2D {
    double latitude = 0.0;
    double longitude = 0.0;

    /// Latitude within -90..90 and longitude within -180..180 (NaN is not valid).
    bool isValid() const;
    bool operator==(const Coordinate2D& o) const {
        return latitude == o.latitude && longitude == o.longitude;
    }
};

/// The WGS-84 geodesic distance in metres between two coordinates (NaN when either is not a
/// number).
LocationDistance geodesicDistance(const Coordinate2D& a, const Coordinate2D& b);

// Desired-accuracy values. The two "best" values are sentinels below zero; the others are metres.
inline constexpr LocationAccuracy kLocationAccuracyBestForNavigation = -2.0;
inline constexpr LocationAccuracy kLocationAccuracyBest = -1.0;
inline constexpr LocationAccuracy kLocationAccuracyNearestTenMeters = 10.0;
inline constexpr LocationAccuracy kLocationAccuracyHundredMeters = 100.0;
inline constexpr LocationAccuracy kLocationAccuracyKilometer = 1000.0;
inline constexpr LocationAccuracy kLocationAccuracyThreeKilometers = 3000.0;
/// Distance filter meaning "every fix".
inline constexpr LocationDistance kDistanceFilterNone = -1.0;

/// The buckets desired-accuracy values fall into (instrumentation names them).
enum class AccuracyClass {
    BestForNavigation,
    Best,
    TenMeters,
    HundredMeters,
    Kilometer,
    ThreeKilometers
};
AccuracyClass accuracyClassOf(LocationAccuracy desiredAccuracy);
/// "bestForNavigation", "best", "10m", "100m", "1km", "3km".
const char* accuracyClassName(AccuracyClass c);

/// Raw values as the OS defines them. Values outside the five known ones can be held (a cast from
/// any int) and are answered by toString without failing.
enum class AuthorizationStatus : int {
    NotDetermined = 0,
    Restricted = 1,
    Denied = 2,
    AuthorizedAlways = 3,
    AuthorizedWhenInUse = 4,
};
/// "notDetermined", "restricted", "denied", "authorizedAlways", "authorizedWhenInUse", or
/// "unknown(<raw>)" for any other value.
std::string toString(AuthorizationStatus status);
/// Parses the names above (or a raw integer text); nothing for other text.
std::optional<AuthorizationStatus> authorizationStatusFromString(const std::string& text);

enum class ActivityType : int {
    Other = 1,
    AutomotiveNavigation = 2,
    Fitness = 3,
    OtherNavigation = 4,
};

/// The text form dates take in descriptions: "yyyy-MM-dd HH:mm:ss +0000" (UTC, whole seconds).
std::string formatDateDescription(TimePoint t);
/// ISO 8601 in UTC with milliseconds: "2026-03-02T09:00:01.250Z" (event logs).
std::string formatIsoMillis(TimePoint t);

/// One fix. Accuracy, course and speed use negative values for "invalid" / "none", as the OS does.
class Location {
public:
    Location() = default;
    /// A location with everything given (course and speed -1 when unknown).
    Location(Coordinate2D coordinate, double altitude, LocationAccuracy horizontalAccuracy,
             LocationAccuracy verticalAccuracy, double course, double speed, TimePoint timestamp);
    /// A location with a coordinate only: accuracy 0, vertical accuracy -1, course and speed -1,
    /// timestamp now.
    Location(double latitude, double longitude);

    const Coordinate2D& coordinate() const { return coordinate_; }
    double latitude() const { return coordinate_.latitude; }
    double longitude() const { return coordinate_.longitude; }
    double altitude() const { return altitude_; }
    LocationAccuracy horizontalAccuracy() const { return horizontalAccuracy_; }
    LocationAccuracy verticalAccuracy() const { return verticalAccuracy_; }
    /// Degrees clockwise from true north, 0..360; negative when there is none.
    double course() const { return course_; }
    /// Metres per second; negative when there is none.
    double speed() const { return speed_; }
    TimePoint timestamp() const { return timestamp_; }

    /// WGS-84 geodesic distance in metres to `other`.
    LocationDistance distance(const Location& other) const;

    /// "<+45.00000000,+7.00000000> +/- 65.00m (speed -1.00 mps / course -1.00) @ 2026-03-02
    /// 09:00:01 +0000"
    std::string description() const;

    bool operator==(const Location& o) const;

private:
    Coordinate2D coordinate_{};
    double altitude_ = 0.0;
    LocationAccuracy horizontalAccuracy_ = 0.0;
    LocationAccuracy verticalAccuracy_ = -1.0;
    double course_ = -1.0;
    double speed_ = -1.0;
    TimePoint timestamp_{};
};

/// A circle the device's region monitoring watches. Regions are named by their identifier: two
/// regions with the same identifier are the same region.
class CircularRegion {
public:
    CircularRegion() = default;
    CircularRegion(Coordinate2D center, LocationDistance radius, std::string identifier);

    const Coordinate2D& center() const { return center_; }
    LocationDistance radius() const { return radius_; }
    const std::string& identifier() const { return identifier_; }
    /// Whether `c` lies within the circle (geodesic distance).
    bool contains(const Coordinate2D& c) const;
    /// "CircularRegion (identifier:'x', center:<+45.00000000,+7.00000000>, radius:100.00m)"
    std::string description() const;

    bool operator==(const CircularRegion& o) const;

private:
    Coordinate2D center_{};
    LocationDistance radius_ = 0.0;
    std::string identifier_;
};

/// A visit: where the device stayed. The departure date is the distant future while it lasts.
struct Visit {
    Coordinate2D coordinate{};
    LocationAccuracy horizontalAccuracy = 0.0;
    TimePoint arrivalDate{};
    TimePoint departureDate{};
    std::string description() const;
};

/// Error codes of the location services' error domain, with the OS's raw values.
enum class LocationErrorCode : int {
    LocationUnknown = 0,
    Denied = 1,
    Network = 2,
    HeadingFailure = 3,
    RegionMonitoringDenied = 4,
    RegionMonitoringFailure = 5,
    RegionMonitoringSetupDelayed = 6,
    RegionMonitoringResponseDelayed = 7,
};

/// The error domain of the location services.
inline constexpr const char* kLocationErrorDomain = "kCLErrorDomain";

/// Errors of the location services (domain kLocationErrorDomain).
using LocationError = Error;
/// An error of the location services with the code's standard description unless one is given.
LocationError makeLocationError(LocationErrorCode code, std::string description = "");

}  // namespace quorvel::platform
