#pragma once
// An in-process transport for tests and benchmarks; it lives in the test support library, not in
// the framework. It records every request and answers from handlers registered by method and URL
// pattern, always on a later turn of the main loop and after the reply's delay in loop (virtual)
// time. A delay beyond the request's time-out ends as a time-out (no reply) when the time-out runs
// out. A request no handler matches gets no reply.
//
//   auto fake = std::make_shared<FakeHttpTransport>();
//   HttpSession::shared().setTransport(fake);
//   fake->on(HttpMethod::Post, "https://auth.test/oauth2/token",
//            FakeReply::json(200, {{"access_token", "t"}, {"token_type", "Bearer"}}));
//   fake->on(HttpMethod::Get, "https://api.test/v2/modules/*", [](const TransportRequest& r) {
//       return FakeReply::text(500, "<html>down</html>", "text/html").after(seconds(2));
//   });
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/HttpTransport.h"

namespace quorvel::platform {

struct FakeReply {
    /// Absent: no HTTP reply (the transfer failed with `error`).
    std::optional<int> status;
    HttpHeaders headers;
    std::string body;
    std::string error;
    /// Loop time between the request and the answer.
    Duration delay{};

    /// A reply with a JSON body ("Content-Type: application/json").
    static FakeReply json(int status, const nlohmann::json& body);
    /// A reply with a body as given.
    static FakeReply text(int status, std::string body,
                          const std::string& contentType = "text/plain");
    /// A reply without a body.
    static FakeReply empty(int status);
    /// No HTTP reply: the transfer fails with `error`.
    static FakeReply noReply(std::string error = "the network connection was lost");

    /// The same reply, answered after `d` of loop time.
    FakeReply after(Duration d) const;
};

class FakeHttpTransport : public HttpTransport {
public:
    using Handler = std::function<FakeReply(const TransportRequest&)>;

    /// Answers requests of `method` whose URL matches `urlPattern` ("*" matches any run of
    /// characters, everything else itself; the whole URL with its query must match). A later
    /// registration wins over an earlier one that matches the same request.
    void on(HttpMethod method, std::string urlPattern, Handler handler);
    void on(HttpMethod method, std::string urlPattern, FakeReply reply);
    /// Forgets every handler.
    void clearHandlers();

    void send(TransportRequest request, std::function<void(TransportReply)> done) override;
    std::size_t inFlightCount() const override { return inFlight_; }

    /// Every request received, in order.
    const std::vector<TransportRequest>& requests() const { return requests_; }
    /// The requests of `method` whose URL matches `urlPattern`.
    std::vector<TransportRequest> requestsMatching(HttpMethod method,
                                                   const std::string& urlPattern) const;
    void clearRequests() { requests_.clear(); }

    /// Whether `text` matches a pattern with "*" wildcards.
    static bool matches(const std::string& pattern, const std::string& text);

private:
    struct Route {
        HttpMethod method;
        std::string pattern;
        Handler handler;
    };
    void answer(const TransportRequest& request, std::function<void(TransportReply)> done);

    std::vector<Route> routes_;
    std::vector<TransportRequest> requests_;
    std::size_t inFlight_ = 0;
};

}  // namespace quorvel::platform
