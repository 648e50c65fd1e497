#pragma once
// Text encodings of URLs and forms.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::platform {

/// Percent-encodes every byte outside the RFC 3986 unreserved set (letters, digits, "-", ".",
/// "_", "~"); the result is safe as a path segment and as a query key or value.
std::string percentEncode(const std::string& text);

/// The form encoding of a JSON object: "key=value" pairs joined with "&", keys in sorted order,
/// each key and value percent-encoded. Nested objects become "key[sub]=...", arrays "key[]=...",
/// Booleans "1" and "0", null an empty value.
std::string formEncode(const nlohmann::json& object);

/// The parts of an absolute http or https URL that a request needs.
struct HttpUrl {
    bool https = false;
    /// The host as written, lower-case, without the brackets of an IPv6 address.
    std::string host;
    /// The port named, or the scheme's (80, 443).
    int port = 0;
    /// Whether the URL named a port.
    bool explicitPort = false;
    /// The user information before "@", still percent-encoded; empty when none.
    std::string userInfo;
    /// The path and query ("/" when the URL names neither), without the fragment.
    std::string target;
};

/// `url` as an absolute http or https URL with a host; nothing when it is not one (another or no
/// scheme, no host, a port that is not a number up to 65535, a blank or control character).
std::optional<HttpUrl> parseHttpUrl(const std::string& url);

/// True when `url` parses as an absolute http or https URL with a host.
bool isValidHttpUrl(const std::string& url);

/// The absolute URL that `reference` (a redirect's Location: absolute, "//host/...", "/path",
/// "?query" or a relative path) names when read against `base`.
std::string resolveUrlReference(const std::string& base, const std::string& reference);

/// `url` with `query` appended to its query (joined with "&" when the URL already has one, even an
/// empty one), before any fragment.
std::string appendQuery(const std::string& url, const std::string& query);

}  // namespace quorvel::platform
