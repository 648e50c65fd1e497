/*
 * Gives tests a small TCP server on a loopback address. The constructor binds to a port the system
 * picks and starts an accept thread. Each accepted socket gets a handler thread that runs serve
 * and then closes it. stop sets a shared flag that the accept loop and, through stopping(), the
 * serve functions poll, then joins the acceptor before the handlers. sendAll and readRequest are
 * the blocking write and read a serve function uses.
 */
#include "support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace quorvel::test {

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; a
        // partial write loops with the rest.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string readRequest(int fd, const std::function<bool()>& stopping) {
    std::string in;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
            headEnd += 4;
            const std::size_t at = in.find("Content-Length: ");
            if (at != std::string::npos && at < headEnd) {
                // 16 is the length of "Content-Length: ". Example: a 100-byte head with
                // "Content-Length: 5" returns once 105 bytes have arrived, and only those 105.
                length = std::stoul(in.substr(at + 16));
            }
        }
        if (headEnd != std::string::npos && in.size() >= headEnd + length) {
            return in.substr(0, headEnd + length);
        }
        pollfd p{fd, POLLIN, 0};
        int ready = 0;
        // Polls in 20 ms slices, up to 10 s in all, so a stop is seen within one slice.
        for (int waited = 0; ready == 0 && waited < 10000 && !stopping(); waited += 20) {
            ready = ::poll(&p, 1, 20);
        }
        if (ready != 1) {
            return {};
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the peer closed; a partly read request is then dropped.
        if (n <= 0) {
            return {};
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

LoopbackListener::LoopbackListener(const std::string& host, Serve serve)
    : serve_(std::move(serve)) {
    const bool v6 = host.find(':') != std::string::npos;
    listener_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and bind lets the system pick one, read back by getsockname.
    sockaddr_storage address{};
    socklen_t length = 0;
    bool named = false;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        named = ::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1;
        length = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        named = ::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1;
        length = sizeof(sockaddr_in);
    }
    if (listener_ < 0 || !named ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // On any failure port_ stays 0, so listening() is false and no accept thread runs.
        return;
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopbackListener::stop() {
    // exchange makes a second call, such as the destructor's after an explicit stop, return at
    // once.
    if (stopping_.exchange(true)) {
        return;
    }
    if (acceptor_.joinable()) {
        // Joining the acceptor first means no handler thread can be added after the list is
        // swapped out below.
        acceptor_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
    std::vector<std::thread> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handlers.swap(handlers_);
    }
    for (auto& handler : handlers) {
        handler.join();
    }
}

void LoopbackListener::acceptLoop() {
    while (!stopping()) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms time-out lets the loop check stopping() between waits.
        if (::poll(&p, 1, 20) != 1) {
            continue;
        }
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++connections_;
        std::lock_guard<std::mutex> lock(mutex_);
        handlers_.emplace_back([this, fd] {
            serve_(fd);
            ::close(fd);
        });
    }
}

}  // namespace quorvel::test
