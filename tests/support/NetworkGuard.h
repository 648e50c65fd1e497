#pragma once
// Tests never leave the machine. Every test on the test base starts with `NoNetworkTransport`:
// each request gets no reply on the next loop turn, at once, without a resolver or a socket.
// A test that needs real HTTP talks to a server on loopback through `LoopbackOnlyTransport`
// (`useLoopbackHttp()`); a request to any other address fails the test, naming the address,
// and gets no reply.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/HttpTransport.h"

namespace quorvel::test {

/// The host part of an http(s) URL, lower-case, without user information, port or the brackets
/// of an IPv6 address; empty when the URL has none.
std::string urlHost(const std::string& url);
/// Whether `host` names this machine: "localhost", an address of 127.0.0.0/8 or "::1".
bool isLoopbackHost(const std::string& host);

/// Answers every request with no reply ("no network in tests") on the next loop turn.
class NoNetworkTransport : public platform::HttpTransport {
public:
    void send(platform::TransportRequest request,
              std::function<void(platform::TransportReply)> done) override;
    std::size_t inFlightCount() const override { return inFlight_; }
    /// The URL of every request received, in order.
    const std::vector<std::string>& urls() const { return urls_; }

private:
    std::size_t inFlight_ = 0;
    std::vector<std::string> urls_;
};

/// The real HTTP client, for loopback addresses only.
class LoopbackOnlyTransport : public platform::HttpTransport {
public:
    LoopbackOnlyTransport();
    ~LoopbackOnlyTransport() override;
    void send(platform::TransportRequest request,
              std::function<void(platform::TransportReply)> done) override;
    std::size_t inFlightCount() const override;

private:
    std::unique_ptr<platform::HttpTransport> client_;
    NoNetworkTransport refused_;
};

/// Sends the HTTP client's requests over the real client to servers on loopback only.
void useLoopbackHttp();

}  // namespace quorvel::test
