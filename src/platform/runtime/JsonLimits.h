#pragma once
// Limits for JSON and archived (CBOR) values read from outside: a file, a reply, a damaged store.
// The readers descend one level of recursion per level of nesting, so nesting is checked first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::platform {

/// Deepest nesting of lists and objects that is read or written; deeper values are refused.
inline constexpr int kMaxJsonDepth = 512;

/// Depth of the deepest list or object in JSON `text`, counted outside strings. Malformed text is
/// left to the parser; this only keeps absurd nesting away from it.
int jsonNestingDepth(std::string_view text);

/// Parses JSON text (fragments allowed when `fragments`). Nothing, with `error` set, for text that
/// is not JSON, nests deeper than kMaxJsonDepth or holds a number out of the double range.
std::optional<nlohmann::json> parseJsonText(std::string_view text, bool fragments,
                                            std::string* error);

/// Reads an archived value (CBOR). Nothing, with `error` set, for bytes that are not one complete
/// value, nest deeper than kMaxJsonDepth or announce more items than they can hold.
std::optional<nlohmann::json> readCbor(const std::vector<std::uint8_t>& bytes, std::string* error);

}  // namespace quorvel::platform
