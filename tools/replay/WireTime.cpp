#include "WireTime.h"

#include "platform/runtime/DecimalFormat.h"

namespace quorvel::replay {

std::string wireTime(platform::TimePoint t) {
    auto f = platform::Clock::utcFields(t);
    std::string text;
    text.reserve(24);
    platform::decimal::appendDateTime(text, f.year, f.month, f.day, 'T', f.hour, f.minute,
                                      f.second);
    text += 'Z';
    if (text.size() >= 32) {
        text.resize(31);  // as the fixed buffer it was written into cut it
    }
    return text;
}

}  // namespace quorvel::replay
