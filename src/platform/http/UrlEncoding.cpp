/*
 * Builds and takes apart URLs for the HTTP client. It percent-encodes text and flattens a JSON
 * object into a form-encoded query, with nested keys in bracket notation. It also splits an http
 * or https URL into scheme, user info, host, port and target, resolves a relative reference
 * against a base URL, and appends a query before any fragment. None of these functions keeps any
 * state.
 */
#include "platform/http/UrlEncoding.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace quorvel::platform {

namespace {

bool isUnreserved(unsigned char c) {
    // This is the RFC 3986 unreserved set; every other byte, including space and '+', is
    // percent-encoded.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string scalarText(const nlohmann::json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_boolean()) {
        // Booleans become "1" and "0", and null becomes an empty value. Numbers go through dump,
        // so 2.5 gives "2.5".
        return value.get<bool>() ? "1" : "0";
    }
    if (value.is_null()) {
        return std::string();
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void collect(const std::string& key, const nlohmann::json& value,
             std::vector<std::pair<std::string, std::string>>& out) {
    if (value.is_object()) {
        for (const auto& [sub, inner] : value.items()) {
            // Nesting turns into bracket keys: {"a":{"b":[1,2]}} gives the pairs a[b][]=1 and
            // a[b][]=2, while an empty array or object gives no pair at all.
            collect(key + "[" + sub + "]", inner, out);
        }
    } else if (value.is_array()) {
        for (const auto& inner : value) {
            collect(key + "[]", inner, out);
        }
    } else {
        out.emplace_back(key, scalarText(value));
    }
}

}  // namespace

std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high nibble comes first, then the low one: a space (0x20) becomes "%20", and the
            // UTF-8 bytes of "é" become "%C3%A9".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

std::string formEncode(const nlohmann::json& object) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Anything other than an object yields an empty string. Brackets in keys are encoded too, so
    // "a[]" goes out as "a%5B%5D".
    if (object.is_object()) {
        for (const auto& [key, value] : object.items()) {
            collect(key, value, pairs);
        }
    }
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) {
            out.push_back('&');
        }
        out += percentEncode(key);
        out.push_back('=');
        out += percentEncode(value);
    }
    return out;
}

std::optional<HttpUrl> parseHttpUrl(const std::string& url) {
    for (unsigned char c : url) {
        // A space, a control byte or DEL anywhere in the URL rejects it, so the string must
        // already be encoded.
        if (c <= 0x20 || c == 0x7F) {
            return std::nullopt;
        }
    }
    std::size_t colon = url.find("://");
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    HttpUrl parsed;
    if (scheme == "https") {
        parsed.https = true;
    } else if (scheme != "http") {
        return std::nullopt;
    }
    std::size_t start = colon + 3;
    // The authority ends at the first '/', '?' or '#'. User info is split off at the last '@'
    // within it, so an '@' in the path is never mistaken for it.
    std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    if (std::size_t at = authority.rfind('@'); at != std::string::npos) {
        parsed.userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
    }
    std::string port;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        // A bracketed host is the text between the brackets and may only hold hex digits, ':' and
        // '.'. A port may follow only after "]:".
        parsed.host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port = rest.substr(1);
        }
        if (parsed.host.empty() ||
            parsed.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return std::nullopt;
        }
    } else {
        // Without brackets the first ':' starts the port, and a host holding a ':', '%', bracket
        // or another listed delimiter is refused.
        std::size_t portColon = authority.find(':');
        parsed.host = authority.substr(0, portColon);
        if (portColon != std::string::npos) {
            port = authority.substr(portColon + 1);
        }
        if (parsed.host.find_first_of("<>\"{}|\\^`[]%:") != std::string::npos) {
            return std::nullopt;
        }
    }
    if (parsed.host.empty()) {
        return std::nullopt;
    }
    std::transform(parsed.host.begin(), parsed.host.end(), parsed.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    parsed.port = parsed.https ? 443 : 80;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        int number = std::stoi(port);
        if (number > 65535) {
            return std::nullopt;
        }
        parsed.port = number;
        parsed.explicitPort = true;
    }
    if (end != std::string::npos) {
        std::size_t fragment = url.find('#', end);
        parsed.target = url.substr(end, fragment == std::string::npos ? fragment : fragment - end);
    }
    if (parsed.target.empty() || parsed.target.front() != '/') {
        parsed.target.insert(0, "/");
    }
    return parsed;
}

bool isValidHttpUrl(const std::string& url) {
    return parseHttpUrl(url).has_value();
}

std::string resolveUrlReference(const std::string& base, const std::string& reference) {
    std::size_t schemeEnd = reference.find_first_of(":/?#");
    // A reference whose first ':' comes before any '/', '?' or '#' has a scheme of its own, like
    // "mailto:x", and is returned unchanged.
    if (schemeEnd != std::string::npos && schemeEnd > 0 && reference[schemeEnd] == ':') {
        return reference;  // absolute
    }
    std::size_t baseSchemeEnd = base.find("://");
    if (baseSchemeEnd == std::string::npos) {
        return reference;
    }
    if (reference.rfind("//", 0) == 0) {
        return base.substr(0, baseSchemeEnd + 1) + reference;
    }
    std::size_t authorityEnd = base.find_first_of("/?#", baseSchemeEnd + 3);
    std::string origin = base.substr(0, authorityEnd);
    // The base's path excludes its query and fragment and is "/" when the base has none.
    std::string path =
        authorityEnd == std::string::npos
            ? std::string("/")
            : base.substr(authorityEnd, base.find_first_of("?#", authorityEnd) - authorityEnd);
    if (path.empty() || path.front() != '/') {
        path.insert(0, "/");
    }
    if (reference.empty()) {
        // An empty reference gives the base without its query or fragment.
        return origin + path;
    }
    if (reference.front() == '/') {
        return origin + reference;
    }
    if (reference.front() == '?' || reference.front() == '#') {
        return origin + path + reference;
    }
    return origin + path.substr(0, path.rfind('/') + 1) + reference;
}

std::string appendQuery(const std::string& url, const std::string& query) {
    std::size_t fragment = url.find('#');
    std::string head = url.substr(0, fragment);
    std::string tail = fragment == std::string::npos ? std::string() : url.substr(fragment);
    head += head.find('?') == std::string::npos ? "?" : "&";
    return head + query + tail;
}

}  // namespace quorvel::platform
