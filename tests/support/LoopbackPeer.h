#pragma once
// Peers that tests write themselves, on a loopback address: a listening socket that serves each
// connection it accepts on a thread of its own, and the reads and writes such a peer makes.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quorvel::test {

/// Writes all of `bytes` to the socket `fd` (never raising SIGPIPE); false once the peer is gone.
bool sendAll(int fd, std::string_view bytes);

/// Reads one request from `fd`: its head, and a body of the length its Content-Length gives.
/// Empty when the other side closed first, nothing came within 10 s or `stopping` says so.
std::string readRequest(
    int fd, const std::function<bool()>& stopping = [] { return false; });

/// A socket listening on a loopback address ("127.0.0.1" and the like, or "::1") at a port the
/// system picks. It runs `serve` on every connection it accepts, each on a thread of its own, with
/// TCP_NODELAY set, and closes the connection when `serve` returns. Stopping closes the listening
/// socket and waits for every `serve`, which looks at `stopping()` between its steps.
class LoopbackListener {
public:
    using Serve = std::function<void(int fd)>;

    LoopbackListener(const std::string& host, Serve serve);
    ~LoopbackListener() { stop(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    /// Whether it listens (an address of this machine that can be bound).
    bool listening() const { return port_ != 0; }
    int port() const { return port_; }
    /// The connections accepted so far.
    int connections() const { return connections_.load(); }
    bool stopping() const { return stopping_.load(); }
    void stop();

private:
    void acceptLoop();

    Serve serve_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> handlers_;
};

}  // namespace quorvel::test
