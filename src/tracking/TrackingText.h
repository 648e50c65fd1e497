#pragma once
// Small text and time helpers shared by the trackers' log lines and rules.
#include <chrono>
#include <optional>
#include <string>

#include "diagnostics/Log.h"
#include "platform/clock/Clock.h"

namespace quorvel {

/// A number as log lines write it: the shortest decimal that reads back the same, "25.0" for 25.
inline std::string text(double value) {
    return toString(std::optional<double>(value));
}

/// Seconds from `earlier` to `later` (negative when `later` is the earlier one).
inline double secondsBetween(platform::TimePoint later, platform::TimePoint earlier) {
    return std::chrono::duration_cast<platform::Seconds>(later - earlier).count();
}

}  // namespace quorvel
