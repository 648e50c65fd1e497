#pragma once
// Which URLs belong to the backend, and how a URL is written into a log line.
#include <string>

namespace quorvel {

/// True when `url` lies on one of the backend's configured services (operations API,
/// authorisation server, public API). Anything else, such as the host's own endpoint, is not
/// the backend: its answers never touch the backend tokens or the registration.
bool isBackendUrl(const std::string& url);

/// `url` without the user name and password ("user:password@") of its authority.
std::string withoutUserInfo(const std::string& url);

/// `url` as a log line shows it: never a user name or password, and for a URL outside the backend
/// only the names of its query parameters (a host's endpoint may carry a key there).
std::string urlForLog(const std::string& url);

}  // namespace quorvel
