/*
 * Serves canned HTTP replies from an in-process route table. send records each request and posts
 * its handling to the main loop. answer then picks the newest matching route and applies the
 * reply's delay, capped by the request's time-out. It posts the final callback, so every reply
 * arrives at least one loop turn after send. The in-flight count rises in send and falls only when
 * that callback runs.
 */
#include "support/FakeHttpTransport.h"

#include <utility>

#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

FakeReply FakeReply::json(int status, const nlohmann::json& body) {
    FakeReply reply;
    reply.status = status;
    reply.body = body.dump();
    reply.headers["Content-Type"] = "application/json";
    return reply;
}

FakeReply FakeReply::text(int status, std::string body, const std::string& contentType) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers["Content-Type"] = contentType;
    return reply;
}

FakeReply FakeReply::empty(int status) {
    FakeReply reply;
    reply.status = status;
    return reply;
}

FakeReply FakeReply::noReply(std::string error) {
    FakeReply reply;
    // status stays empty, which answer turns into a reply carrying only this error.
    reply.error = std::move(error);
    return reply;
}

FakeReply FakeReply::after(Duration d) const {
    FakeReply copy = *this;
    copy.delay = d;
    return copy;
}

void FakeHttpTransport::on(HttpMethod method, std::string urlPattern, Handler handler) {
    routes_.push_back(Route{method, std::move(urlPattern), std::move(handler)});
}

void FakeHttpTransport::on(HttpMethod method, std::string urlPattern, FakeReply reply) {
    // The reply is captured by value, so every matching request is answered with the same reply.
    on(method, std::move(urlPattern), [reply](const TransportRequest&) { return reply; });
}

void FakeHttpTransport::clearHandlers() {
    routes_.clear();
}

bool FakeHttpTransport::matches(const std::string& pattern, const std::string& text) {
    // Iterative wildcard matching with backtracking to the last "*".
    std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
    while (t < text.size()) {
        // For pattern "a*c" and text "abbc": 'a' matches, '*' sets star and mark to 1, 'c' fails
        // against each 'b' and restarts after the star one character further on, then matches the
        // last 'c', leaving p at the end: true.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // Trailing stars match the empty rest, so "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

std::vector<TransportRequest> FakeHttpTransport::requestsMatching(
    HttpMethod method, const std::string& urlPattern) const {
    std::vector<TransportRequest> out;
    for (const auto& request : requests_) {
        if (request.method == method && matches(urlPattern, request.url)) {
            out.push_back(request);
        }
    }
    return out;
}

void FakeHttpTransport::send(TransportRequest request, std::function<void(TransportReply)> done) {
    requests_.push_back(request);
    ++inFlight_;
    MainLoop::main().post([this, request = std::move(request), done = std::move(done)]() mutable {
        // Handlers run here, on the loop turn, so a route registered after send but before this
        // turn still answers the request.
        answer(request, std::move(done));
    });
}

void FakeHttpTransport::answer(const TransportRequest& request,
                               std::function<void(TransportReply)> done) {
    FakeReply reply = FakeReply::noReply(std::string("no fake handler for ") +
                                         httpMethodName(request.method) + " " + request.url);
    // Walking the routes backwards makes the most recent registration win.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
        if (it->method == request.method && matches(it->pattern, request.url)) {
            reply = it->handler(request);
            break;
        }
    }
    Duration delay = reply.delay;
    Duration timeout = request.configuration.timeout;
    // Example: a 2 s delay with a 1 s time-out becomes a time-out error delivered after 1 s.
    if (delay > timeout) {
        reply = FakeReply::noReply("the request timed out");
        delay = timeout;
    }
    MainLoop::main().postAfter(delay, [this, reply = std::move(reply), done = std::move(done)] {
        --inFlight_;
        TransportReply out;
        out.status = reply.status;
        if (reply.status) {
            out.statusLine = "HTTP/1.1 " + std::to_string(*reply.status);
            out.headers = reply.headers;
            out.body = reply.body;
        } else {
            out.error = reply.error;
        }
        done(std::move(out));
    });
}

}  // namespace quorvel::platform
