#pragma once
// Which URLs belong to the backend, what the backend's base address may be, and how a URL is
// written into a log line.
#include <optional>
#include <string>

namespace quorvel {

/// True when `url` lies on one of the backend's configured services (operations API,
/// authorisation server, public API). Anything else, such as the host's own endpoint, is not
/// the backend: its answers never touch the backend tokens or the registration.
bool isBackendUrl(const std::string& url);

/// Where a backend base points.
struct BackendAddress {
    /// The host name or address (an IPv6 address without its brackets).
    std::string host;
    int port = 443;
};

/// Reads `base` as the framework takes a backend base: "https://" (the scheme in any letter
/// case), a host (a name or an address, an IPv6 address in brackets; a user name and password
/// before an "@" are allowed), an optional port from 1 to 65535 and an optional path, with no
/// space or control character and no query or fragment (the framework appends its paths). Nothing
/// otherwise, with the reason in `why` ("the backend is reached by HTTPS only", "it names no
/// host", ...). The framework's backend settings and the replay's --backend both follow it.
std::optional<BackendAddress> readBackendBase(const std::string& base, std::string* why = nullptr);

/// `url` without the user name and password ("user:password@") of its authority.
std::string withoutUserInfo(const std::string& url);

/// `url` as a log line shows it: never a user name or password, and for a URL outside the backend
/// only the names of its query parameters (a host's endpoint may carry a key there).
std::string urlForLog(const std::string& url);

}  // namespace quorvel
