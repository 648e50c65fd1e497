#pragma once
// The HTTP client's one default session. It encodes a request (parameters as a JSON body or as a
// form, the client's default header fields), hands it to the transport and answers the caller
// exactly once, always on a later turn of the main loop (App domain), never inside the call.
//
// The transport is the HTTP client driven by the main loop (HttpClientTransport) unless a test
// sets another (`HttpSession::shared().setTransport(std::make_shared<FakeHttpTransport>())`).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/HttpTransport.h"
#include "platform/http/HttpTypes.h"

namespace quorvel::platform {

class HttpSession {
public:
    static HttpSession& shared();

    /// Sends `request`. A URL that does not parse as an http(s) URL, parameters that cannot be
    /// encoded (not a JSON object, text that is not UTF-8, a non-finite number) or header fields
    /// with line breaks are not sent: the completion then has no status.
    void request(HttpRequest request, HttpCompletion completion);

    /// Uploads one file as a multipart/form-data part: field `fieldName`, file name the last path
    /// component, content type from the file's extension ("application/octet-stream" when
    /// unknown). The body is built on a later turn of the loop; a file that is missing, unreadable
    /// or without an extension ends in a completion with the failure and no status.
    void upload(UploadRequest upload, HttpCompletion completion);

    /// The client's default header fields, computed afresh: "Accept-Encoding", "Accept-Language"
    /// (the first six preferred languages with falling q weights) and "User-Agent".
    HttpHeaders defaultHeaders() const;

    /// The transport in use (HttpClientTransport unless another was set). Setting nothing restores
    /// it.
    void setTransport(std::shared_ptr<HttpTransport> transport);
    HttpTransport& transport();

    void setConfiguration(HttpConfiguration configuration) {
        configuration_ = std::move(configuration);
    }
    const HttpConfiguration& configuration() const { return configuration_; }

    /// Requests handed to the session whose completion has not run yet.
    std::size_t pendingCount() const { return pending_; }

    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

private:
    HttpSession() = default;
    /// Checks the URL and the caller's header fields and starts `prepared` with the default
    /// fields under the caller's. Answers why the request cannot be sent, or nothing.
    std::optional<std::string> prepare(HttpMethod method, const std::string& url,
                                       const HttpHeaders& callerHeaders,
                                       TransportRequest& prepared) const;
    void dispatch(TransportRequest prepared, HttpCompletion completion);
    void fail(std::string failure, HttpCompletion completion);

    std::shared_ptr<HttpTransport> transport_;
    HttpConfiguration configuration_;
    std::uint64_t nextId_ = 1;
    std::size_t pending_ = 0;
    /// Grows at every reset: the replies of requests sent before it are dropped.
    std::uint64_t generation_ = 0;
};

}  // namespace quorvel::platform
