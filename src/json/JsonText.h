#pragma once
// Reading and writing of JSON text shared by the models and the JSON helpers. Writing is compact
// UTF-8 and refuses values JSON cannot carry (numbers that are not finite); reading takes no
// fragments: the top level of a text must be an object or a list. Booleans, whole numbers and
// reals stay three different kinds both ways.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/runtime/JsonLimits.h"

namespace quorvel {

namespace json_text {

/// Deepest nesting of lists and objects that is read or written; deeper values are refused.
inline constexpr int kMaxDepth = platform::kMaxJsonDepth;

/// True when `value` can be written as JSON: every number finite, nesting not deeper than
/// kMaxDepth, no binary or discarded value anywhere.
bool isWritable(const nlohmann::json& value);
/// Whether two values would be written as the same text: the same kinds throughout (1 and 1.0
/// differ), numbers bit for bit (0.0 and -0.0 differ), objects with the same keys.
bool writtenAlike(const nlohmann::json& a, const nlohmann::json& b);

/// What a write produced: the text, or the reason it was refused.
struct WriteResult {
    std::optional<std::string> text;
    /// True when `isWritable` refused the value before writing.
    bool invalid = false;
    /// The writer's description of the failure (invalid UTF-8 in a text, for instance).
    std::string error;
};
/// Writes `value` as compact JSON after checking it with `isWritable`.
WriteResult write(const nlohmann::json& value);

/// Writes `value` as compact JSON, logging on the error channel `invalidMessage` when the value
/// is refused and `failurePrefix` + the writer's description when the writer fails.
std::optional<std::string> writeLogged(const nlohmann::json& value, std::string_view invalidMessage,
                                       std::string_view failurePrefix);

/// What a read produced: the value, or the parser's description of the failure.
struct ParseResult {
    std::optional<nlohmann::json> value;
    std::string error;
};
/// Parses `text` as JSON with no fragments allowed.
ParseResult parse(std::string_view text);

/// The object a host value's JSON text holds. Nothing, logged on the error channel, when the
/// text does not parse (`typeName` + " - invalid string to convert into json with error: " + the
/// reason) or holds no object (`typeName` + " - json is not a dictionary").
std::optional<nlohmann::json> parseObjectLogged(std::string_view text, std::string_view typeName);

/// The whole number a JSON value holds: an integer in the 64-bit signed range, or a finite real
/// with no fraction in that range. Nothing for every other value, Booleans included.
std::optional<std::int64_t> wholeNumber(const nlohmann::json& value);

}  // namespace json_text

}  // namespace quorvel
