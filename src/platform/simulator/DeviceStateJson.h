#pragma once
// The JSON forms of the saved device state's values, shared by the simulator's parts that save and
// restore their own keys (defined in DeviceState.cpp). A reader throws std::invalid_argument (or
// nlohmann's own exception) on what the running simulator could not hold; the restore reports it
// and changes nothing.
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "platform/location/Location.h"

namespace quorvel::platform::device_state {

using nlohmann::json;

/// Microseconds since 1970.
json timeJson(TimePoint t);
TimePoint timeFrom(const json& j);
/// A whole number from `low` to `high`.
std::int64_t wholeFrom(const json& j, std::int64_t low, std::int64_t high);
std::uint64_t countFrom(const json& j);
int intFrom(const json& j);
/// A finite number from `low` to `high`.
double finiteFrom(const json& j, double low, double high);
json locationJson(const Location& l);
Location locationFrom(const json& j);

/// An enumeration by its number (up to `last`), or null for none.
template <typename Enum>
json optionalEnumJson(const std::optional<Enum>& value) {
    return value ? json(static_cast<int>(*value)) : json(nullptr);
}

template <typename Enum>
Enum enumFrom(const json& j, Enum last) {
    return static_cast<Enum>(wholeFrom(j, 0, static_cast<int>(last)));
}

template <typename Enum>
std::optional<Enum> optionalEnumFrom(const json& j, Enum last) {
    if (j.is_null()) {
        return std::nullopt;
    }
    return enumFrom(j, last);
}

}  // namespace quorvel::platform::device_state
