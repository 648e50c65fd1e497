/*
 * Gives the location value types their behaviour: coordinate checks, WGS-84 geodesic distance
 * through GeographicLib, sorting a desired accuracy into a named class, authorisation status to
 * and from text, and the text forms of dates, locations, regions and visits. Each text form is
 * appended into a reserved string with the decimal helpers, then cut the way an snprintf buffer
 * would cut it. Location::distance and CircularRegion::contains both go through geodesicDistance,
 * so a NaN coordinate gives a NaN distance and is never inside a region. makeLocationError
 * supplies a standard description per code when none is given.
 */
#include "platform/location/Location.h"

#include <GeographicLib/Geodesic.hpp>

#include <cmath>
#include <cstdlib>

#include "platform/runtime/DecimalFormat.h"

namespace quorvel::platform {

bool Coordinate2D::isValid() const {
    return latitude >= -90.0 && latitude <= 90.0 && longitude >= -180.0 && longitude <= 180.0;
}

LocationDistance geodesicDistance(const Coordinate2D& a, const Coordinate2D& b) {
    if (std::isnan(a.latitude) || std::isnan(a.longitude) || std::isnan(b.latitude) ||
        std::isnan(b.longitude)) {
        // Any NaN component returns NaN before GeographicLib is called, so comparisons on the
        // result, such as contains, come out false.
        return std::nan("");
    }
    double s12 = 0.0;
    // This Inverse overload writes only the distance along the ellipsoid, in metres, into s12.
    GeographicLib::Geodesic::WGS84().Inverse(a.latitude, a.longitude, b.latitude, b.longitude, s12);
    return s12;
}

AccuracyClass accuracyClassOf(LocationAccuracy desired) {
    // This check must come first because its sentinel is itself negative. Any value at or below -2
    // (e.g. -5) lands here. Values between -2 and 0, such as kLocationAccuracyBest (-1), fall to
    // Best. NaN fails this comparison and is caught by the next check.
    if (desired <= kLocationAccuracyBestForNavigation) {
        return AccuracyClass::BestForNavigation;
    }
    if (desired < 0.0 || std::isnan(desired)) {
        return AccuracyClass::Best;
    }
    // Zero and small positive values count as ten metres. For example, 10 gives TenMeters, 10.5
    // gives HundredMeters and 5000 gives ThreeKilometers.
    if (desired <= kLocationAccuracyNearestTenMeters) {
        return AccuracyClass::TenMeters;
    }
    if (desired <= kLocationAccuracyHundredMeters) {
        return AccuracyClass::HundredMeters;
    }
    if (desired <= kLocationAccuracyKilometer) {
        return AccuracyClass::Kilometer;
    }
    return AccuracyClass::ThreeKilometers;
}

const char* accuracyClassName(AccuracyClass c) {
    switch (c) {
        case AccuracyClass::BestForNavigation:
            return "bestForNavigation";
        case AccuracyClass::Best:
            return "best";
        case AccuracyClass::TenMeters:
            return "10m";
        case AccuracyClass::HundredMeters:
            return "100m";
        case AccuracyClass::Kilometer:
            return "1km";
        case AccuracyClass::ThreeKilometers:
            return "3km";
    }
    // Reached only by values cast from an int outside the six enumerators.
    return "best";
}

std::string toString(AuthorizationStatus status) {
    switch (status) {
        case AuthorizationStatus::NotDetermined:
            return "notDetermined";
        case AuthorizationStatus::Restricted:
            return "restricted";
        case AuthorizationStatus::Denied:
            return "denied";
        case AuthorizationStatus::AuthorizedAlways:
            return "authorizedAlways";
        case AuthorizationStatus::AuthorizedWhenInUse:
            return "authorizedWhenInUse";
    }
    // For example, raw 7 gives "unknown(7)".
    return "unknown(" + std::to_string(static_cast<int>(status)) + ")";
}

std::optional<AuthorizationStatus> authorizationStatusFromString(const std::string& text) {
    // Matching on toString's output keeps the five names in one place. The loop bound 4 is the
    // largest known raw value.
    for (int raw = 0; raw <= 4; ++raw) {
        auto s = static_cast<AuthorizationStatus>(raw);
        if (toString(s) == text) {
            return s;
        }
    }
    if (text == "always") {
        return AuthorizationStatus::AuthorizedAlways;
    }
    if (text == "whenInUse") {
        return AuthorizationStatus::AuthorizedWhenInUse;
    }
    // Without this check, strtol on "" would leave end at the terminator and the text would parse
    // as 0, NotDetermined.
    if (!text.empty()) {
        char* end = nullptr;
        long raw = std::strtol(text.c_str(), &end, 10);
        // The end check rejects trailing text such as "3x". The range check keeps the int cast
        // from overflowing. An accepted value outside 0..4 (e.g. "7") is kept and prints as
        // "unknown(7)".
        if (end != nullptr && *end == '\0' && raw >= -1000000 && raw <= 1000000) {
            return static_cast<AuthorizationStatus>(static_cast<int>(raw));
        }
    }
    return std::nullopt;
}

namespace {

/// "YYYY-MM-DD<between>hh:mm:ss" as "%04d-%02d-%02d<between>%02d:%02d:%02d" writes it.
void appendDateTime(std::string& out, const CalendarFields& f, char between) {
    using decimal::appendPadded;
    appendPadded(out, f.year, 4);
    out += '-';
    appendPadded(out, f.month, 2);
    out += '-';
    appendPadded(out, f.day, 2);
    out += between;
    appendPadded(out, f.hour, 2);
    out += ':';
    appendPadded(out, f.minute, 2);
    out += ':';
    appendPadded(out, f.second, 2);
}

/// `text` cut as snprintf cuts it into a buffer of `size` bytes.
std::string& cutTo(std::string& text, std::size_t size) {
    // snprintf writes at most size - 1 characters before the terminator. With size 64, a
    // 70-character text keeps 63. Callers pass 64, 128 or 200.
    if (text.size() >= size) {
        text.resize(size - 1);
    }
    return text;
}

}  // namespace

std::string formatDateDescription(TimePoint t) {
    std::string out;
    // "YYYY-MM-DD hh:mm:ss +0000" is 25 characters, so with a four-digit year the cut to 64 never
    // shortens it.
    out.reserve(32);
    appendDateTime(out, Clock::utcFields(t), ' ');
    out += " +0000";
    return cutTo(out, 64);
}

std::string formatIsoMillis(TimePoint t) {
    CalendarFields f = Clock::utcFields(t);
    // The code takes the tick count as microseconds. In C++ the remainder keeps the sign of the
    // dividend, so times before the epoch give a negative remainder. For example, -1,250,000 gives
    // -250,000, which is corrected below to 750,000.
    auto micros = t.time_since_epoch().count() % 1000000;
    if (micros < 0) {
        micros += 1000000;
    }
    std::string out;
    out.reserve(32);
    appendDateTime(out, f, 'T');
    out += '.';
    // Integer division truncates, so 250,999 microseconds prints as 250 milliseconds.
    decimal::appendPadded(out, static_cast<int>(micros / 1000), 3);
    out += 'Z';
    return cutTo(out, 64);
}

// ---------------------------------------------------------------------------------------------
Location::Location(Coordinate2D coordinate, double altitude, LocationAccuracy horizontalAccuracy,
                   LocationAccuracy verticalAccuracy, double course, double speed,
                   TimePoint timestamp)
    : coordinate_(coordinate),
      altitude_(altitude),
      horizontalAccuracy_(horizontalAccuracy),
      verticalAccuracy_(verticalAccuracy),
      course_(course),
      speed_(speed),
      timestamp_(timestamp) {}

Location::Location(double latitude, double longitude)
    : coordinate_{latitude, longitude}, timestamp_(Clock::now()) {}

LocationDistance Location::distance(const Location& other) const {
    return geodesicDistance(coordinate_, other.coordinate_);
}

std::string Location::description() const {
    using decimal::appendFixed;
    std::string out;
    out.reserve(120);
    out += '<';
    appendFixed(out, coordinate_.latitude, 8, true);
    out += ',';
    appendFixed(out, coordinate_.longitude, 8, true);
    out += "> +/- ";
    appendFixed(out, horizontalAccuracy_, 2);
    out += "m (speed ";
    appendFixed(out, speed_, 2);
    out += " mps / course ";
    appendFixed(out, course_, 2);
    out += ") @ ";
    // Only the coordinate, accuracy, speed and course part is cut (to 199 characters). The date is
    // appended after the cut and is never shortened.
    return cutTo(out, 200) + formatDateDescription(timestamp_);
}

// Exact comparison of every field, so a location with any NaN field never equals even itself.
bool Location::operator==(const Location& o) const {
    return coordinate_ == o.coordinate_ && altitude_ == o.altitude_ &&
           horizontalAccuracy_ == o.horizontalAccuracy_ &&
           verticalAccuracy_ == o.verticalAccuracy_ && course_ == o.course_ && speed_ == o.speed_ &&
           timestamp_ == o.timestamp_;
}

// ---------------------------------------------------------------------------------------------
CircularRegion::CircularRegion(Coordinate2D center, LocationDistance radius, std::string identifier)
    : center_(center), radius_(radius), identifier_(std::move(identifier)) {}

bool CircularRegion::contains(const Coordinate2D& c) const {
    // The boundary is inclusive: a point exactly radius metres away is contained.
    return geodesicDistance(center_, c) <= radius_;
}

std::string CircularRegion::description() const {
    using decimal::appendFixed;
    std::string tail;
    tail.reserve(64);
    tail += ", center:<";
    appendFixed(tail, center_.latitude, 8, true);
    tail += ',';
    appendFixed(tail, center_.longitude, 8, true);
    tail += ">, radius:";
    appendFixed(tail, radius_, 2);
    tail += "m)";
    // The identifier is not cut; only the tail after it is limited to 127 characters.
    return "CircularRegion (identifier:'" + identifier_ + "'" + cutTo(tail, 128);
}

bool CircularRegion::operator==(const CircularRegion& o) const {
    // Two regions compare equal only when identifier, centre and radius all match.
    return identifier_ == o.identifier_ && center_ == o.center_ && radius_ == o.radius_;
}

std::string Visit::description() const {
    using decimal::appendFixed;
    std::string place;
    place.reserve(48);
    place += '<';
    appendFixed(place, coordinate.latitude, 8, true);
    place += ',';
    appendFixed(place, coordinate.longitude, 8, true);
    place += "> +/- ";
    appendFixed(place, horizontalAccuracy, 2);
    place += 'm';
    // The coordinate part is cut to 127 characters. The two dates are 25 characters each and are
    // appended uncut.
    return "Visit " + cutTo(place, 128) + " arrival " + formatDateDescription(arrivalDate) +
           " departure " + formatDateDescription(departureDate);
}

LocationError makeLocationError(LocationErrorCode code, std::string description) {
    // An empty text always gets the standard wording, so an error with an empty description cannot
    // be made here.
    if (description.empty()) {
        switch (code) {
            case LocationErrorCode::LocationUnknown:
                description = "The location is currently unknown.";
                break;
            case LocationErrorCode::Denied:
                description = "Access to location services was denied.";
                break;
            case LocationErrorCode::Network:
                description = "The network was unavailable.";
                break;
            case LocationErrorCode::RegionMonitoringDenied:
                description = "Region monitoring was denied.";
                break;
            case LocationErrorCode::RegionMonitoringFailure:
                description = "A region could not be monitored.";
                break;
            // Reached by HeadingFailure, the two delay codes and any raw value cast from outside
            // the enumerators.
            default:
                description = "The location operation failed.";
                break;
        }
    }
    return LocationError{kLocationErrorDomain, static_cast<int>(code), std::move(description)};
}

}  // namespace quorvel::platform
