/*
 * Gives the text name of each HTTP method and the case-blind ordering that HttpHeaders uses for
 * its keys.
 */
#include "platform/http/HttpTypes.h"

#include <algorithm>
#include <cctype>

namespace quorvel::platform {

const char* httpMethodName(HttpMethod method) {
    switch (method) {
        case HttpMethod::Options:
            return "OPTIONS";
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Head:
            return "HEAD";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Patch:
            return "PATCH";
        case HttpMethod::Delete:
            return "DELETE";
        case HttpMethod::Trace:
            return "TRACE";
        case HttpMethod::Connect:
            return "CONNECT";
    }
    // Every enumerator returns inside the switch, so this is reached only for a value outside the
    // enum.
    return "GET";
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    // The comparison is done byte by byte after tolower. "Content-Type" and "content-type" compare
    // equal, so they are one key, and "Accept" sorts before "accept-language" because it is a
    // prefix.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

}  // namespace quorvel::platform
