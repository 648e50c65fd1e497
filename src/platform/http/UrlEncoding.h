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

/// True when `url` parses as an absolute http or https URL with a host.
bool isValidHttpUrl(const std::string& url);

/// `url` with `query` appended to its query (joined with "&" when the URL already has one, even an
/// empty one), before any fragment.
std::string appendQuery(const std::string& url, const std::string& query);

}  // namespace quorvel::platform
