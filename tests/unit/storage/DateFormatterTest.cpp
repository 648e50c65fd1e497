/*
 * Checks how QVDateFormatter turns instants into text and back. Formatting always gives UTC,
 * whatever the device's time zone and locale. Fractions of a second are cut, not rounded,
 * including at both ends of the TimePoint range. Bad text given to either parser logs one error
 * line: the wire parser then gives the current time and the backend parser gives nothing. The
 * fixture turns on development logging before each test, and errorLines counts the captured error
 * lines. A separate test checks QVSort's text forms and raw-value conversions.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

#include "diagnostics/QVDateFormatter.h"
#include "platform/files/Files.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"
#include "transport/QVSort.h"

using namespace quorvel;
using platform::Clock;

namespace {

class DateFormatterTest : public test::PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
    // A line counts only if it equals the whole error line, so a line with anything added before
    // or after the text is not counted.
    static std::size_t errorLines(const std::string& text) {
        return test::consoleLinesEqualTo("[QV-logErrors] - ERROR - " + text);
    }
};

}  // namespace

// Pacific/Kiritimati is fourteen hours ahead of UTC, so its local day already differs from the
// expected UTC day for both instants here.
TEST_F(DateFormatterTest, FormatsAreUtcWhateverTheDeviceZoneAndLocale) {
    const auto instant = Clock::fromUtc(2019, 6, 20, 10, 15, 30.123);
    const auto lastMicro = Clock::fromUtc(2019, 6, 20, 23, 59, 59.999999);
    for (const char* zone : {"UTC", "Asia/Tokyo", "America/Los_Angeles", "Pacific/Kiritimati"}) {
        for (const char* locale : {"C", "ar_SA.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8"}) {
            SCOPED_TRACE(std::string(zone) + " " + locale);
            Clock::setTimeZone(zone);
            std::setlocale(LC_ALL, locale);  // may be unavailable; the formats use no locale anyway
            Clock::useVirtual(instant);
            EXPECT_EQ(QVDateFormatter::stringFromDate(instant), "2019-06-20T10:15:30Z");
            EXPECT_EQ(QVDateFormatter::currentDateForLogWithMilliseconds(),
                      "2019-06-20T10:15:30.123+0000");
            EXPECT_EQ(QVDateFormatter::currentDateForLog(), "2019-06-20");
            // At 23:59:59.999999 the log form cuts to .999, and one microsecond later the UTC
            // date, not the local one, moves to 2019-06-21.
            Clock::useVirtual(lastMicro);
            EXPECT_EQ(QVDateFormatter::currentDateForLog(), "2019-06-20");
            EXPECT_EQ(QVDateFormatter::currentDateForLogWithMilliseconds(),
                      "2019-06-20T23:59:59.999+0000");
            Clock::advanceBy(platform::Duration(1));
            EXPECT_EQ(QVDateFormatter::currentDateForLog(), "2019-06-21");
        }
    }
    // Puts the locale back to C so later tests in the process do not run under the last locale the
    // loop set.
    std::setlocale(LC_ALL, "C");
}

// Cutting goes to the earlier second even before 1970: 23:59:59.5 on 1969-12-31 is a negative
// count, and cutting toward zero would give 1970-01-01T00:00:00 instead of the expected 23:59:59.
TEST_F(DateFormatterTest, FractionsAreCutNotRounded) {
    const struct {
        platform::TimePoint date;
        const char* wire;
    } cases[] = {
        {Clock::fromUtc(2019, 6, 20, 10, 15, 30.999), "2019-06-20T10:15:30Z"},
        {Clock::fromUtc(2019, 12, 31, 23, 59, 59.9999), "2019-12-31T23:59:59Z"},
        {Clock::fromUtc(1969, 12, 31, 23, 59, 59.5),
         "1969-12-31T23:59:59Z"},  // before 1970: still the same second
        {Clock::fromUtc(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00Z"},
        {Clock::fromUtc(2038, 1, 19, 3, 14, 8), "2038-01-19T03:14:08Z"},
        {platform::distantPast(), "0001-01-01T00:00:00Z"},
        {platform::distantFuture(), "4001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QVDateFormatter::stringFromDate(c.date), c.wire);
    }
    // Rounding 30.9996 to milliseconds would give 31.000; cutting keeps .999.
    Clock::useVirtual(Clock::fromUtc(2019, 6, 20, 10, 15, 30.9996));
    EXPECT_EQ(QVDateFormatter::currentDateForLogWithMilliseconds(), "2019-06-20T10:15:30.999+0000");
}

TEST_F(DateFormatterTest, TheEndsOfTheTimeRangeHaveTheirFractionAndWholeSecond) {
    using platform::TimePoint;
    const platform::Duration micro(1);
    auto endsWith = [](const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    // The lowest count lies 0.775808 s before the end of its second: 0.224192 s into it.
    Clock::useVirtual(TimePoint::min());
    EXPECT_TRUE(endsWith(QVDateFormatter::currentDateForLogWithMilliseconds(), ".224+0000"));
    const std::string lowest = QVDateFormatter::stringFromDate(TimePoint::min());
    EXPECT_EQ(QVDateFormatter::stringFromDate(TimePoint::min() + 775807 * micro), lowest);
    EXPECT_NE(QVDateFormatter::stringFromDate(TimePoint::min() + 775808 * micro), lowest);
    // dateDescription gives the wire text with the 'T' replaced by a space and the trailing 'Z'
    // dropped, followed by " +0000".
    std::string described = lowest;
    described[described.find('T')] = ' ';
    described.pop_back();
    EXPECT_EQ(QVDateFormatter::dateDescription(TimePoint::min()), described + " +0000");
    // The highest count is one microsecond below the negated lowest, so it lies 0.775807 s into
    // its second, which cuts to .775.
    Clock::useVirtual(TimePoint::max());
    EXPECT_TRUE(endsWith(QVDateFormatter::currentDateForLogWithMilliseconds(), ".775+0000"));
}

// Only the exact form YYYY-MM-DDTHH:MM:SSZ is read. A fraction, an offset, a space separator, an
// unpadded month, an impossible date or time, a lowercase z, or extra characters before or after
// each fall back to Clock::now(). The format specifiers are logged as written.
TEST_F(DateFormatterTest, WireTimestampsParseExactlyAndBadOnesGiveNowWithAnErrorLine) {
    for (const char* text : {"2019-06-20T10:15:30Z", "2024-02-29T23:59:59Z", "0001-01-01T00:00:00Z",
                             "2038-01-19T03:14:08Z"}) {
        auto parsed = QVDateFormatter::dateUTCFromString(text);
        EXPECT_EQ(QVDateFormatter::stringFromDate(parsed), text);
    }
    EXPECT_EQ(QVDateFormatter::dateUTCFromString("2019-06-20T10:15:30Z"),
              Clock::fromUtc(2019, 6, 20, 10, 15, 30));
    EXPECT_EQ(errorLines(""), 0u);

    // A fixed virtual time makes Clock::now() a known value to compare against the fallback.
    Clock::useVirtual(Clock::fromUtc(2026, 3, 2, 9, 0, 0.25));
    for (const char* text :
         {"", "2019-06-20T10:15:30.123Z", "2019-06-20T10:15:30+00:00", "2019-06-20 10:15:30Z",
          "2019-6-20T10:15:30Z", "2019-02-29T10:15:30Z", "2019-06-20T24:00:00Z",
          "2019-06-20T10:60:00Z", "2019-13-01T00:00:00Z", "2019-06-20T10:15:30z",
          "2019-06-20T10:15:30Z ", "x2019-06-20T10:15:30Z", "%s%n%@"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(QVDateFormatter::dateUTCFromString(text), Clock::now());
        EXPECT_EQ(errorLines(std::string("ERROR string date: ") + text), 1u);
    }
}

// Fractions of any length and offsets written as +HH:MM or +HHMM are accepted, then moved to UTC
// with the fraction dropped. For example, 00:15:30+14:00 on 06-21 minus fourteen hours is 10:15:30
// on 06-20.
TEST_F(DateFormatterTest, BackendTimesAreReadByTheirValueAtTheWiresWholeSecond) {
    const auto at = Clock::fromUtc(2019, 6, 20, 10, 15, 30);
    const struct {
        const char* text;
        platform::TimePoint expected;
    } read[] = {
        {"2019-06-20T10:15:30Z", at},
        {"2019-06-20T10:15:30.000Z", at},
        // Cut, as the wire cuts: the same second, never the next.
        {"2019-06-20T10:15:30.999999Z", at},
        {"2019-06-20T10:15:30.5Z", at},
        {"2019-06-20T12:15:30+02:00", at},
        {"2019-06-20T12:15:30.250+0200", at},
        {"2019-06-20T07:45:30-02:30", at},
        {"2019-06-20T10:15:30+00:00", at},
        {"2019-06-21T00:15:30+14:00", at},
        {"1969-12-31T23:59:59.900Z", Clock::fromUtc(1969, 12, 31, 23, 59, 59)},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QVDateFormatter::backendDateFromString(c.text), c.expected);
    }
    EXPECT_EQ(errorLines(""), 0u);
    // Unlike the wire parser, a bad backend text gives nothing rather than the current time, and
    // still logs one line naming the text.
    for (const char* text :
         {"", "2019-06-20T10:15:30", "2019-06-20T10:15:30.000", "2019-06-20T10:15:30.Z",
          "2019-06-20T10:15:30.12a", "2019-06-20 10:15:30Z", "2019-06-20T10:15:30z",
          "2019-06-20T10:15:30+2", "2019-06-20T10:15:30+02:0", "2019-06-20T10:15:30+24:00",
          "2019-06-20T10:15:30+02:60", "2019-06-20T10:15:30Z ", "2019-02-29T10:15:30Z",
          "2019-06-20T10:15:60Z", "2019-06-20T10:15:30+02:00Z", "%s%n%@"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(QVDateFormatter::backendDateFromString(text), std::nullopt);
        EXPECT_EQ(errorLines(std::string("ERROR string date: ") + text), 1u);
    }
}

TEST(QVSortTest, RepresentationsAndRawValues) {
    EXPECT_EQ(getRepresentation(QVSort::byTimeAscending), "time");
    EXPECT_EQ(getRepresentation(QVSort::byTimeDescending), "-time");
    EXPECT_EQ(rawValue(QVSort::byTimeAscending), 0);
    EXPECT_EQ(rawValue(QVSort::byTimeDescending), 1);
    EXPECT_EQ(QVSortFromRawValue(0), QVSort::byTimeAscending);
    EXPECT_EQ(QVSortFromRawValue(1), QVSort::byTimeDescending);
    // Any other raw value, negative ones included, gives no sort.
    EXPECT_EQ(QVSortFromRawValue(2), std::nullopt);
    EXPECT_EQ(QVSortFromRawValue(-1), std::nullopt);
    // A host can pass any integer through the integer form.
    EXPECT_EQ(getRepresentation(static_cast<QVSort>(2)), "");
}
