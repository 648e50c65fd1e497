#pragma once
// Text helpers of the readers (tracks, HTML, property lists, stored texts): UTF-8 and hex digits.
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::platform {

/// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
/// U+10FFFF).
bool isValidUtf8(std::string_view bytes);

/// The UTF-8 bytes of one code point (up to U+10FFFF).
std::string encodeUtf8(std::uint32_t codePoint);

/// The value of a hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

}  // namespace quorvel::platform
