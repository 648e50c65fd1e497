#pragma once
// Time as the framework sees it. Every reading of "now" goes through Clock::now(), so tests and the
// replay host can run the system in virtual time: a virtual clock only moves when the main loop
// advances it (or a test calls advanceTo/advanceBy), which lets a recorded day replay in
// milliseconds.
#include <chrono>
#include <ctime>
#include <string>

namespace quorvel::platform {

/// Microsecond resolution keeps the platform's distant past (year 1) and distant future (year 4001)
/// inside the representable range.
using Duration = std::chrono::microseconds;
using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
/// Seconds as a double, the unit most of the framework reasons in.
using Seconds = std::chrono::duration<double>;

/// Converts seconds (possibly fractional) to the clock's duration.
inline Duration seconds(double s) {
    return std::chrono::duration_cast<Duration>(Seconds(s));
}
/// Seconds since 1970-01-01T00:00:00Z.
inline double toEpochSeconds(TimePoint t) {
    return std::chrono::duration_cast<Seconds>(t.time_since_epoch()).count();
}
inline TimePoint fromEpochSeconds(double s) {
    return TimePoint(std::chrono::duration_cast<Duration>(Seconds(s)));
}

/// The platform's "distant past" (0001-01-01T00:00:00Z) and "distant future"
/// (4001-01-01T00:00:00Z).
TimePoint distantPast();
TimePoint distantFuture();

/// Broken-down calendar fields in the device's time zone or in UTC.
struct CalendarFields {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 1;  // 1 = Sunday .. 7 = Saturday
};

class Clock {
public:
    /// The current time: the real system time, or the virtual time when virtual mode is on.
    static TimePoint now();

    /// Switches to virtual time starting at `start`.
    static void useVirtual(TimePoint start);
    /// Switches back to the real system time.
    static void useReal();
    static bool isVirtual();

    /// Moves virtual time forward to `t` (never backwards; ignored in real mode).
    static void advanceTo(TimePoint t);
    static void advanceBy(Duration d);

    /// The device's time zone (an IANA name such as "Europe/Rome"; default "UTC").
    static void setTimeZone(const std::string& ianaName);
    static std::string timeZone();

    /// Calendar fields of `t` in the device's time zone (Gregorian calendar).
    static CalendarFields localFields(TimePoint t);
    /// Calendar fields of `t` in UTC.
    static CalendarFields utcFields(TimePoint t);
    /// The time point of the given UTC calendar fields (fractional seconds allowed).
    static TimePoint fromUtc(int year, int month, int day, int hour = 0, int minute = 0,
                             double second = 0);
};

}  // namespace quorvel::platform
