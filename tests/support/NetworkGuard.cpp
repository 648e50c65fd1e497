/*
 * Keeps test HTTP on this machine. urlHost takes the host out of a URL, and isLoopbackHost decides
 * whether it names this machine. LoopbackOnlyTransport uses both: it passes loopback requests to
 * the real client. It fails the test on every other request and sends it through an embedded
 * NoNetworkTransport, which answers with an error on a later loop turn.
 */
#include "support/NetworkGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/http/HttpClientTransport.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"

namespace quorvel::test {

std::string urlHost(const std::string& url) {
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return {};
    }
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string host;
    if (!authority.empty() && authority.front() == '[') {
        std::size_t close = authority.find(']');
        host = authority.substr(1, close == std::string::npos ? close : close - 1);
    } else {
        // Without brackets the host ends at the first ':', which drops a port.
        host = authority.substr(0, authority.find(':'));
    }
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") {
        return true;
    }
    // A dotted IPv4 address of 127.0.0.0/8: four decimal parts of at most 255.
    if (host.rfind("127.", 0) != 0) {
        return false;
    }
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t dot = host.find('.', i);
        std::string part = host.substr(i, dot == std::string::npos ? dot : dot - i);
        // At most three digits keeps stoi in range before the 255 check.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(part) > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string::npos) {
            break;
        }
        i = dot + 1;
    }
    return parts == 4;
}

void NoNetworkTransport::send(platform::TransportRequest request,
                              std::function<void(platform::TransportReply)> done) {
    urls_.push_back(request.url);
    ++inFlight_;
    // inFlight_ counts the request until this callback has run.
    platform::MainLoop::main().post([this, done = std::move(done)] {
        --inFlight_;
        platform::TransportReply reply;
        reply.error = "no network in tests";
        done(std::move(reply));
    });
}

LoopbackOnlyTransport::LoopbackOnlyTransport()
    : client_(std::make_unique<platform::HttpClientTransport>()) {}

LoopbackOnlyTransport::~LoopbackOnlyTransport() = default;

void LoopbackOnlyTransport::send(platform::TransportRequest request,
                                 std::function<void(platform::TransportReply)> done) {
    std::string host = urlHost(request.url);
    if (!isLoopbackHost(host)) {
        ADD_FAILURE() << "a test tried to reach " << (host.empty() ? request.url : host) << " ("
                      << request.url << "); tests use loopback only";
        // ADD_FAILURE does not stop the test, so the caller still gets an error reply on a later
        // loop turn, and inFlightCount includes the request until then.
        refused_.send(std::move(request), std::move(done));
        return;
    }
    client_->send(std::move(request), std::move(done));
}

std::size_t LoopbackOnlyTransport::inFlightCount() const {
    return client_->inFlightCount() + refused_.inFlightCount();
}

void useLoopbackHttp() {
    platform::HttpSession::shared().setTransport(std::make_shared<LoopbackOnlyTransport>());
}

}  // namespace quorvel::test
