#include "OutsideText.h"

#include <string_view>

#include "platform/runtime/Utf8.h"

namespace quorvel::replay {

using nlohmann::json;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

/// Bytes of the UTF-8 character that starts at `at` (1 to 4), or 0 when none starts there.
std::size_t characterAt(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (at + size > text.size() || !platform::isValidUtf8(text.substr(at, size))) {
        return 0;
    }
    return size;
}

}  // namespace

json exactTextJson(const std::string& text) {
    if (platform::isValidUtf8(text)) {
        return text;
    }
    std::string hex;
    hex.reserve(2 * text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        hex += kHexDigits[byte >> 4];
        hex += kHexDigits[byte & 0x0F];
    }
    return json{{"bytes", hex}};
}

json exactTextJson(const std::optional<std::string>& text) {
    return text ? exactTextJson(*text) : json(nullptr);
}

std::string exactTextFrom(const json& value) {
    if (!value.is_object()) {
        return value.get<std::string>();
    }
    const std::string hex = value.at("bytes").get<std::string>();
    if (hex.size() % 2 != 0) {
        throw json::other_error::create(501, "bytes: an odd number of hexadecimal digits", &value);
    }
    std::string text;
    text.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = platform::hexDigitValue(hex[i]);
        const int low = platform::hexDigitValue(hex[i + 1]);
        if (high < 0 || low < 0) {
            throw json::other_error::create(501, "bytes: not hexadecimal digits", &value);
        }
        text += static_cast<char>(high * 16 + low);
    }
    return text;
}

std::optional<std::string> optionalExactTextFrom(const json& value) {
    return value.is_null() ? std::nullopt : std::optional<std::string>(exactTextFrom(value));
}

std::string shownText(const std::string& text) {
    if (platform::isValidUtf8(text)) {
        return text;
    }
    std::string shown;
    shown.reserve(text.size() + 16);
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] == '\\') {
            shown += "\\\\";
            ++at;
            continue;
        }
        const std::size_t size = characterAt(text, at);
        if (size == 0) {
            const auto byte = static_cast<unsigned char>(text[at]);
            shown += "\\x";
            shown += kHexDigits[byte >> 4];
            shown += kHexDigits[byte & 0x0F];
            ++at;
            continue;
        }
        shown.append(text, at, size);
        at += size;
    }
    return shown;
}

}  // namespace quorvel::replay
