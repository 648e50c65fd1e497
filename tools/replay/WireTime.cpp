#include "WireTime.h"

#include <cstdio>

namespace quorvel::replay {

std::string wireTime(platform::TimePoint t) {
    auto f = platform::Clock::utcFields(t);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.year, f.month, f.day,
                  f.hour, f.minute, f.second);
    return text;
}

}  // namespace quorvel::replay
