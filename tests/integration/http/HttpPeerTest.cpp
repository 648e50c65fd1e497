// The real HTTP client against scripted servers on 127.0.0.1: peers that send slowly or without
// end, exchanges beside the main loop with the real clock and in virtual time, the bytes of a
// request, proxies, and a peer that cuts the connection under a write.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend-emulator/BackendEmulator.h"
#include "platform/bundle/Bundle.h"
#include "platform/http/HttpClientTransport.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpWire.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using nlohmann::json;
using quorvel::test::PlatformTest;
using SteadyClock = std::chrono::steady_clock;

namespace {

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

/// Writes all of `bytes`; false once the peer is gone.
bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

/// Reads one request (its head, and a body of the length the head gives); empty when the peer
/// closed first, nothing came within 10 s or `stopping` says so.
std::string readRequest(
    int fd, const std::function<bool()>& stopping = [] { return false; }) {
    std::string in;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
            headEnd += 4;
            std::size_t at = in.find("Content-Length: ");
            if (at != std::string::npos && at < headEnd) {
                length = std::stoul(in.substr(at + 16));
            }
        }
        if (headEnd != std::string::npos && in.size() >= headEnd + length) {
            return in.substr(0, headEnd + length);
        }
        pollfd p{fd, POLLIN, 0};
        int ready = 0;
        for (int waited = 0; ready == 0 && waited < 10000 && !stopping(); waited += 50) {
            ready = ::poll(&p, 1, 50);
        }
        if (ready != 1) {
            return {};
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return {};
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
}

/// A server on 127.0.0.1 that runs `script` on each connection it accepts, each on a thread of its
/// own. Accepted sockets set TCP_NODELAY. Stopping closes the listening socket and waits for the
/// scripts, which look at `stopping()` between their steps.
class ScriptedServer {
public:
    using Script = std::function<void(int fd, ScriptedServer& server)>;

    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "the scripted server cannot listen";
            return;
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ScriptedServer() { stop(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    void stop() {
        if (stopping_.exchange(true)) {
            return;
        }
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        ::close(listener_);
        std::vector<std::thread> handlers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handlers.swap(handlers_);
        }
        for (auto& handler : handlers) {
            handler.join();
        }
    }
    bool stopping() const { return stopping_.load(); }
    /// Sleeps `d`, or less when the server stops meanwhile.
    void pause(std::chrono::milliseconds d) const {
        auto end = SteadyClock::now() + d;
        while (!stopping() && SteadyClock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int port() const { return port_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return connections_.load(); }
    void note(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(text);
    }
    std::vector<std::string> notes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

private:
    void acceptLoop() {
        while (!stopping()) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) != 1) {
                continue;
            }
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            handlers_.emplace_back([this, fd] {
                script_(fd, *this);
                ::close(fd);
            });
        }
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> handlers_;
    std::vector<std::string> notes_;
};

/// A reply of JSON `body` with its length.
std::string jsonReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// A JSON array of zeros of about `bytes`, gzipped (made piece by piece: the text is never whole).
std::string gzippedZeros(std::size_t bytes) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
    std::string out;
    std::string piece;
    for (std::size_t i = 0; i < 32 * 1024; ++i) {
        piece += "0,";
    }
    unsigned char slice[16 * 1024];
    auto pump = [&](const std::string& text, int flush) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
        stream.avail_in = static_cast<uInt>(text.size());
        do {
            stream.next_out = slice;
            stream.avail_out = sizeof slice;
            deflate(&stream, flush);
            out.append(reinterpret_cast<const char*>(slice), sizeof slice - stream.avail_out);
        } while (stream.avail_out == 0);
    };
    pump("[", Z_NO_FLUSH);
    for (std::size_t made = 1; made + piece.size() + 2 < bytes; made += piece.size()) {
        pump(piece, Z_NO_FLUSH);
    }
    pump("0]", Z_FINISH);
    deflateEnd(&stream);
    return out;
}

class HttpPeerTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        quorvel::test::useLoopbackHttp();
        Bundle::setPreferredLanguages({"en"});
    }

    /// Sends `request`; the outcome fills in when the completion runs.
    struct Outcome {
        int calls = 0;
        HttpResponse response;
        double seconds = 0;
        bool onTheLoop = false;
    };
    std::shared_ptr<Outcome> send(HttpRequest request, SteadyClock::time_point start) {
        auto outcome = std::make_shared<Outcome>();
        HttpSession::shared().request(std::move(request), [outcome, start](const HttpResponse& r) {
            ++outcome->calls;
            outcome->response = r;
            outcome->seconds = secondsSince(start);
            outcome->onTheLoop = MainLoop::main().insideTask();
        });
        return outcome;
    }

    HttpResponse call(HttpRequest request) {
        auto outcome = send(std::move(request), SteadyClock::now());
        EXPECT_TRUE(
            MainLoop::main().runUntil([&] { return outcome->calls > 0; }, std::chrono::hours(1)));
        return outcome->response;
    }

    static HttpRequest get(const std::string& url) {
        HttpRequest r;
        r.url = url;
        return r;
    }
};

TEST_F(HttpPeerTest, APeerThatSendsSlowlyOrWithoutEndGetsNoReplyAtABoundedCost) {
    HttpConfiguration config;
    config.timeout = std::chrono::seconds(1);
    HttpSession::shared().setConfiguration(config);
    const std::string bomb = gzippedZeros(63u * 1024u * 1024u);

    struct Case {
        const char* name;
        ScriptedServer::Script script;
        std::string says;
        // The console line naming the bound, when a bound was passed.
        std::string console;
        double atMostSeconds;
    };
    const std::vector<Case> cases = {
        {"a head of a line every 200 ms ends at the time-out",
         [](int fd, ScriptedServer& server) {
             readRequest(fd);
             sendAll(fd, "HTTP/1.1 200 OK\r\n");
             for (int i = 0; i < 100 && !server.stopping(); ++i) {
                 server.pause(std::chrono::milliseconds(200));
                 if (!sendAll(fd, "X-Slow-" + std::to_string(i) + ": yes\r\n")) {
                     return;
                 }
             }
         },
         "timed out", "", 5.0},
        {"a million header fields",
         [](int fd, ScriptedServer& server) {
             readRequest(fd);
             std::size_t sent = 0;
             bool open = sendAll(fd, "HTTP/1.1 200 OK\r\n");
             for (int i = 0; open && i < 1000000 && !server.stopping(); ++i) {
                 std::string line = "X-Field-" + std::to_string(i) + ": some value\r\n";
                 open = sendAll(fd, line);
                 sent += open ? line.size() : 0;
             }
             server.note(std::to_string(sent));
         },
         "its head has more than 100 header fields", "its head has more than 100 header fields",
         5.0},
        {"a head line without end",
         [](int fd, ScriptedServer& server) {
             readRequest(fd);
             bool open = sendAll(fd, "HTTP/1.1 200 OK\r\nX-Long: ");
             for (int i = 0; open && i < 10000 && !server.stopping(); ++i) {
                 open = sendAll(fd, std::string(1024, 'a'));
             }
         },
         "its head is longer than 65536 bytes", "its head is longer than 65536 bytes", 5.0},
        {"a small gzip reply that inflates to 63 MiB",
         [&bomb](int fd, ScriptedServer&) {
             readRequest(fd);
             sendAll(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Content-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
         },
         "its body is longer than 4194304 bytes once decoded",
         "its body is longer than 4194304 bytes once decoded", 5.0},
        {"a body announced beyond the bound",
         [](int fd, ScriptedServer&) {
             readRequest(fd);
             sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 66060288\r\n\r\n[0,0,0");
         },
         "its body is longer than 4194304 bytes", "its body is longer than 4194304 bytes", 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Console::clearCaptured();
        ScriptedServer server(c.script);
        const auto start = SteadyClock::now();
        HttpResponse response = call(get(server.url("/v2/modules")));
        const double took = secondsSince(start);
        server.stop();
        EXPECT_TRUE(response.sent);
        EXPECT_FALSE(response.status.has_value());
        EXPECT_FALSE(response.json.has_value());
        EXPECT_NE(response.failure.find(c.says), std::string::npos) << response.failure;
        EXPECT_LT(took, c.atMostSeconds);
        if (c.says == "timed out") {
            EXPECT_GT(took, 0.9);
        }
        std::vector<std::string> lines;
        for (const auto& line : Console::captured()) {
            if (line.rfind("HTTP:", 0) == 0) {
                lines.push_back(line);
            }
        }
        if (c.console.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            const std::string expected =
                "HTTP: a reply from 127.0.0.1:" + std::to_string(server.port()) +
                " was dropped: " + c.console;
            EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1) << expected;
        }
        // The client let go of the connection: the flood stopped long before its end.
        for (const auto& sent : server.notes()) {
            EXPECT_LT(std::stoull(sent), 20'000'000u);
        }
    }
}

TEST_F(HttpPeerTest, WithTheRealClockTimersAndOtherRequestsGoOnWhileAServerHoldsItsReply) {
    Clock::useReal();
    ScriptedServer slow([](int fd, ScriptedServer& server) {
        if (!readRequest(fd).empty()) {
            server.pause(std::chrono::seconds(3));
            sendAll(fd, jsonReply(R"({"server":"slow"})"));
        }
    });
    ScriptedServer fast([](int fd, ScriptedServer&) {
        if (!readRequest(fd).empty()) {
            sendAll(fd, jsonReply(R"({"server":"fast"})"));
        }
    });
    const auto start = SteadyClock::now();
    double timerAt = -1;
    MainLoop::main().postAfter(std::chrono::milliseconds(500),
                               [&] { timerAt = secondsSince(start); });
    auto held = send(get(slow.url("/held")), start);
    auto quick = send(get(fast.url("/quick")), start);
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return held->calls > 0 && quick->calls > 0; },
                                          std::chrono::seconds(30)));
    MainLoop::main().runUntilIdle();

    EXPECT_GE(timerAt, 0.45);
    EXPECT_LT(timerAt, 1.0);
    EXPECT_EQ(quick->calls, 1);
    EXPECT_EQ(quick->response.json, (json{{"server", "fast"}}));
    EXPECT_LT(quick->seconds, 1.0);
    EXPECT_TRUE(quick->onTheLoop);
    EXPECT_EQ(held->calls, 1);
    EXPECT_EQ(held->response.json, (json{{"server", "slow"}}));
    EXPECT_GE(held->seconds, 2.9);
    EXPECT_TRUE(held->onTheLoop);
}

TEST_F(HttpPeerTest, InVirtualTimeExchangesGoOneAfterTheOtherAndAreAnsweredInTheOrderSent) {
    // Each server notes when a request reached it and when it answered.
    auto script = [](std::chrono::milliseconds delay, std::string name) {
        return [delay, name](int fd, ScriptedServer& server) {
            while (!readRequest(fd, [&server] { return server.stopping(); }).empty()) {
                server.note(name + " in " +
                            std::to_string(SteadyClock::now().time_since_epoch().count()));
                server.pause(delay);
                server.note(name + " out " +
                            std::to_string(SteadyClock::now().time_since_epoch().count()));
                if (!sendAll(fd, jsonReply(R"({"server":")" + name + R"("})"))) {
                    return;
                }
            }
        };
    };
    ScriptedServer slow(script(std::chrono::milliseconds(300), "slow"));
    ScriptedServer fast(script(std::chrono::milliseconds(0), "fast"));
    const TimePoint virtualStart = Clock::now();
    std::vector<std::string> answered;
    auto record = [&](std::string name) {
        return [&answered, name](const HttpResponse& r) {
            answered.push_back(name + " " + (r.json ? r.json->dump() : r.failure));
        };
    };
    HttpSession::shared().request(get(slow.url("/first")), record("first"));
    HttpSession::shared().request(get(fast.url("/second")), record("second"));
    HttpSession::shared().request(get(slow.url("/third")), record("third"));
    MainLoop::main().runUntilIdle();

    EXPECT_EQ(answered,
              (std::vector<std::string>{R"(first {"server":"slow"})", R"(second {"server":"fast"})",
                                        R"(third {"server":"slow"})"}));
    EXPECT_EQ(Clock::now(), virtualStart);
    // The second request left only once the first was answered.
    auto stamp = [](const std::string& note) { return std::stoll(note.substr(note.rfind(' '))); };
    auto slowNotes = slow.notes();
    auto fastNotes = fast.notes();
    ASSERT_EQ(slowNotes.size(), 4u);
    ASSERT_EQ(fastNotes.size(), 2u);
    EXPECT_GE(stamp(fastNotes[0]), stamp(slowNotes[1]));
    EXPECT_GE(stamp(slowNotes[2]), stamp(fastNotes[1]));
    // The slow server kept its connection open: the third request went on the first's.
    EXPECT_EQ(slow.connections(), 1);
}

TEST_F(HttpPeerTest, ARequestCarriesItsLineTheHostItsFieldsItsLengthAndItsBody) {
    ScriptedServer server([](int fd, ScriptedServer& s) {
        std::string request = readRequest(fd);
        s.note(request);
        sendAll(fd, jsonReply("{}"));
    });
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = server.url("/v2/modules/dev%201?x=1");
    request.parameters = json{{"a", 1}};
    request.headers["Authorization"] = "Bearer t0k";
    ASSERT_EQ(call(request).status, 200);
    HttpHeaders defaults = HttpSession::shared().defaultHeaders();
    const std::string expected = "POST /v2/modules/dev%201?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(server.port()) +
                                 "\r\nAccept-Encoding: " + defaults["Accept-Encoding"] +
                                 "\r\nAccept-Language: en;q=1.0\r\nAuthorization: Bearer t0k\r\n"
                                 "Content-Type: application/json\r\nUser-Agent: " +
                                 defaults["User-Agent"] + "\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
    server.stop();
    ASSERT_EQ(server.notes().size(), 1u);
    EXPECT_EQ(server.notes()[0], expected);
}

TEST_F(HttpPeerTest, APeerThatCutsTheConnectionUnderAWriteNeverRaisesSigpipe) {
    // The child makes its own server: a process forked while other threads run may find a lock
    // one of them held.
    auto run = quorvel::test::runInChild([&] {
        std::signal(SIGPIPE, SIG_DFL);
        ScriptedServer server([](int fd, ScriptedServer&) {
            // Reset at once: the client's writes then fail.
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        });
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = server.url("/v2/modules");
        request.parameters = json{{"big", std::string(8u * 1024u * 1024u, 'x')}};
        for (int i = 0; i < 3; ++i) {
            HttpResponse response = call(request);
            EXPECT_FALSE(response.status.has_value());
            EXPECT_TRUE(response.sent);
        }
    });
    EXPECT_FALSE(run.signal.has_value());
    EXPECT_EQ(run.status, 0);
}

TEST_F(HttpPeerTest, ProxiesServeAsTheEnvironmentSaysAndATunnelStillVerifiesTheServer) {
    quorvel::emulator::BackendEmulator emulator;
    std::string error;
    ASSERT_TRUE(emulator.start(0, &error)) << error;
    quorvel::test::trustCertificateFile(emulator.caFile());
    const int emulatorPort = emulator.port();
    // A proxy that answers plain requests itself and tunnels CONNECT to the emulator.
    ScriptedServer proxy([emulatorPort](int fd, ScriptedServer& server) {
        std::string request = readRequest(fd);
        server.note(request);
        if (request.rfind("CONNECT ", 0) != 0) {
            sendAll(fd, jsonReply(R"({"proxied":true})"));
            return;
        }
        int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(emulatorPort));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(upstream);
            return;
        }
        sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        pollfd both[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
        char buffer[4096];
        while (!server.stopping() && ::poll(both, 2, 50) >= 0) {
            bool open = true;
            for (int i = 0; i < 2 && open; ++i) {
                if (both[i].revents != 0) {
                    ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
                    open = n > 0 && sendAll(both[1 - i].fd,
                                            std::string(buffer, static_cast<std::size_t>(n)));
                }
            }
            if (!open) {
                break;
            }
        }
        ::close(upstream);
    });
    // The real client without the loopback guard: the requests below name a server that is not
    // loopback, but only the proxy on loopback is ever connected to.
    HttpSession::shared().setTransport(std::make_shared<HttpClientTransport>());
    const std::string proxyUrl = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
    ::setenv("http_proxy", proxyUrl.c_str(), 1);
    ::setenv("https_proxy", proxyUrl.c_str(), 1);

    HttpResponse plain = call(get("http://backend.quorvel.invalid/v2/client-app?x=1"));
    HttpResponse tunnelled = call(
        get("https://backend.quorvel.invalid:" + std::to_string(emulatorPort) + "/v2/client-app"));
    HttpResponse direct = call(get(emulator.baseUrl() + "/v2/client-app"));
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    proxy.stop();

    EXPECT_EQ(plain.status, 200) << plain.failure;
    EXPECT_EQ(plain.json, (json{{"proxied", true}}));
    // The certificate names 127.0.0.1, not the server asked for through the tunnel.
    EXPECT_FALSE(tunnelled.status.has_value());
    EXPECT_NE(tunnelled.failure.find("certificate was not accepted"), std::string::npos)
        << tunnelled.failure;
    // Loopback is never proxied.
    EXPECT_TRUE(direct.status.has_value()) << direct.failure;
    auto notes = proxy.notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].rfind("GET http://backend.quorvel.invalid/v2/client-app?x=1 HTTP/1.1\r\n"
                             "Host: backend.quorvel.invalid\r\n",
                             0),
              0u)
        << notes[0];
    EXPECT_NE(notes[0].find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos);
    const std::string target = "backend.quorvel.invalid:" + std::to_string(emulatorPort);
    EXPECT_EQ(notes[1], "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                            "\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n\r\n");
    EXPECT_EQ(emulator.requestsTo("GET", "/v2/client-app").size(), 1u);
    HttpSession::shared().setTransport(nullptr);
    emulator.stop();
}

}  // namespace
