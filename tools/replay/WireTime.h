#pragma once
// How the replay writes a time.
#include <string>

#include "platform/clock/Clock.h"

namespace quorvel::replay {

/// "yyyy-MM-ddTHH:mm:ssZ": how the backend and the position records write a time.
std::string wireTime(platform::TimePoint t);

}  // namespace quorvel::replay
