// A reply as the HTTP client reads it off a connection: a peer on 127.0.0.1 sends the input, in
// pieces of any size, then closes; the real client (libcurl moving the exchange, the client's own
// reader taking the heads and the body) reads it within the bounds of its head, its fields and
// its body, whatever the peer sends.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/clock/Clock.h"
#include "platform/http/HttpClientTransport.h"
#include "platform/http/HttpWire.h"
#include "platform/runtime/Console.h"

namespace {

namespace platform = quorvel::platform;

// The peer: for each connection, reads the request's head, then writes the reply of the current
// input in its pieces and closes.
class Peer {
public:
    Peer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }
    void setReply(std::string bytes, std::size_t piece) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = std::move(bytes);
        piece_ = piece;
    }

private:
    void serve() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                pollfd p{fd, POLLIN, 0};
                ssize_t n = ::poll(&p, 1, 2000) == 1 ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
                if (n <= 0) {
                    break;
                }
                head.append(buffer, static_cast<std::size_t>(n));
            }
            std::string reply;
            std::size_t piece = 1;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                reply = reply_;
                piece = piece_;
            }
            for (std::size_t at = 0; at < reply.size(); at += piece) {
                if (::send(fd, reply.data() + at, std::min(piece, reply.size() - at),
                           MSG_NOSIGNAL) <= 0) {
                    break;
                }
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string reply_;
    std::size_t piece_ = 1;
};

Peer* peer = nullptr;
platform::HttpClientTransport* client = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In virtual time the client finishes each exchange before it returns from processIo.
    platform::Clock::useVirtual(platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0));
    platform::Console::setMuted(true);
    peer = new Peer;
    client = new platform::HttpClientTransport;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the answer to HEAD and the size of the pieces.
    const bool headRequest = (data[0] & 0x80) != 0;
    const std::size_t piece = (data[0] & 0x7F) + 1u;
    peer->setReply(std::string(reinterpret_cast<const char*>(data + 1), size - 1), piece);

    platform::TransportRequest request;
    request.method = headRequest ? platform::HttpMethod::Head : platform::HttpMethod::Get;
    request.url = "http://127.0.0.1:" + std::to_string(peer->port()) + "/";
    request.configuration.connectTimeout = std::chrono::seconds(2);
    request.configuration.timeout = std::chrono::seconds(2);
    std::optional<platform::TransportReply> reply;
    client->send(std::move(request),
                 [&reply](platform::TransportReply got) { reply = std::move(got); });
    while (!reply) {
        client->processIo();
    }
    if (reply->status && (reply->body.size() > platform::kMaxReplyBodyBytes ||
                          reply->headers.size() > platform::kMaxReplyHeaderFields)) {
        __builtin_trap();
    }
    return 0;
}
