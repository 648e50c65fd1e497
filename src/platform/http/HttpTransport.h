#pragma once
// The transport below the HTTP session: it moves one fully prepared request (URL with its query,
// every header field, the encoded body) and hands back what came of it. Two realisations: the
// HTTP client on libcurl's multi interface (HttpClientTransport) and, in the test support library,
// an in-process fake (FakeHttpTransport).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/http/HttpTypes.h"

namespace quorvel::platform {

struct TransportRequest {
    /// Increasing number of the request within the process.
    std::uint64_t id = 0;
    HttpMethod method = HttpMethod::Get;
    std::string url;
    HttpHeaders headers;
    std::string body;
    /// The session's settings when the request was made.
    HttpConfiguration configuration;
};

struct TransportReply {
    /// Absent when no HTTP reply arrived; `error` then says why.
    std::optional<int> status;
    std::string statusLine;
    HttpHeaders headers;
    std::string body;
    std::string error;
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    /// Starts moving `request`. `done` is called exactly once, on the main thread; or, sent while
    /// the transport is destroyed past the bounds it answers then, released without a call.
    virtual void send(TransportRequest request, std::function<void(TransportReply)> done) = 0;
    /// Number of requests started and not yet done.
    virtual std::size_t inFlightCount() const = 0;
};

}  // namespace quorvel::platform
