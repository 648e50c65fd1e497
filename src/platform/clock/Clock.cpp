/*
 * Keeps one process-wide clock state and answers every time question from it. now() reads either
 * the system clock or a virtual microsecond count held in an atomic, so readers take no lock;
 * advanceTo and advanceBy move that count forward only while virtual mode is on. The time zone
 * name is kept under the mutex and pushed into TZ so that localFields can use localtime_r, while
 * utcFields and fromUtc need no zone. A platform reset of depth Everything returns to real time
 * and UTC.
 */
#include "platform/clock/Clock.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {
namespace {

struct ClockState {
    std::mutex mutex;  // the time zone; the virtual time is read without a lock
    std::atomic<bool> isVirtual{false};
    std::atomic<Duration::rep> virtualNow{0};
    std::string timeZone = "UTC";
};

// Made on first use and never freed; the reset callback is registered at that moment, once.
ClockState& state() {
    static ClockState* s = [] {
        auto* made = new ClockState;
        atPlatformReset(PlatformService::Clock, [made](ResetDepth depth) {
            if (depth == ResetDepth::Everything) {
                std::lock_guard<std::mutex> lock(made->mutex);
                made->isVirtual = false;
                made->virtualNow = 0;
                made->timeZone = "UTC";
            }
        });
        return made;
    }();
    return *s;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // March-based years put the leap day last. Worked for 1970-01-01: y = 1969, era 4, yoe 369,
    // doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

CalendarFields fieldsFromTm(const std::tm& tm) {
    CalendarFields f;
    f.year = tm.tm_year + 1900;
    f.month = tm.tm_mon + 1;
    f.day = tm.tm_mday;
    f.hour = tm.tm_hour;
    f.minute = tm.tm_min;
    f.second = tm.tm_sec;
    f.weekday = tm.tm_wday + 1;
    return f;
}

// Floors rather than truncates, so a time half a second before the epoch gives -1, not 0.
std::time_t floorSeconds(TimePoint t) {
    auto s = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    return static_cast<std::time_t>(s);
}

}  // namespace

TimePoint distantPast() {
    return Clock::fromUtc(1, 1, 1);
}
TimePoint distantFuture() {
    return Clock::fromUtc(4001, 1, 1);
}

TimePoint Clock::now() {
    auto& s = state();
    if (s.isVirtual.load()) {
        return TimePoint(Duration(s.virtualNow.load()));
    }
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}

void Clock::useVirtual(TimePoint start) {
    auto& s = state();
    // The start is stored before the mode flag, so a reader that sees virtual mode also sees this
    // start.
    s.virtualNow.store(start.time_since_epoch().count());
    s.isVirtual.store(true);
}

void Clock::useReal() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.isVirtual = false;
}

bool Clock::isVirtual() {
    return state().isVirtual.load();
}

void Clock::advanceTo(TimePoint t) {
    auto& s = state();
    if (!s.isVirtual.load()) {
        return;
    }
    // Only forward: a later time wins over an earlier one set at the same moment.
    const Duration::rep target = t.time_since_epoch().count();
    Duration::rep current = s.virtualNow.load();
    // A failed exchange reloads current; the loop ends once target is not later, e.g. target 50
    // against current 100 changes nothing.
    while (target > current && !s.virtualNow.compare_exchange_weak(current, target)) {
    }
}

void Clock::advanceBy(Duration d) {
    auto& s = state();
    // A zero or negative step is ignored, as is any step in real mode.
    if (s.isVirtual.load() && d > Duration::zero()) {
        s.virtualNow.fetch_add(d.count());
    }
}

void Clock::setTimeZone(const std::string& ianaName) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.timeZone = ianaName.empty() ? "UTC" : ianaName;
    // The C library's local time follows TZ; the framework creates no thread, so this is safe.
    setenv("TZ", s.timeZone.c_str(), 1);
    tzset();
}

std::string Clock::timeZone() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.timeZone;
}

CalendarFields Clock::localFields(TimePoint t) {
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const char* tz = std::getenv("TZ");
        // TZ is set again when the environment no longer holds the stored name, so localtime_r
        // below follows setTimeZone.
        if (tz == nullptr || s.timeZone != tz) {
            setenv("TZ", s.timeZone.c_str(), 1);
            tzset();
        }
    }
    std::time_t secs = floorSeconds(t);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fieldsFromTm(tm);
}

CalendarFields Clock::utcFields(TimePoint t) {
    std::time_t secs = floorSeconds(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    return fieldsFromTm(tm);
}

TimePoint Clock::fromUtc(int year, int month, int day, int hour, int minute, double second) {
    long long days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    double whole = std::floor(second);
    // Example: second 12.75 counts 12 whole seconds here and adds 0.75 s (750000 µs) below; the LL
    // factors compute the products in long long.
    long long secs = days * 86400LL + hour * 3600LL + minute * 60LL + static_cast<long long>(whole);
    return TimePoint(std::chrono::seconds(secs)) + seconds(second - whole);
}

}  // namespace quorvel::platform
