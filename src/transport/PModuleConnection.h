#pragma once
// The pipeline every backend call goes through: reachability, the connection's access token
// (fetched when missing), the standard headers, then the request executor.
//
// A call that cannot go out at once (no network, no usable token) waits in the connection's
// deferred-call queue, oldest first. The queue goes out after the next successful token fetch,
// or as soon as a call of the connection is sent with a valid token again (the network came
// back). When the token request fails, whatever the failure (an HTTP error, no reply, an
// unusable token, refused credentials), every waiting call is answered, so that no caller waits
// for good: with the token endpoint's reply and status when it refused the credentials (a 401, or
// a refusal naming the client), otherwise as a call not sent (no reply, 4000), which its caller
// retries as after a lost network. Whatever cannot go out during a drain waits for the next one.
//
// Each connection (before registration, of a registered device) is a process-wide object with its
// own token, queue and token-request flag; everything runs on the main loop.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/BackendConnectionManager.h"
#include "transport/NetworkUtility.h"
#include "transport/PToken.h"

namespace quorvel {

/// One call waiting in a connection's queue.
struct DeferredCall {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    std::optional<nlohmann::json> params;
    std::optional<std::int64_t> idCall;
    ReplyCallback callback;
    /// The caller's own header map, which replaces the standard headers; nothing for those.
    std::optional<HeaderMap> headers;
};

class PModuleConnection {
public:
    virtual ~PModuleConnection() = default;

    /// Issues one backend call. The outcome reaches the caller only through `callback`, exactly
    /// once: from the executor when the call is sent, or from the token error while it waits.
    /// A header map, even an empty one, replaces the standard headers entirely.
    void request(HttpMethod method, const std::string& url,
                 const std::optional<nlohmann::json>& params, ReplyCallback callback,
                 std::optional<std::int64_t> idCall = std::nullopt,
                 std::optional<HeaderMap> headers = std::nullopt);

    /// Appends a call at the end of the queue; logs nothing, sends nothing.
    void appendToQueue(HttpMethod method, const std::string& url,
                       const std::optional<nlohmann::json>& params, ReplyCallback callback,
                       std::optional<std::int64_t> idCall = std::nullopt,
                       std::optional<HeaderMap> headers = std::nullopt);

    /// Takes back the waiting call made with call id `idCall`: it leaves the queue and its
    /// callback will never run, so the caller may issue it again without a second copy going
    /// out. Answers whether such a call was waiting.
    bool withdrawWaitingCall(std::int64_t idCall);
    /// Takes back every waiting call to `url`: it leaves the queue and is never sent, and its
    /// callback hears once, on a later turn of the main loop, that it was not sent (no reply,
    /// 4000). Answers how many calls were taken back.
    std::size_t withdrawWaitingCalls(const std::string& url);

    PToken& token() { return *token_; }
    void setToken(std::shared_ptr<PToken> token) { token_ = std::move(token); }
    /// The calls waiting, oldest first.
    const std::vector<DeferredCall>& queueCalls() const { return queueCalls_; }
    /// A token request of this connection is in flight.
    bool requestingToken() const { return requestingToken_; }
    NetworkUtility& networkUtility() { return networkUtility_; }
    BackendConnectionManager& backend() { return *backend_; }
    void setBackend(std::shared_ptr<BackendConnectionManager> backend) {
        backend_ = std::move(backend);
    }

protected:
    explicit PModuleConnection(std::shared_ptr<PToken> token)
        : token_(std::move(token)), backend_(std::make_shared<BackendConnectionManager>()) {}

    void requestToken();
    void callbackRequestTokenInternal(const std::optional<nlohmann::json>& reply,
                                      std::int64_t statusCode);
    /// Re-issues every waiting call through the whole request path, oldest first.
    void continueCalls();
    /// Answers every waiting call with the token endpoint's reply and status, newest first.
    void communcateError(const std::optional<nlohmann::json>& reply, std::int64_t statusCode);

private:
    /// The token request ended before it was sent: it is answered as if no reply had come, so
    /// the connection can fetch a token again; the waiting calls stay queued.
    void tokenRequestNotSent(ReplyCallback callback);
    HeaderMap standardHeaders(const std::string& authorization) const;
    std::string queueForLog() const;

    std::shared_ptr<PToken> token_;
    std::vector<DeferredCall> queueCalls_;
    bool requestingToken_ = false;
    bool draining_ = false;
    NetworkUtility networkUtility_;
    std::shared_ptr<BackendConnectionManager> backend_;
};

}  // namespace quorvel
