#pragma once
// JSON text of plain values (dictionaries, lists, texts, numbers and Booleans) and back. The
// motion subsystem keeps its stored records and queues as JSON texts through these.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/Log.h"
#include "json/JsonText.h"

namespace quorvel {

namespace json_shape {

/// Strict conversion of a parsed JSON value to T: a value of another shape gives nothing, nothing
/// is coerced (a number is no text, a Boolean no number, a list no dictionary).
template <typename T, typename = void>
struct Shape;

template <>
struct Shape<nlohmann::json> {
    static std::optional<nlohmann::json> from(const nlohmann::json& j) { return j; }
    static std::string name() { return "Any"; }
};

template <>
struct Shape<std::string> {
    static std::optional<std::string> from(const nlohmann::json& j) {
        if (!j.is_string()) {
            return std::nullopt;
        }
        return j.get<std::string>();
    }
    static std::string name() { return "String"; }
};

template <>
struct Shape<bool> {
    static std::optional<bool> from(const nlohmann::json& j) {
        if (!j.is_boolean()) {
            return std::nullopt;
        }
        return j.get<bool>();
    }
    static std::string name() { return "Bool"; }
};

template <typename T>
struct Shape<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static std::optional<T> from(const nlohmann::json& j) {
        auto whole = json_text::wholeNumber(j);
        if (!whole) {
            return std::nullopt;
        }
        if constexpr (std::is_signed_v<T>) {
            if (*whole < std::numeric_limits<T>::min() || *whole > std::numeric_limits<T>::max()) {
                return std::nullopt;
            }
        } else {
            if (*whole < 0 || static_cast<std::uint64_t>(*whole) > std::numeric_limits<T>::max()) {
                return std::nullopt;
            }
        }
        return static_cast<T>(*whole);
    }
    static std::string name() { return "Int"; }
};

template <>
struct Shape<double> {
    static std::optional<double> from(const nlohmann::json& j) {
        if (!j.is_number()) {
            return std::nullopt;
        }
        return j.get<double>();
    }
    static std::string name() { return "Double"; }
};

template <typename T>
struct Shape<std::vector<T>> {
    static std::optional<std::vector<T>> from(const nlohmann::json& j) {
        if (!j.is_array()) {
            return std::nullopt;
        }
        std::vector<T> out;
        out.reserve(j.size());
        for (const auto& element : j) {
            auto converted = Shape<T>::from(element);
            if (!converted) {
                return std::nullopt;
            }
            out.push_back(std::move(*converted));
        }
        return out;
    }
    static std::string name() { return "[" + Shape<T>::name() + "]"; }
};

template <typename T>
struct Shape<std::map<std::string, T>> {
    static std::optional<std::map<std::string, T>> from(const nlohmann::json& j) {
        if (!j.is_object()) {
            return std::nullopt;
        }
        std::map<std::string, T> out;
        for (const auto& [key, element] : j.items()) {
            auto converted = Shape<T>::from(element);
            if (!converted) {
                return std::nullopt;
            }
            out.emplace(key, std::move(*converted));
        }
        return out;
    }
    static std::string name() { return "[String: " + Shape<T>::name() + "]"; }
};

}  // namespace json_shape

class JSONConverter {
public:
    /// Compact JSON text of `value`, which must map to a JSON object or list. Nothing, with
    /// "JSONConverter - invalid json to convert" on the error channel, when it maps to anything
    /// else or holds a number that is not finite; nothing, with "JSONConverter - Failed to convert
    /// to string: " + the reason, when the writer fails.
    template <typename T>
    static std::optional<std::string> serialize(const T& value) {
        nlohmann::json json = value;
        if (!json.is_object() && !json.is_array()) {
            Log::logErrors("JSONConverter - invalid json to convert");
            return std::nullopt;
        }
        return json_text::writeLogged(json, "JSONConverter - invalid json to convert",
                                      "JSONConverter - Failed to convert to string: ");
    }

    /// The value of type T that `json` holds. Text that does not parse (fragments such as a lone
    /// number do not) gives nothing with "Failed to load json: " + the reason + " ->
    /// deserializing from string: " + the text + ", return type: " + the type's name on the error
    /// channel; parsed JSON of another shape gives nothing silently.
    template <typename T>
    static std::optional<T> deserialize(const std::string& json) {
        json_text::ParseResult parsed = json_text::parse(json);
        if (!parsed.value) {
            Log::logErrors("Failed to load json: " + parsed.error +
                           " -> deserializing from string: " + json +
                           ", return type: " + json_shape::Shape<T>::name());
            return std::nullopt;
        }
        return json_shape::Shape<T>::from(*parsed.value);
    }
};

}  // namespace quorvel
