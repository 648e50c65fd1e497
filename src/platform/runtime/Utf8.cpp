/*
 * Checks, encodes and shows UTF-8 text. isValidUtf8 is the single rule for well-formed bytes.
 * characterAt builds on it to measure one character, and isControl judges that character.
 * shownText, textCut and shownExcerpt all step through text one character at a time, and they
 * treat a byte that starts no valid character as a unit of its own.
 */
#include "platform/runtime/Utf8.h"

#include <algorithm>

namespace quorvel::platform {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

/// Bytes of the UTF-8 character that starts at `at` (1 to 4), or 0 when none starts there.
std::size_t characterAt(std::string_view text, std::size_t at) {
    // Lead bytes 0x80–0xC1 get size 2 here and 0xF5 and up get size 4, and the validity check then
    // refuses them. So any byte that starts no character gives 0. Example: C3 A9 gives 2, while a
    // lone A9 gives 0.
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + size > text.size() || !isValidUtf8(text.substr(at, size))) {
        return 0;
    }
    return size;
}

/// Whether the character of `size` bytes at `at` is a control character (C0, DEL or C1).
bool isControl(std::string_view text, std::size_t at, std::size_t size) {
    // Only C1 characters (C2 80 to C2 9F) are two-byte controls, so a three- or four-byte
    // character is never a control here.
    const auto lead = static_cast<unsigned char>(text[at]);
    if (size == 1) {
        return lead < 0x20 || lead == 0x7F;
    }
    return size == 2 && lead == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
        // Leads 0xC0 and 0xC1 (which could only start overlong forms), continuation bytes and 0xF5
        // and up all reach the final else.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) {
                low = 0xA0;  // no overlong forms
            } else if (c == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) {
                low = 0x90;
            } else if (c == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            return false;
        }
        // Only the second byte has bounds that depend on the lead. Example: E0 80 80 fails because
        // 0x80 is below 0xA0, while E0 A0 80 passes. The length test keeps every read inside
        // `bytes`.
        if (i + length > n || s[i + 1] < low || s[i + 1] > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

std::string encodeUtf8(std::uint32_t cp) {
    std::string r;
    if (cp < 0x80) {
        r += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // Example: U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
        r += static_cast<char>(0xC0 | (cp >> 6));
        r += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        r += static_cast<char>(0xE0 | (cp >> 12));
        r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        r += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        r += static_cast<char>(0xF0 | (cp >> 18));
        r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        r += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return r;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The first pass only decides whether the text can pass unchanged, and the escaped copy is built
// only if it cannot. In unchanged text a backslash stays single.
std::string shownText(std::string_view text) {
    bool plain = isValidUtf8(text);
    for (std::size_t at = 0; plain && at < text.size();) {
        const std::size_t size = characterAt(text, at);
        plain = !isControl(text, at, size);
        at += size;
    }
    if (plain) {
        return std::string(text);
    }
    std::string shown;
    shown.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\\') {
            shown += "\\\\";
            ++at;
            continue;
        }
        std::size_t size = characterAt(text, at);
        if (size != 0 && !isControl(text, at, size)) {
            shown.append(text, at, size);
            at += size;
            continue;
        }
        // A control character has every byte escaped (U+0085 becomes \xc2\x85). A byte that starts
        // no character (size 0) is escaped alone and the scan moves one byte on.
        for (const std::size_t end = at + std::max<std::size_t>(size, 1); at < end; ++at) {
            const auto byte = static_cast<unsigned char>(text[at]);
            shown += "\\x";
            shown += kHexDigits[byte >> 4];
            shown += kHexDigits[byte & 0x0F];
        }
    }
    return shown;
}

std::string_view textCut(std::string_view text, std::size_t maxBytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        // Example: "aé" (61 C3 A9) with maxBytes 2 stops after 'a', since é would end at byte 3. A
        // maxBytes of 0 gives an empty view.
        const std::size_t next = end + std::max<std::size_t>(characterAt(text, end), 1);
        if (next > maxBytes) {
            break;
        }
        end = next;
    }
    return text.substr(0, end);
}

std::string shownExcerpt(std::string_view text) {
    const std::string_view cut = textCut(text, 40);
    // The 40-byte limit is applied before escaping, so the result can be longer than 40 bytes.
    return shownText(cut) + (cut.size() < text.size() ? "..." : "");
}

}  // namespace quorvel::platform
