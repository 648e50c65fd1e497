/*
 * Turns text into JSON so that it comes back byte for byte. Valid UTF-8 stays a JSON string, and
 * any other text becomes an object whose "bytes" holds two lowercase hexadecimal digits per byte,
 * high half first. exactTextFrom undoes either form, and the optional overloads carry absence as
 * null both ways.
 */
#include "OutsideText.h"

#include "platform/runtime/Utf8.h"

namespace quorvel::replay {

using nlohmann::json;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

json exactTextJson(const std::string& text) {
    if (platform::isValidUtf8(text)) {
        return text;
    }
    std::string hex;
    hex.reserve(2 * text.size());
    // For example, the bytes 0xFF 0x41 give "ff41".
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
        // A value that is not an object must be a string, otherwise get throws nlohmann's type
        // error.
        return value.get<std::string>();
    }
    const std::string hex = value.at("bytes").get<std::string>();
    // An odd count is refused rather than dropping the last digit.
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

}  // namespace quorvel::replay
