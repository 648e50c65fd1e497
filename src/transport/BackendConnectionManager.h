#pragma once
// The last step of every backend call and of the crash upload: hands one request to the HTTP
// client and turns whatever comes back into the reply convention every caller relies on. The
// callback is called exactly once, on the main loop, with a reply and a status:
//
// - the parsed JSON body whenever the body parsed (whatever the status);
// - JSON null when nothing parsed and the status is below 300 or no reply arrived;
// - {"error": "FAILURE"} when nothing parsed and the status is 300 or more;
// - a JSON object reply carries the caller's call id under "QVIdLastGet";
// - the status is the HTTP status, or 4000 when no HTTP reply arrived (not sent, no
//   connection, time-out).
//
// A 401, or a 400 naming an invalid client id or secret, from the backend drops both stored
// tokens and starts a new registration before the caller hears of it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http/HttpTypes.h"

namespace quorvel {

using platform::HttpMethod;
using platform::ParameterEncoding;

/// Header fields by name (names compare without regard to letter case).
using HeaderMap = platform::HttpHeaders;

/// Whether a backend's error description ("error_description") names the device's client id or
/// secret as invalid.
bool isInvalidClientDescription(const nlohmann::json& description);

/// The answer to a backend operation: the reply (a JSON value, or nothing on some local failure
/// paths) and the status.
using ReplyCallback = std::function<void(std::optional<nlohmann::json> reply, std::int64_t status)>;

class BackendConnectionManager {
public:
    BackendConnectionManager() = default;
    virtual ~BackendConnectionManager() = default;

    /// Sends one request; returns at once. `headers` are sent as given (the HTTP client adds its
    /// own defaults and the content type of `encoding`). The manager must outlive the request:
    /// connections and uploaders keep theirs for the life of the process.
    virtual void requestApi(HttpMethod method, const std::string& url,
                            const std::optional<nlohmann::json>& params,
                            std::optional<std::int64_t> idCall, ReplyCallback callback,
                            ParameterEncoding encoding, const HeaderMap& headers);

    /// Uploads `file` as multipart/form-data with one part named "log". The reply is the
    /// response's status line and header fields ({"statusLine", "headers"}; nothing when no reply
    /// arrived) with the HTTP status or 4000; when the body cannot be built, the failure's text
    /// with 4000.
    virtual void uploadCrash(HttpMethod method, const std::string& url, const std::string& file,
                             ReplyCallback callback);

    /// Sends one `method` request to an outside address with no parameters and no header fields
    /// of the framework's own (no token), and hears the body as text: nothing when no reply
    /// arrived or the body is not UTF-8 text. The status is the HTTP status, or 4000 without a
    /// reply. Called once, on the main loop. No retry, no log.
    using TextCallback = std::function<void(std::optional<std::string> text, std::int64_t status)>;
    virtual void getPartnerts(HttpMethod method, const std::string& url, TextCallback callback);

    /// The device's credentials were refused: deletes both stored tokens and starts a new
    /// registration.
    virtual void deviceUnauthorizedFound();

private:
    struct Sent;
    void replyReceived(const Sent& sent, const platform::HttpResponse& response);
};

}  // namespace quorvel
