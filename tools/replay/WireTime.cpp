/*
 * Builds a UTC time as "yyyy-MM-ddTHH:mm:ssZ" from the time point's calendar fields, padding each
 * field to its fixed width.
 */
#include "WireTime.h"

#include "platform/runtime/DecimalFormat.h"

namespace quorvel::replay {

std::string wireTime(platform::TimePoint t) {
    using platform::decimal::appendPadded;
    // The fields are taken in UTC, which is what the closing 'Z' states.
    auto f = platform::Clock::utcFields(t);
    std::string text;
    text.reserve(24);
    appendPadded(text, f.year, 4);
    text += '-';
    appendPadded(text, f.month, 2);
    text += '-';
    appendPadded(text, f.day, 2);
    text += 'T';
    appendPadded(text, f.hour, 2);
    text += ':';
    appendPadded(text, f.minute, 2);
    text += ':';
    appendPadded(text, f.second, 2);
    text += 'Z';
    if (text.size() >= 32) {
        text.resize(31);  // as the fixed buffer it was written into cut it
    }
    return text;
}

}  // namespace quorvel::replay
