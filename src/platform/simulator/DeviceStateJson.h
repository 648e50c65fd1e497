#pragma once
// The JSON forms of the saved device state's values, shared by the simulator's parts that save and
// restore their own keys (defined in DeviceState.cpp). A reader throws std::invalid_argument (or
// nlohmann's own exception) on what the running simulator could not hold; the restore reports it
// and changes nothing.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "platform/location/Location.h"

namespace quorvel::platform::device_state {

using nlohmann::json;

/// Microseconds since 1970.
json timeJson(TimePoint t);
TimePoint timeFrom(const json& j);
std::uint64_t countFrom(const json& j);
int intFrom(const json& j);
/// A finite number from `low` to `high`.
double finiteFrom(const json& j, double low, double high);
json locationJson(const Location& l);
Location locationFrom(const json& j);

}  // namespace quorvel::platform::device_state
