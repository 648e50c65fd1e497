#pragma once
// Small helpers shared by the files that make up DeviceSimulator (not part of its interface).
#include <chrono>
#include <cmath>

#include "platform/app/Application.h"
#include "platform/clock/Clock.h"

namespace quorvel::platform::simulator_internal {

inline double secondsBetween(TimePoint a, TimePoint b) {
    return std::chrono::duration_cast<Seconds>(b - a).count();
}

inline double round2(double v) {
    return std::round(v * 100.0) / 100.0;
}

inline const char* fixClassName(int c) {
    static const char* names[] = {"gps", "wifi", "cell"};
    return names[c];
}

inline Application& app() {
    return Application::shared();
}

}  // namespace quorvel::platform::simulator_internal
