/*
 * Checks backend base addresses and rewrites URLs for logs. readBackendBase validates a base step
 * by step and stops at the first failure, writing its reason through refuse. isBackendUrl compares
 * a URL with the three bases from CostantsApi::backendSettings. urlForLog always drops the user
 * info, and drops query values only for URLs outside those bases. The helpers in the anonymous
 * namespace are visible to this file alone.
 */
#include "base/BackendUrls.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/CostantsApi.h"

namespace quorvel {
namespace {

bool startsWithBase(const std::string& url, const std::string& base) {
    if (base.empty() || url.compare(0, base.size(), base) != 0) {
        return false;
    }
    if (url.size() == base.size()) {
        return true;
    }
    const char next = url[base.size()];
    return next == '/' || next == '?' || next == '#';
}

// The query's values replaced by "<redacted>", the names kept.
std::string withoutQueryValues(const std::string& url) {
    const std::size_t question = url.find('?');
    if (question == std::string::npos) {
        return url;
    }
    const std::size_t fragment = url.find('#', question);
    const std::size_t end = fragment == std::string::npos ? url.size() : fragment;
    std::string out = url.substr(0, question + 1);
    std::size_t start = question + 1;
    // The test is "<=" so that the last field, which ends at `end`, is still copied. When start
    // passes end (amp + 1 == end + 1), the loop stops. Tracing "a?k=1&flag" gives
    // "a?k=<redacted>&flag".
    while (start <= end) {
        std::size_t amp = url.find('&', start);
        if (amp == std::string::npos || amp > end) {
            amp = end;
        }
        const std::string field = url.substr(start, amp - start);
        const std::size_t eq = field.find('=');
        // A field without "=" carries no value, so it is kept whole.
        out += eq == std::string::npos ? field : field.substr(0, eq + 1) + "<redacted>";
        if (amp < end) {
            out += '&';
        }
        start = amp + 1;
    }
    return out;
}

// The reason is written only when the caller passed somewhere to put it.
bool refuse(std::string* why, const std::string& reason) {
    if (why != nullptr) {
        *why = reason;
    }
    return false;
}

/// A character a host name may hold: a letter, a digit, "-._~", a percent-encoding's "%", one of
/// the sub-delimiters "!$&'()*+,;=", or a byte of a character beyond ASCII (an international
/// name, which the HTTP client converts).
bool hostNameCharacter(char c) {
    // The cast to unsigned char keeps bytes from 0x80 up out of isalnum's undefined negative
    // range. Those bytes are accepted as they are.
    return static_cast<unsigned char>(c) >= 0x80 ||
           std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<BackendAddress> readBackendBase(const std::string& base, std::string* why) {
    static constexpr std::string_view scheme = "https://";
    bool https = base.size() >= scheme.size();
    for (std::size_t i = 0; https && i < scheme.size(); ++i) {
        https = std::tolower(static_cast<unsigned char>(base[i])) == scheme[i];
    }
    if (!https) {
        refuse(why, "the backend is reached by HTTPS only (a base starts with \"https://\")");
        return std::nullopt;
    }
    for (char c : base) {
        const auto u = static_cast<unsigned char>(c);
        // This check runs over the whole base, path included. It rejects 0x20 (space), every byte
        // below it, and 0x7f.
        if (u <= 0x20 || u == 0x7f) {
            refuse(why, "it holds a space or a control character");
            return std::nullopt;
        }
    }
    const std::size_t start = scheme.size();
    const std::size_t authorityEnd = std::min(base.find_first_of("/?#", start), base.size());
    std::string authority = base.substr(start, authorityEnd - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    BackendAddress address;
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        address.host = authority.substr(1, close == std::string::npos ? 0 : close - 1);
        // A bracketed host may hold only hex digits, ":" and ".". The "]" must close the authority
        // or be followed by ":". So "[::1]:8443" is accepted and "[::1]x" is refused.
        const bool literal =
            close != std::string::npos && !address.host.empty() &&
            address.host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string::npos &&
            (close + 1 == authority.size() || authority[close + 1] == ':');
        if (!literal) {
            refuse(why, "the host \"" + authority + "\" is no IPv6 address in brackets");
            return std::nullopt;
        }
        if (close + 1 < authority.size()) {
            // The port text starts after "]:". For "[::1]:" that text is empty, so it becomes ":",
            // which the port check below refuses.
            port = authority.substr(close + 2);
            if (port.empty()) {
                port = ":";  // a colon with no port after it
            }
        }
    } else {
        // The host ends at the first colon. So "h:" gives the port text ":" and "h:x:1" gives
        // "x:1", and the port check refuses both.
        const std::size_t colon = authority.find(':');
        address.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = colon + 1 == authority.size() ? ":" : authority.substr(colon + 1);
        }
        if (address.host.empty()) {
            refuse(why, "it names no host");
            return std::nullopt;
        }
        for (char c : address.host) {
            if (!hostNameCharacter(c)) {
                refuse(why, "the host \"" + address.host + "\" holds \"" + std::string(1, c) +
                                "\", which no host name holds");
                return std::nullopt;
            }
        }
    }
    if (!port.empty()) {
        // At most five digits means stol cannot overflow. "99999" passes the digit test but fails
        // the range. "0" is refused, and so is ":", which reads as 0.
        const bool digits =
            port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
        const long number = digits ? std::stol(port) : 0;
        if (number < 1 || number > 65535) {
            refuse(why, "the port must be a whole number from 1 to 65535");
            return std::nullopt;
        }
        // With no port text, the default of 443 stays.
        address.port = static_cast<int>(number);
    }
    if (base.find_first_of("?#", authorityEnd) != std::string::npos) {
        refuse(why, "a base holds no query (?) or fragment (#): the framework appends its paths");
        return std::nullopt;
    }
    return address;
}

bool isBackendUrl(const std::string& url) {
    // The settings are read again on every call, so a change to them counts from the next call.
    const BackendSettings settings = CostantsApi::backendSettings();
    return startsWithBase(url, settings.operationsApiBase) ||
           startsWithBase(url, settings.authorizationServerBase) ||
           startsWithBase(url, settings.publicApiBase);
}

std::string withoutUserInfo(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return url;
    }
    const std::size_t authority = scheme + 3;
    const std::size_t end = url.find_first_of("/?#", authority);
    const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < authority) {
        return url;
    }
    return url.substr(0, authority) + url.substr(at + 1);
}

std::string urlForLog(const std::string& url) {
    std::string shown = withoutUserInfo(url);
    // The backend test uses the original URL. The user info is dropped either way, and a backend
    // URL keeps its query values.
    return isBackendUrl(url) ? shown : withoutQueryValues(shown);
}

}  // namespace quorvel
