#pragma once
// Base64 of the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/"), padded with "=" to whole
// groups of four, on one line: the form of an HTTP Basic credential and of a sealed value's bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::platform {

/// The `size` bytes at `bytes` in Base64.
std::string base64Encoded(const void* bytes, std::size_t size);
inline std::string base64Encoded(std::string_view bytes) {
    return base64Encoded(bytes.data(), bytes.size());
}

/// The bytes `text` holds: nothing for an empty text or one that is not whole groups of four
/// letters of the alphabet, "=" only in the last two places (no space, no line break).
std::optional<std::vector<unsigned char>> base64Decoded(std::string_view text);

}  // namespace quorvel::platform
