/*
 * Encodes bytes to padded standard Base64 by hand; decodes by checking the text first, then
 * handing it to OpenSSL's EVP_DecodeBlock and trimming the padding bytes that call leaves in its
 * output.
 */
#include "platform/runtime/Base64.h"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>

namespace quorvel::platform {

std::string base64Encoded(const void* bytes, std::size_t size) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    // Each full group of three bytes packs into 24 bits, read as four 6-bit alphabet indices.
    for (; i + 2 < size; i += 3) {
        const std::uint32_t n = static_cast<std::uint32_t>(in[i]) << 16 |
                                static_cast<std::uint32_t>(in[i + 1]) << 8 | in[i + 2];
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = size - i;
    // One leftover byte yields two letters and "=="; two yield three letters and "="; e.g. "M"
    // gives "TQ==".
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(in[i]) << 16;
        if (rest == 2) {
            n |= static_cast<std::uint32_t>(in[i + 1]) << 8;
        }
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += rest == 2 ? alphabet[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<unsigned char>> base64Decoded(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/';
        // "=" is accepted only in the last two places, and after one nothing but another "=" may
        // follow, so "QQ=A" fails.
        if (c == '=' && i + 2 >= text.size()) {
            ++padding;
        } else if (!letter || padding > 0) {
            return std::nullopt;
        }
    }
    // EVP_DecodeBlock writes three bytes per group, counting padding as zero bytes, so "TQ=="
    // gives 3 and one byte remains after removing 2.
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) < padding) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace quorvel::platform
