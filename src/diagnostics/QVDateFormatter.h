#pragma once
// The system's three date formats, all in UTC whatever the device's time zone, locale or clock
// style: wire timestamps, the time on a log line and the day in a log file's name.
#include <optional>
#include <string>

#include "platform/clock/Clock.h"

namespace quorvel {

class QVDateFormatter {
public:
    QVDateFormatter() = delete;

    /// Wire timestamps: whole seconds, e.g. 2019-06-20T10:15:30Z.
    static inline const std::string UTC_FORMAT = "yyyy-MM-dd'T'HH:mm:ss'Z'";
    /// Log-line time: milliseconds (cut, not rounded) and the zone, e.g.
    /// 2019-06-20T10:15:30.123+0000.
    static inline const std::string UTC_FORMAT_MILL = "yyyy-MM-dd'T'HH:mm:ss.SSSZ";
    /// Log-file day, e.g. 2019-06-20.
    static inline const std::string UTC_FORMAT_LOG = "yyyy-MM-dd";

    /// `date` in UTC_FORMAT; a fraction of a second is dropped.
    static std::string stringFromDate(platform::TimePoint date);
    /// Parses a text in UTC_FORMAT (the whole text must match). An unparsable text gives the
    /// current time, and "ERROR string date: " followed by the text goes to the error channel.
    static platform::TimePoint dateUTCFromString(const std::string& text);
    /// The same reading, but an unparsable text (logged the same way) gives nothing instead of
    /// the current time: for stored dates where "now" would change what the date means.
    static std::optional<platform::TimePoint> dateUTCFromStringIfValid(const std::string& text);
    /// A time in a backend's answer, read by its value: the wire form, also with a fraction of a
    /// second or a numeric offset ("+01:00", "+0100") in place of "Z". The fraction is cut, as
    /// stringFromDate cuts it: a time names the wire's whole second. Any other text (logged the
    /// same way as above) gives nothing.
    static std::optional<platform::TimePoint> backendDateFromString(const std::string& text);
    /// Whether `text` is a wire timestamp: it reads back to the same text. A text that is not logs
    /// the parse's error line.
    static bool isWireTimestamp(const std::string& text);
    /// The platform's plain text of a date in log lines, e.g. 2019-06-20 10:15:30 +0000.
    static std::string dateDescription(platform::TimePoint date);
    /// The current UTC day in UTC_FORMAT_LOG.
    static std::string currentDateForLog();
    /// The current time in UTC_FORMAT_MILL.
    static std::string currentDateForLogWithMilliseconds();
};

}  // namespace quorvel
