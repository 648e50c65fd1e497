/*
 * Turns microsecond time points into UTC texts and reads wire and backend texts back, without the
 * C library's time zone or locale functions. civilOf splits a time point into proleptic Gregorian
 * fields, and dayText and timeText print those fields through appendNumber. Both readers go
 * through parseWireSeconds, which checks the fixed 19-character "yyyy-MM-ddTHH:mm:ss" head; they
 * differ only in what may follow it. The public methods log each text they cannot read on the
 * error channel, and only dateUTCFromString answers the current time instead of nothing.
 */
#include "diagnostics/QVDateFormatter.h"

#include "diagnostics/Log.h"

namespace quorvel {
namespace {

using platform::Duration;
using platform::TimePoint;

// A Duration counts microseconds, so every conversion multiplies or divides whole seconds by this.
constexpr long long kMicrosPerSecond = 1000000;

// Division rounded toward minus infinity, where C++ rounds toward zero. floorDiv(-1, 1000000) is
// -1 while plain division gives 0, so one microsecond before 1970 falls in second -1.
long long floorDiv(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian calendar conversions (days counted from 1970-01-01).
long long daysFromCivil(long long y, int m, int d) {
    // Years are counted from March so that February, with its leap day, ends the year: January and
    // February belong to the year before. Worked: 2019-06-20 gives era 5, yoe 19, doy 111, doe
    // 7050, and 737535 - 719468 = 18067 days.
    y -= m <= 2;
    // Eras are 400 years of 146097 days each; the shift by 399 makes the division floor for
    // negative years.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    long long year;
    int month, day, hour, minute, second, micro;
};

// The inverse of daysFromCivil, applied to the floored day count. sod, the seconds of the day,
// always lies in 0..86399.
Civil civilOf(TimePoint t) {
    const long long us = t.time_since_epoch().count();
    const long long secs = floorDiv(us, kMicrosPerSecond);
    // The fraction from the remainder: the whole seconds times a million may lie beyond the range
    // of the count (within a second of its lowest value).
    long long micro = us % kMicrosPerSecond;
    // The C++ remainder keeps the dividend's sign. -1 µs gives -1, which is lifted to 999999, so
    // the time is 23:59:59 and 999999 µs on 1969-12-31.
    if (micro < 0) {
        micro += kMicrosPerSecond;
    }
    long long days = floorDiv(secs, 86400);
    long long sod = secs - days * 86400;
    long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11). mp 10 and 11 are January and February,
    // which is why the year is raised by one for months up to 2.
    const long long mp = (5 * doy + 2) / 153;
    Civil c{};
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = static_cast<int>(sod / 3600);
    c.minute = static_cast<int>(sod / 60 % 60);
    c.second = static_cast<int>(sod % 60);
    c.micro = static_cast<int>(micro);
    return c;
}

// Latin digits, zero-padded to `width`, whatever the process locale.
void appendNumber(std::string& out, long long value, int width) {
    std::string digits;
    do {
        // Digits are built from the right, and the do/while writes a single "0" for a value of 0.
        // A value longer than width is written in full: year 12345 prints five digits.
        digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
        value /= 10;
    } while (value > 0);
    if (static_cast<int>(digits.size()) < width) {
        out.append(static_cast<std::size_t>(width) - digits.size(), '0');
    }
    out += digits;
}

// "yyyy-MM-dd": the year of the era (year 0 is 1 BC), at least four digits.
std::string dayText(const Civil& c) {
    std::string out;
    // Year 0 prints as 0001 and year -1 as 0002.
    appendNumber(out, c.year > 0 ? c.year : 1 - c.year, 4);
    out += '-';
    appendNumber(out, c.month, 2);
    out += '-';
    appendNumber(out, c.day, 2);
    return out;
}

std::string timeText(const Civil& c) {
    std::string out;
    appendNumber(out, c.hour, 2);
    out += ':';
    appendNumber(out, c.minute, 2);
    out += ':';
    appendNumber(out, c.second, 2);
    return out;
}

bool isLeap(long long y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(long long y, int m) {
    // m must lie in 1..12; parseWireSeconds checks the month before it calls this.
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads `count` digits at `pos`; false when any is not an ASCII digit.
bool readDigits(const std::string& text, std::size_t pos, std::size_t count, int* value) {
    int v = 0;
    // The caller keeps pos + count within the text; no bound is checked here.
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
}

// The seconds since 1970 of the "yyyy-MM-ddTHH:mm:ss" that `text` starts with (its first 19
// characters), read exactly as the wire writes it.
std::optional<long long> parseWireSeconds(const std::string& text) {
    // The length check comes first, so every fixed index and every readDigits call below stays
    // within the text.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    int year, month, day, hour, minute, second;
    if (!readDigits(text, 0, 4, &year) || !readDigits(text, 5, 2, &month) ||
        !readDigits(text, 8, 2, &day) || !readDigits(text, 11, 2, &hour) ||
        !readDigits(text, 14, 2, &minute) || !readDigits(text, 17, 2, &second)) {
        return std::nullopt;
    }
    // Order matters: the month is checked within 1..12 before daysInMonth indexes its table with
    // it. 2019-02-29 is refused and 2020-02-29 is read.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return daysFromCivil(year, month, day) * 86400 + hour * 3600LL + minute * 60LL + second;
}

// Only a 20-character text ending in a single Z is read. A fraction or an offset is refused here,
// unlike in parseBackend.
std::optional<TimePoint> parseWire(const std::string& text) {
    // yyyy-MM-ddTHH:mm:ssZ, exactly.
    if (text.size() != 20 || text[19] != 'Z') {
        return std::nullopt;
    }
    auto secs = parseWireSeconds(text);
    if (!secs) {
        return std::nullopt;
    }
    return TimePoint(Duration(*secs * kMicrosPerSecond));
}

// The wire form, or the same with a fraction of a second and a numeric offset ("+01:00",
// "+0100") in place of "Z". The fraction is cut: the wire names whole seconds.
std::optional<TimePoint> parseBackend(const std::string& text) {
    auto secs = parseWireSeconds(text);
    if (!secs) {
        return std::nullopt;
    }
    std::size_t pos = 19;
    // The fraction's digits are only skipped, never read; a dot with no digit after it is refused.
    if (pos < text.size() && text[pos] == '.') {
        const std::size_t first = ++pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            ++pos;
        }
        if (pos == first) {
            return std::nullopt;
        }
    }
    // A "Z" must end the text here; otherwise a sign must follow.
    if (pos + 1 == text.size() && text[pos] == 'Z') {
        return TimePoint(Duration(*secs * kMicrosPerSecond));
    }
    if (pos == text.size() || (text[pos] != '+' && text[pos] != '-')) {
        return std::nullopt;
    }
    const long long sign = text[pos] == '-' ? -1 : 1;
    std::size_t at = pos + 1;
    int hours = 0;
    int minutes = 0;
    if (at + 2 > text.size() || !readDigits(text, at, 2, &hours)) {
        return std::nullopt;
    }
    at += 2;
    // The colon between the offset's hours and minutes is optional.
    if (at < text.size() && text[at] == ':') {
        ++at;
    }
    // The two minute digits must end the text exactly.
    if (at + 2 != text.size() || !readDigits(text, at, 2, &minutes) || hours > 23 || minutes > 59) {
        return std::nullopt;
    }
    // Worked: "2019-06-20T10:15:30.5+01:00" reads 10:15:30 with sign 1 and offset 3600, giving
    // 09:15:30 UTC. An offset of "-0130" adds 5400 seconds instead.
    const long long offset = sign * (hours * 3600LL + minutes * 60LL);
    return TimePoint(Duration((*secs - offset) * kMicrosPerSecond));
}

}  // namespace

std::string QVDateFormatter::stringFromDate(TimePoint date) {
    Civil c = civilOf(date);
    // The fraction of a second is not printed; civilOf keeps it only in micro.
    return dayText(c) + "T" + timeText(c) + "Z";
}

std::string QVDateFormatter::dateDescription(TimePoint date) {
    Civil c = civilOf(date);
    return dayText(c) + " " + timeText(c) + " +0000";
}

TimePoint QVDateFormatter::dateUTCFromString(const std::string& text) {
    if (auto parsed = parseWire(text)) {
        return *parsed;
    }
    Log::logErrors("ERROR string date: " + text);
    // The current time stands in for any unparsable text, and callers cannot tell it from a real
    // reading.
    return platform::Clock::now();
}

std::optional<TimePoint> QVDateFormatter::dateUTCFromStringIfValid(const std::string& text) {
    auto parsed = parseWire(text);
    if (!parsed) {
        Log::logErrors("ERROR string date: " + text);
    }
    return parsed;
}

std::optional<TimePoint> QVDateFormatter::backendDateFromString(const std::string& text) {
    auto parsed = parseBackend(text);
    if (!parsed) {
        Log::logErrors("ERROR string date: " + text);
    }
    return parsed;
}

bool QVDateFormatter::isWireTimestamp(const std::string& text) {
    // Reads through dateUTCFromString and compares the printed result with text, so a failed read
    // logs its error line before the comparison.
    return stringFromDate(dateUTCFromString(text)) == text;
}

std::string QVDateFormatter::currentDateForLog() {
    // The day is the UTC day, whatever the device's local date.
    return dayText(civilOf(platform::Clock::now()));
}

std::string QVDateFormatter::currentDateForLogWithMilliseconds() {
    Civil c = civilOf(platform::Clock::now());
    std::string out = dayText(c) + "T" + timeText(c) + ".";
    // Microseconds are cut to milliseconds, not rounded: 123999 µs print as 123.
    appendNumber(out, c.micro / 1000, 3);
    return out + "+0000";
}

}  // namespace quorvel
