#pragma once
// Text helpers of the readers (tracks, HTML, property lists, stored texts): UTF-8 and hex digits,
// and outside text as it may be shown.
#include <cstddef>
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

/// Outside text (a path, a value read from a file) as a terminal, a log or a JSON or XML output
/// may show it: unchanged when it is UTF-8 without a control character (U+0000 to U+001F, U+007F,
/// U+0080 to U+009F); otherwise each byte of a control character and each byte that is no part of
/// a UTF-8 character is written "\xNN" (two lowercase hexadecimal digits) and each backslash
/// "\\", so that the bytes can be told back. What it gives is UTF-8 without a control character,
/// so it gives it back unchanged.
std::string shownText(std::string_view text);

/// The longest start of `text` of at most `maxBytes` bytes that ends between two characters: a
/// UTF-8 character is kept whole or left out; a byte that is no part of one counts on its own.
std::string_view textCut(std::string_view text, std::size_t maxBytes);

/// A part of outside text as a refusal quotes it: its first 40 bytes at most (cut between
/// characters) shown as shownText does, with "..." after it when it was cut.
std::string shownExcerpt(std::string_view text);

}  // namespace quorvel::platform
