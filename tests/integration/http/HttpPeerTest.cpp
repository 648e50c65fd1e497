// The real HTTP client against scripted servers on 127.0.0.1: peers that send slowly or without
// end, exchanges beside the main loop with the real clock and in virtual time, the bytes of a
// request, proxies, and a peer that cuts the connection under a write.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend-emulator/BackendEmulator.h"
#include "backend-emulator/Certificates.h"
#include "platform/bundle/Bundle.h"
#include "platform/http/HttpClientTransport.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpWire.h"
#include "platform/http/LookupThreads.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "support/ConsoleLines.h"
#include "support/LoopbackPeer.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using nlohmann::json;
using quorvel::test::LoopbackListener;
using quorvel::test::PlatformTest;
using quorvel::test::readRequest;
using quorvel::test::sendAll;
using SteadyClock = std::chrono::steady_clock;

namespace {

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

/// A server on 127.0.0.1 (or another loopback address) that runs `script` on each connection it
/// accepts, each on a thread of its own. Stopping closes the listening socket and waits for the
/// scripts, which look at `stopping()` between their steps.
class ScriptedServer {
public:
    using Script = std::function<void(int fd, ScriptedServer& server)>;

    explicit ScriptedServer(Script script, std::string host = "127.0.0.1")
        : script_(std::move(script)),
          host_(std::move(host)),
          listener_(host_, [this](int fd) { script_(fd, *this); }) {
        if (!listener_.listening()) {
            ADD_FAILURE() << "the scripted server cannot listen";
        }
    }
    ~ScriptedServer() { stop(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    void stop() { listener_.stop(); }
    bool stopping() const { return listener_.stopping(); }
    /// Sleeps `d`, or less when the server stops meanwhile.
    void pause(std::chrono::milliseconds d) const {
        auto end = SteadyClock::now() + d;
        while (!stopping() && SteadyClock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int port() const { return listener_.port(); }
    std::string url(const std::string& path) const {
        return "http://" + host_ + ":" + std::to_string(port()) + path;
    }
    int connections() const { return listener_.connections(); }
    void note(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        notes_.push_back(text);
    }
    std::vector<std::string> notes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return notes_;
    }

private:
    Script script_;
    std::string host_;
    mutable std::mutex mutex_;
    std::vector<std::string> notes_;
    // Last: its scripts use all of the above, and it stops first.
    LoopbackListener listener_;
};

/// A reply of JSON `body` with its length.
std::string jsonReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// A script that answers each request on its connection with JSON `body`.
ScriptedServer::Script answering(const std::string& body) {
    return [body](int fd, ScriptedServer& server) {
        while (!readRequest(fd, [&server] { return server.stopping(); }).empty() &&
               sendAll(fd, jsonReply(body))) {
        }
    };
}

/// The server's end of TLS on a connection a ScriptedServer accepted: reads request heads and
/// writes replies as readRequest and sendAll do, never blocking longer than 10 s at a time.
class TlsServerEnd {
public:
    TlsServerEnd(SSL_CTX* context, int fd, const ScriptedServer& server)
        : fd_(fd), server_(server), ssl_(SSL_new(context)) {
        // A write to a connection the client closed fails rather than raising SIGPIPE (on this
        // thread of the server's own).
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        accepted_ = ssl_ != nullptr && SSL_set_fd(ssl_, fd) == 1 && SSL_accept(ssl_) == 1;
    }
    ~TlsServerEnd() { SSL_free(ssl_); }
    TlsServerEnd(const TlsServerEnd&) = delete;
    TlsServerEnd& operator=(const TlsServerEnd&) = delete;

    /// The head of the next request; empty once the client closed or the server stops.
    std::string readHead() {
        std::string in;
        char buffer[4096];
        while (accepted_ && in.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd_, POLLIN, 0};
            while (SSL_pending(ssl_) == 0 && !server_.stopping() && ::poll(&p, 1, 20) == 0) {
            }
            const int n = server_.stopping() ? 0 : SSL_read(ssl_, buffer, sizeof buffer);
            if (n <= 0) {
                return {};
            }
            in.append(buffer, static_cast<std::size_t>(n));
        }
        return in;
    }
    bool send(const std::string& bytes) {
        return accepted_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                static_cast<int>(bytes.size());
    }

private:
    int fd_;
    const ScriptedServer& server_;
    SSL* ssl_;
    bool accepted_ = false;
};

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

    /// Sends `request` and runs the loop until it is answered, `limit` at most.
    std::shared_ptr<Outcome> exchange(HttpRequest request,
                                      std::chrono::seconds limit = std::chrono::seconds(30)) {
        auto outcome = send(std::move(request), SteadyClock::now());
        EXPECT_TRUE(MainLoop::main().runUntil([&] { return outcome->calls > 0; }, limit));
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

    /// Whether every one of `outcomes` was answered.
    static bool allAnswered(const std::vector<std::shared_ptr<Outcome>>& outcomes) {
        return std::all_of(outcomes.begin(), outcomes.end(),
                           [](const auto& o) { return o->calls > 0; });
    }

    /// Sends `count` requests at the loop's next turn, all in that turn, the i-th to `url(i)`,
    /// timed from now; their outcomes join `outcomes` as they go.
    void sendInOneTurn(std::vector<std::shared_ptr<Outcome>>& outcomes, std::size_t count,
                       std::function<std::string(std::size_t)> url) {
        const auto start = SteadyClock::now();
        MainLoop::main().post([this, &outcomes, count, url = std::move(url), start] {
            for (std::size_t i = 0; i < count; ++i) {
                outcomes.push_back(send(get(url(i)), start));
            }
        });
    }

    /// The session's time-outs from now on: `connect` for each connection's set-up, `whole` for
    /// each exchange.
    static void configure(std::chrono::milliseconds connect, std::chrono::milliseconds whole) {
        HttpConfiguration config;
        config.connectTimeout = connect;
        config.timeout = whole;
        HttpSession::shared().setConfiguration(config);
    }

    /// Sends `count` requests on the main loop, one every `every`, the i-th to `urlOf(i)`, calling
    /// `look` before each, and runs the loop until all of them are answered.
    std::vector<std::shared_ptr<Outcome>> sendEvery(
        std::chrono::milliseconds every, std::size_t count,
        const std::function<std::string(std::size_t)>& urlOf, const std::function<void()>& look,
        std::chrono::seconds within = std::chrono::seconds(30)) {
        std::vector<std::shared_ptr<Outcome>> sent;
        const auto start = SteadyClock::now();
        auto sender = MainLoop::main().scheduleTimer(every, true, [&](Timer&) {
            look();
            if (sent.size() < count) {
                sent.push_back(send(get(urlOf(sent.size())), start));
            }
        });
        EXPECT_TRUE(MainLoop::main().runUntil(
            [&] { return sent.size() == count && allAnswered(sent); }, within));
        sender->invalidate();
        return sent;
    }

    /// Sends `count` requests to a name whose name server never answers, one every 50 ms, the
    /// i-th to `urlOf(i)`, each given up on after 300 ms: they hold at most two lookup threads of
    /// the name and fail naming it.
    void expectHeldToTwoLookups(std::size_t count,
                                const std::function<std::string(std::size_t)>& urlOf);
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
         "timed out", ""},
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
         "its head has more than 100 header fields", "its head has more than 100 header fields"},
        {"a head line without end",
         [](int fd, ScriptedServer& server) {
             readRequest(fd);
             bool open = sendAll(fd, "HTTP/1.1 200 OK\r\nX-Long: ");
             for (int i = 0; open && i < 10000 && !server.stopping(); ++i) {
                 open = sendAll(fd, std::string(1024, 'a'));
             }
         },
         "its head is longer than 65536 bytes", "its head is longer than 65536 bytes"},
        {"a small gzip reply that inflates to 63 MiB",
         [&bomb](int fd, ScriptedServer&) {
             readRequest(fd);
             sendAll(fd,
                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                     "Content-Encoding: gzip\r\nContent-Length: " +
                         std::to_string(bomb.size()) + "\r\n\r\n" + bomb);
         },
         "its body is longer than 4194304 bytes once decoded",
         "its body is longer than 4194304 bytes once decoded"},
        {"a body announced beyond the bound",
         [](int fd, ScriptedServer&) {
             readRequest(fd);
             sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 66060288\r\n\r\n[0,0,0");
         },
         "its body is longer than 4194304 bytes", "its body is longer than 4194304 bytes"},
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
        // Its own failure: a client that went on reading would fail only once the server ends
        // the connection (the reply cut short), whenever that is.
        EXPECT_NE(response.failure.find(c.says), std::string::npos) << response.failure;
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
    // The slow server holds its reply until the timer ran and the other request was answered
    // (20 s at most): a loop held by the exchange would run neither before the reply came.
    std::atomic<bool> release{false};
    std::atomic<bool> replied{false};
    ScriptedServer slow([&release, &replied](int fd, ScriptedServer& server) {
        if (!readRequest(fd).empty()) {
            const auto until = SteadyClock::now() + std::chrono::seconds(20);
            while (!release && !server.stopping() && SteadyClock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            sendAll(fd, jsonReply(R"({"server":"slow"})"));
            replied = true;
        }
    });
    ScriptedServer fast([](int fd, ScriptedServer&) {
        if (!readRequest(fd).empty()) {
            sendAll(fd, jsonReply(R"({"server":"fast"})"));
        }
    });
    const auto start = SteadyClock::now();
    double timerAt = -1;
    bool repliedBeforeTimer = false;
    bool repliedBeforeQuick = false;
    MainLoop::main().postAfter(std::chrono::milliseconds(500), [&] {
        timerAt = secondsSince(start);
        repliedBeforeTimer = replied;
    });
    auto held = send(get(slow.url("/held")), start);
    auto quick = std::make_shared<Outcome>();
    HttpSession::shared().request(get(fast.url("/quick")), [&](const HttpResponse& r) {
        ++quick->calls;
        quick->response = r;
        quick->onTheLoop = MainLoop::main().insideTask();
        repliedBeforeQuick = replied;
    });
    EXPECT_TRUE(MainLoop::main().runUntil([&] { return timerAt >= 0 && quick->calls > 0; },
                                          std::chrono::seconds(30)));
    release = true;
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return held->calls > 0 && quick->calls > 0; },
                                          std::chrono::seconds(30)));
    MainLoop::main().runUntilIdle();

    // The timer at its time (never early), and it and the other request while the reply was held.
    EXPECT_GE(timerAt, 0.45);
    EXPECT_FALSE(repliedBeforeTimer);
    EXPECT_EQ(quick->calls, 1);
    EXPECT_EQ(quick->response.json, (json{{"server", "fast"}}));
    EXPECT_FALSE(repliedBeforeQuick);
    EXPECT_TRUE(quick->onTheLoop);
    EXPECT_EQ(held->calls, 1);
    EXPECT_EQ(held->response.json, (json{{"server", "slow"}}));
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
    // The certificate names 127.0.0.1, not the server asked for through the tunnel: the failure
    // and the console say so.
    EXPECT_FALSE(tunnelled.status.has_value());
    const std::string mismatch =
        "no alternative certificate subject name matches target host name "
        "'backend.quorvel.invalid'";
    EXPECT_EQ(tunnelled.failure,
              "the request failed: the server's certificate was not accepted: " + mismatch);
    const auto lines = Console::captured();
    const std::string line =
        "HTTP: the certificate of backend.quorvel.invalid:" + std::to_string(emulatorPort) +
        " was refused: " + mismatch;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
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

// What a real network does to a client: many servers, an address that never answers, a server
// that closes a kept connection as a request arrives, a resolver that never answers, proxies the
// environment names, and replies that never end or end too soon. The rows that need names of
// their own or a resolver run in a child process with a network of its own, so that nothing they
// do can leave the machine.

/// Idle connections the client keeps at most, over all servers (HttpClientTransport.h).
constexpr std::size_t kConnectionCacheCap = 8;
/// Name lookup threads at once, at most, those in flight and those given up on alike; past it a
/// request that needs a lookup waits for one to end (HttpClientTransport.h).
constexpr std::size_t kLookupThreadCap = 32;
/// The failure of a request that waited for a lookup until its time was up, and the console's
/// line about it.
const std::string kLookupsAtTheBound =
    std::to_string(kLookupThreadCap) + " name lookups run, the most at once";
/// Lookup threads of one name for one port at most, those given up on counted; a request that
/// needs a name being looked up for its port waits for that lookup (HttpClientTransport.h).
constexpr std::size_t kLookupsOfAName = 2;
/// Descriptors a lookup holds at most: libcurl's pair of sockets, the copy that tells when its
/// thread ended, and the resolver's socket to the name server.
constexpr std::size_t kDescriptorsPerLookup = 4;

/// The number of descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++count;
    }
    return count;
}

/// The number of threads this process runs.
std::size_t runningThreads() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return static_cast<std::size_t>(std::strtoul(line.c_str() + 8, nullptr, 10));
        }
    }
    return 0;
}

/// A connected socket to `port` on 127.0.0.1, or -1.
int connectToLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

/// Reads exactly `size` bytes; fewer when the peer closed first or nothing came within 10 s.
std::string readExactly(int fd, std::size_t size) {
    std::string in;
    char buffer[512];
    while (in.size() < size) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) {
            break;
        }
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - in.size()), 0);
        if (n <= 0) {
            break;
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
    return in;
}

/// Passes bytes both ways between `a` and `b` until one of them closes or `server` stops.
void relay(int a, int b, const ScriptedServer& server) {
    pollfd both[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[4096];
    bool open = true;
    while (open && !server.stopping() && ::poll(both, 2, 50) >= 0) {
        for (int i = 0; i < 2 && open; ++i) {
            if (both[i].revents != 0) {
                ssize_t n = ::recv(both[i].fd, buffer, sizeof buffer, 0);
                open = n > 0 &&
                       sendAll(both[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n)));
            }
        }
    }
}

/// A socks5 proxy without authentication: notes the target each client names ("host:port") and
/// connects it to that port on 127.0.0.1, whatever the host.
void socksProxy(int fd, ScriptedServer& server) {
    const std::string greeting = readExactly(fd, 2);
    if (greeting.size() != 2 || greeting[0] != 5 ||
        readExactly(fd, static_cast<unsigned char>(greeting[1])).size() !=
            static_cast<unsigned char>(greeting[1]) ||
        !sendAll(fd, std::string("\x05\x00", 2))) {
        return;
    }
    const std::string head = readExactly(fd, 4);  // version, command, reserved, address type
    if (head.size() != 4 || head[0] != 5 || head[1] != 1) {
        return;
    }
    std::string host;
    if (head[3] == 3) {
        const std::string length = readExactly(fd, 1);
        host = length.empty() ? "" : readExactly(fd, static_cast<unsigned char>(length[0]));
    } else if (head[3] == 1 || head[3] == 4) {
        const int family = head[3] == 1 ? AF_INET : AF_INET6;
        const std::string bytes = readExactly(fd, head[3] == 1 ? 4 : 16);
        char text[INET6_ADDRSTRLEN] = "";
        ::inet_ntop(family, bytes.data(), text, sizeof text);
        host = text;
    }
    const std::string port = readExactly(fd, 2);
    if (host.empty() || port.size() != 2) {
        return;
    }
    const int number =
        (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
    server.note(host + ":" + std::to_string(number));
    const int upstream = connectToLoopback(number);
    const std::string succeeded("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    const std::string refused("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    if (upstream < 0) {
        sendAll(fd, refused);
        return;
    }
    if (sendAll(fd, succeeded)) {
        relay(fd, upstream, server);
    }
    ::close(upstream);
}

/// `count` servers on 127.0.0.1, served by one thread. The first answers "/" itself and redirects
/// "/<i>" to the i-th; the others answer {"server":i}. Each connection stays open until the
/// client closes it.
class ServerFarm {
public:
    explicit ServerFarm(int count) {
        for (int i = 0; i < count; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 16) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                ADD_FAILURE() << "the server farm cannot listen";
            }
            listeners_.push_back(fd);
            ports_.push_back(ntohs(address.sin_port));
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~ServerFarm() {
        stopping_ = true;
        thread_.join();
        for (int fd : listeners_) {
            ::close(fd);
        }
        for (const auto& [fd, connection] : connections_) {
            ::close(fd);
        }
    }
    ServerFarm(const ServerFarm&) = delete;
    ServerFarm& operator=(const ServerFarm&) = delete;

    std::string url(int server, const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(ports_[static_cast<std::size_t>(server)]) +
               path;
    }
    /// The descriptors the process has open, the farm's own left out.
    std::size_t othersOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return openDescriptors() - listeners_.size() - connections_.size();
    }

private:
    struct Connection {
        int server = 0;
        std::string in;
    };

    std::string replyTo(int server, const std::string& path) const {
        if (server == 0 && path != "/") {
            const int target = std::atoi(path.c_str() + 1);
            if (target <= 0 || target >= static_cast<int>(ports_.size())) {
                return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            }
            return "HTTP/1.1 302 Found\r\nLocation: " + url(target, "/") +
                   "\r\nContent-Length: 0\r\n\r\n";
        }
        return jsonReply(R"({"server":)" + std::to_string(server) + "}");
    }

    void serve() {
        while (!stopping_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (int fd : listeners_) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                }
                for (const auto& [fd, connection] : connections_) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                }
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0) {
                    continue;
                }
                if (k < listeners_.size()) {
                    int fd = ::accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        connections_[fd] = Connection{static_cast<int>(k), {}};
                    }
                    continue;
                }
                auto it = connections_.find(fds[k].fd);
                char buffer[4096];
                ssize_t n = ::recv(fds[k].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ::close(fds[k].fd);
                    connections_.erase(it);
                    continue;
                }
                std::string& in = it->second.in;
                in.append(buffer, static_cast<std::size_t>(n));
                for (std::size_t end = in.find("\r\n\r\n"); end != std::string::npos;
                     end = in.find("\r\n\r\n")) {
                    const std::size_t from = in.find(' ') + 1;
                    const std::string path = in.substr(from, in.find(' ', from) - from);
                    in.erase(0, end + 4);
                    sendAll(fds[k].fd, replyTo(it->second.server, path));
                }
            }
        }
    }

    std::vector<int> listeners_;
    std::vector<int> ports_;
    std::map<int, Connection> connections_;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

/// A listener on [::1]:`port` whose accept queue is full, so that the kernel drops every further
/// connection's SYN: an address that never answers.
class BlackHole {
public:
    explicit BlackHole(int port) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        address_.sin6_family = AF_INET6;
        address_.sin6_addr = in6addr_loopback;
        address_.sin6_port = htons(static_cast<std::uint16_t>(port));
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
            ::listen(listener_, 0) != 0) {
            return;
        }
        // A queue of length 0 holds one connection: this one, never accepted.
        filler_ = connecting();
        pollfd p{filler_, POLLOUT, 0};
        int error = 1;
        socklen_t length = sizeof error;
        ready_ = ::poll(&p, 1, 2000) == 1 &&
                 ::getsockopt(filler_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ~BlackHole() {
        ::close(filler_);
        ::close(listener_);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;

    /// Whether a connection to the address gets no answer within `wait`.
    bool holds(std::chrono::milliseconds wait) const {
        if (!ready_) {
            return false;
        }
        int probe = connecting();
        pollfd p{probe, POLLOUT, 0};
        const bool silent = ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
        ::close(probe);
        return silent;
    }

private:
    int connecting() const {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        return fd;
    }

    int listener_ = -1;
    int filler_ = -1;
    sockaddr_in6 address_{};
    bool ready_ = false;
};

/// Gives the calling process (a child: it changes the whole process) a network of its own, in
/// which nothing can leave the machine: only `lo` is up, a hosts file of the caller's stands in
/// for /etc/hosts, and the only name server, 127.0.0.1, reads every query and answers only those
/// for the names it is given; it never answers the others (after 5 s, twice, the C library gives
/// up).
class IsolatedNetwork {
public:
    /// The name server's answer for a name: its IPv4 address, or none ("") for a name that does
    /// not exist; given after `delay`.
    struct Answer {
        std::string address;
        std::chrono::milliseconds delay{0};
    };
    using Names = std::map<std::string, Answer>;

    IsolatedNetwork() = default;
    ~IsolatedNetwork() {
        if (current_ == this) {
            current_ = nullptr;
        }
        stopping_ = true;
        if (silent_.joinable()) {
            silent_.join();
        }
        if (nameServer_ >= 0) {
            ::close(nameServer_);
        }
        if (!folder_.empty()) {
            quorvel::test::removeTree(folder_);
        }
    }
    IsolatedNetwork(const IsolatedNetwork&) = delete;
    IsolatedNetwork& operator=(const IsolatedNetwork&) = delete;

    /// The network the process is in, if it is in one.
    static IsolatedNetwork* current() { return current_; }

    /// The queries the name server was asked for `name` (of any type, each attempt counted).
    std::size_t queries(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = queries_.find(name);
        return found != queries_.end() ? found->second : 0;
    }

    /// Empty once the process is in; otherwise why it cannot be.
    std::string enter(const std::string& hosts, Names names = {}) {
        auto failed = [](const std::string& what) {
            return what + " (" + std::strerror(errno) + ")";
        };
        // Without the rights for it, a user namespace of its own gives them, where the system
        // allows one.
        const uid_t user = ::geteuid();
        const gid_t group = ::getegid();
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
                return failed(
                    "this user may not give a process a network of its own (unshare; it takes "
                    "root, CAP_SYS_ADMIN or user namespaces)");
            }
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << user << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << group << " 1";
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return failed("the mounts cannot be made private");
        }
        int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up =
            control >= 0 && ::ioctl(control, SIOCGIFFLAGS, &loopback) == 0 &&
            (loopback.ifr_flags |= IFF_UP, ::ioctl(control, SIOCSIFFLAGS, &loopback)) == 0;
        ::close(control);
        if (!up) {
            return failed("lo cannot be brought up");
        }
        folder_ = quorvel::test::makeTempDirectory("quorvel-network");
        const std::vector<std::pair<std::string, std::string>> files = {
            {"/etc/hosts", hosts},
            {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n"},
            {"/etc/nsswitch.conf", "hosts: files dns\n"},
        };
        for (const auto& [target, text] : files) {
            const std::string file =
                folder_ + "/" + std::filesystem::path(target).filename().string();
            std::ofstream(file) << text;
            if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                return failed("no stand-in for " + target);
            }
        }
        // A caching daemon outside would look names up on the machine's own network.
        for (const char* folder : {"/run/nscd", "/var/run/nscd"}) {
            std::error_code ec;
            if (std::filesystem::is_directory(folder, ec) &&
                ::mount("tmpfs", folder, "tmpfs", 0, nullptr) != 0) {
                return failed(std::string("the name cache's socket cannot be hidden: ") + folder);
            }
        }
        nameServer_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        if (::bind(nameServer_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return failed("no silent name server on 127.0.0.1:53");
        }
        names_ = std::move(names);
        silent_ = std::thread([this] {
            char query[1500];
            // The replies to send, by when.
            std::multimap<SteadyClock::time_point, std::pair<std::string, sockaddr_in>> due;
            while (!stopping_) {
                const auto now = SteadyClock::now();
                while (!due.empty() && due.begin()->first <= now) {
                    const auto& [reply, to] = due.begin()->second;
                    ::sendto(nameServer_, reply.data(), reply.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    due.erase(due.begin());
                }
                int wait = 50;
                if (!due.empty()) {
                    wait = static_cast<int>(std::clamp<long long>(
                        std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - now)
                            .count(),
                        0, 50));
                }
                pollfd p{nameServer_, POLLIN, 0};
                if (::poll(&p, 1, wait) != 1) {
                    continue;
                }
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t n = ::recvfrom(nameServer_, query, sizeof query, 0,
                                             reinterpret_cast<sockaddr*>(&from), &length);
                std::chrono::milliseconds delay{0};
                std::string reply =
                    n > 0 ? answer(std::string(query, static_cast<std::size_t>(n)), delay) : "";
                if (!reply.empty()) {
                    due.emplace(SteadyClock::now() + delay, std::make_pair(std::move(reply), from));
                }
            }
        });
        current_ = this;
        return {};
    }

    /// Whether ::1 can be listened on.
    static bool hasIpv6() {
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_loopback;
        const bool bound =
            fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return bound;
    }

    /// Gives `lo` the IPv4 address `address` beside loopback's, in this network alone (nothing
    /// outside it reaches the address); empty once it has it, otherwise why not.
    static std::string addAddress(const std::string& address) {
        int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq alias{};
        std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
        auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
        in->sin_family = AF_INET;
        const bool added = control >= 0 &&
                           ::inet_pton(AF_INET, address.c_str(), &in->sin_addr) == 1 &&
                           ::ioctl(control, SIOCSIFADDR, &alias) == 0;
        const int error = errno;
        ::close(control);
        return added ? std::string()
                     : "lo cannot be given " + address + " (" + std::strerror(error) + ")";
    }

private:
    /// The reply to `query` (a DNS query of one question), empty for none: the name's address for
    /// a query of type A, no address for the others, "no such name" for a name without one; and
    /// when to give it. A name with a search domain of the system's appended counts as the name.
    std::string answer(const std::string& query, std::chrono::milliseconds& delay) {
        if (query.size() < 12 || query[4] != 0 || query[5] != 1) {
            return {};
        }
        std::string name;
        std::size_t at = 12;
        while (at < query.size() && query[at] != 0) {
            const std::size_t length = static_cast<unsigned char>(query[at]);
            if ((length & 0xC0) != 0 || at + 1 + length > query.size()) {
                return {};
            }
            name += (name.empty() ? "" : ".") + query.substr(at + 1, length);
            at += 1 + length;
        }
        if (at + 5 > query.size()) {
            return {};
        }
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const bool typeA = query[at + 1] == 0 && query[at + 2] == 1;
        const std::string question = query.substr(12, at + 5 - 12);
        auto known = names_.end();
        for (auto it = names_.begin(); it != names_.end(); ++it) {
            if (name == it->first || name.rfind(it->first + ".", 0) == 0) {
                known = it;
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++queries_[known != names_.end() ? known->first : name];
        }
        if (known == names_.end()) {
            return {};
        }
        in_addr address{};
        const bool exists = inet_pton(AF_INET, known->second.address.c_str(), &address) == 1;
        delay = known->second.delay;
        const bool withAddress = exists && typeA && name == known->first;
        // A reply (recursion asked and available), "no such name" or none, one question, and the
        // address when there is one.
        std::string reply = query.substr(0, 2) + "\x81" + std::string(1, exists ? '\x80' : '\x83') +
                            std::string("\0\1\0", 3) + std::string(1, withAddress ? 1 : 0) +
                            std::string(4, '\0') + question;
        if (withAddress) {
            reply += std::string("\xC0\x0C\0\1\0\1\0\0\0\x3C\0\4", 12);
            reply.append(reinterpret_cast<const char*>(&address.s_addr), 4);
        }
        return reply;
    }

    static inline IsolatedNetwork* current_ = nullptr;
    std::string folder_;
    int nameServer_ = -1;
    Names names_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> queries_;
    std::atomic<bool> stopping_{false};
    std::thread silent_;
};

/// The most threads the process ran since this was made: looked at every 5 ms on the main loop
/// (real clock), and whenever `look()` is called, until `stop()`.
class MostThreads {
public:
    MostThreads()
        : before_(runningThreads()),
          most_(before_),
          watch_(MainLoop::main().scheduleTimer(std::chrono::milliseconds(5), true,
                                                [this](Timer&) { look(); })) {}
    ~MostThreads() { stop(); }
    MostThreads(const MostThreads&) = delete;
    MostThreads& operator=(const MostThreads&) = delete;

    void look() { most_ = std::max(most_, runningThreads()); }
    void stop() { watch_->invalidate(); }
    /// The threads the process ran when this was made.
    std::size_t before() const { return before_; }
    std::size_t most() const { return most_; }

private:
    std::size_t before_;
    std::size_t most_;
    std::shared_ptr<Timer> watch_;
};

/// The turns of the main loop while this is a source of it, and how often the process asked the
/// kernel about its lookups' threads meanwhile (LookupThreads::polls).
class LoopTurns : public IoSource {
public:
    LoopTurns() : pollsBefore_(LookupThreads::ofProcess().polls()) {
        MainLoop::main().addIoSource(this);
    }
    ~LoopTurns() override { stop(); }
    LoopTurns(const LoopTurns&) = delete;
    LoopTurns& operator=(const LoopTurns&) = delete;

    bool hasPendingIo() const override { return false; }
    void waitForIo(Duration) override {}
    void processIo() override { ++turns_; }
    /// No turn counts from now on.
    void stop() {
        if (!stopped_) {
            stopped_ = true;
            pollsUntil_ = LookupThreads::ofProcess().polls();
            MainLoop::main().removeIoSource(this);
        }
    }
    std::uint64_t turns() const { return turns_; }
    std::uint64_t lookupPolls() const {
        return (stopped_ ? pollsUntil_ : LookupThreads::ofProcess().polls()) - pollsBefore_;
    }

private:
    std::uint64_t pollsBefore_;
    std::uint64_t pollsUntil_ = 0;
    std::uint64_t turns_ = 0;
    bool stopped_ = false;
};

/// Runs the loop with nothing to do (no task, no request) until `done` holds, `limit` at most;
/// whether it holds.
bool idleUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = SteadyClock::now() + limit;
    while (!done() && SteadyClock::now() < end) {
        MainLoop::main().runFor(std::chrono::milliseconds(100));
    }
    return done();
}

/// Every descriptor this process may still open taken but `free` of them, while this lives (the
/// soft limit lowered to a few hundred past the descriptors open, so that few are taken).
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(std::size_t free) {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        int highest = 0;
        std::error_code ec;
        for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
             it.increment(ec)) {
            highest = std::max(highest, std::atoi(it->path().filename().c_str()));
        }
        rlimit tight = before_;
        tight.rlim_cur = std::min<rlim_t>(before_.rlim_cur, static_cast<rlim_t>(highest) + 256);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        const int anchor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (anchor >= 0) {
            taken_.push_back(anchor);
            for (int fd; (fd = ::fcntl(anchor, F_DUPFD_CLOEXEC, 0)) >= 0;) {
                taken_.push_back(fd);
            }
        }
        for (std::size_t i = 0; i < free && !taken_.empty(); ++i) {
            ::close(taken_.back());
            taken_.pop_back();
        }
    }
    ~DescriptorsTaken() {
        for (int fd : taken_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &before_);
    }
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    rlimit before_{};
    std::vector<int> taken_;
};

void HttpPeerTest::expectHeldToTwoLookups(std::size_t count,
                                          const std::function<std::string(std::size_t)>& urlOf) {
    configure(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    MostThreads threads;
    const auto sent =
        sendEvery(std::chrono::milliseconds(50), count, urlOf, [&] { threads.look(); });
    threads.stop();
    EXPECT_LE(threads.most(), threads.before() + kLookupsOfAName)
        << "threads before: " << threads.before();
    std::size_t named = 0;
    for (const auto& outcome : sent) {
        EXPECT_FALSE(outcome->response.status.has_value());
        named +=
            outcome->response.failure.find("the lookup of the name dead.test") != std::string::npos;
    }
    EXPECT_GE(named, count - kLookupsOfAName);
}

/// A fault the real client must not show, and the check that it does not.
struct NetworkRow {
    const char* fault;
    /// The hosts file of a network of the row's own, in a child process; none: the row runs
    /// here, on loopback.
    std::optional<std::string> hosts;
    /// Runs the row; sets `cannotRun` when this machine cannot run it.
    std::function<void(std::string& cannotRun)> check;
    /// The names the network's name server answers (IsolatedNetwork::Names).
    IsolatedNetwork::Names names = {};
};

/// Runs each of `rows`, those with a network of their own in a child process each, with the real
/// client and no proxy but those a row names. A row this machine cannot run fails where every
/// check must run, and skips the test otherwise (once the other rows ran).
void runNetworkRows(const std::vector<NetworkRow>& rows) {
    std::vector<std::string> skipped;
    for (const NetworkRow& row : rows) {
        SCOPED_TRACE(row.fault);
        Console::clearCaptured();
        std::string cannotRun;
        if (!row.hosts) {
            row.check(cannotRun);
        } else {
            cannotRun = quorvel::test::runInChildFor<std::string>([&row]() -> std::string {
                IsolatedNetwork network;
                std::string refused = network.enter(*row.hosts, row.names);
                // No proxy but those a row names (this process ends with the row).
                for (const char* variable :
                     {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                      "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
                    ::unsetenv(variable);
                }
                if (refused.empty()) {
                    // The real client: the names of this network are not loopback by spelling.
                    HttpSession::shared().setTransport(std::make_shared<HttpClientTransport>());
                    row.check(refused);
                }
                return refused;
            });
        }
        if (!cannotRun.empty()) {
            if (quorvel::test::everyCheckMustRun()) {
                ADD_FAILURE() << "this machine cannot run the check: " << cannotRun;
            } else {
                skipped.push_back(std::string(row.fault) + ": " + cannotRun);
            }
        }
    }
    if (!skipped.empty()) {
        std::string text;
        for (const auto& s : skipped) {
            text += "\n  " + s;
        }
        GTEST_SKIP() << "not run on this machine:" << text;
    }
}

TEST_F(HttpPeerTest, WhatARealNetworkDoesCostsBoundedDescriptorsAndTimeAndNeverAFalseReply) {
    Clock::useReal();
    const std::vector<NetworkRow> rows = {
        {"requests redirected to many servers keep the descriptors under the connection cache's "
         "cap",
         std::nullopt,
         [&](std::string&) {
             configure(std::chrono::seconds(5), std::chrono::seconds(20));
             ServerFarm farm(101);
             // What the client makes on its first request (the connection to the first server
             // included) counts before.
             ASSERT_EQ(exchange(get(farm.url(0, "/")))->response.status, 200);
             const std::size_t before = farm.othersOpen();
             for (int i = 1; i <= 100; ++i) {
                 auto outcome = exchange(get(farm.url(0, "/" + std::to_string(i))));
                 ASSERT_EQ(outcome->response.json, (json{{"server", i}}))
                     << outcome->response.failure;
             }
             MainLoop::main().runUntilIdle();
             const std::size_t after = farm.othersOpen();
             EXPECT_LE(after, before + kConnectionCacheCap + 4)
                 << "descriptors open before: " << before << ", after: " << after;
         }},
        {"a name whose first address never answers gets a reply from the next within the connect "
         "time-out",
         "127.0.0.1 localhost\n::1 dual.test\n127.0.0.1 dual.test\n",
         [&](std::string& cannotRun) {
             if (!IsolatedNetwork::hasIpv6()) {
                 cannotRun = "::1 cannot be used here";
                 return;
             }
             configure(std::chrono::seconds(60), std::chrono::seconds(120));
             ScriptedServer server(answering(R"({"server":"dual"})"));
             BlackHole hole(server.port());
             ASSERT_TRUE(hole.holds(std::chrono::milliseconds(300)));
             auto outcome = exchange(
                 get("http://dual.test:" + std::to_string(server.port()) + "/v2/client-app"),
                 std::chrono::seconds(60));
             server.stop();
             EXPECT_EQ(outcome->response.json, (json{{"server", "dual"}}))
                 << outcome->response.failure;
             // Long before half the connect time-out, the first address's share of it: a client
             // that waits that out on the first address (let alone the whole) does not.
             EXPECT_LT(outcome->seconds, 20.0);
         }},
        {"a kept connection the server closes as a request arrives: a GET goes again on a fresh "
         "one, a POST is not sent twice",
         std::nullopt,
         [&](std::string&) {
             configure(std::chrono::seconds(5), std::chrono::seconds(10));
             // Each connection answers its first request; a later one is read, then the
             // connection is reset, as a server whose keep-alive ran out just then does.
             ScriptedServer server([](int fd, ScriptedServer& s) {
                 for (int n = 1;; ++n) {
                     const std::string request = readRequest(fd, [&s] { return s.stopping(); });
                     if (request.empty()) {
                         return;
                     }
                     const std::string line = request.substr(0, request.find(" HTTP/1.1"));
                     s.note(line);
                     if (n > 1) {
                         linger reset{1, 0};
                         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                         return;
                     }
                     if (sendAll(fd, jsonReply(json{{"answered", line}}.dump()))) {
                         s.note("answered " + line);
                     }
                 }
             });
             ASSERT_EQ(exchange(get(server.url("/first")))->response.status, 200);
             auto again = exchange(get(server.url("/again")));
             EXPECT_EQ(again->response.json, (json{{"answered", "GET /again"}}))
                 << again->response.failure;
             HttpRequest post;
             post.method = HttpMethod::Post;
             post.url = server.url("/once");
             post.parameters = json{{"a", 1}};
             auto once = exchange(post);
             server.stop();
             const auto notes = server.notes();
             // The GET went on the kept connection, then on a fresh one.
             EXPECT_EQ(std::count(notes.begin(), notes.end(), "GET /again"), 2);
             EXPECT_EQ(std::count(notes.begin(), notes.end(), "POST /once"), 1);
             const bool answered =
                 std::count(notes.begin(), notes.end(), "answered POST /once") == 1;
             // The caller hears of a reply only when there was one.
             EXPECT_EQ(once->response.status.has_value(), answered) << once->response.failure;
         }},
        {"lookups stuck on a name server that never answers hold neither a name of the hosts file "
         "nor the loop",
         "127.0.0.1 localhost\n127.0.0.1 named.test\n",
         [&](std::string&) {
             // The name server gives up after 10 s; the connect time-out ends a lookup first.
             configure(std::chrono::seconds(5), std::chrono::seconds(30));
             ScriptedServer server(answering(R"({"server":"named"})"));
             const std::string port = std::to_string(server.port());
             const std::size_t threadsBefore = runningThreads();
             constexpr std::size_t kStuck = 25;
             std::vector<std::shared_ptr<Outcome>> stuck;
             const auto start = SteadyClock::now();
             for (std::size_t i = 0; i < kStuck; ++i) {
                 stuck.push_back(
                     send(get("http://stuck-" + std::to_string(i) + ".test:" + port + "/"), start));
             }
             MainLoop::main().runUntil([] { return false; }, std::chrono::milliseconds(300));
             auto named = exchange(get("http://named.test:" + port + "/"));
             EXPECT_EQ(named->response.json, (json{{"server", "named"}}))
                 << named->response.failure;
             // Before the stuck requests' connect time-outs: held behind their lookups, it would be
             // answered after them, if at all.
             EXPECT_FALSE(std::any_of(stuck.begin(), stuck.end(),
                                      [](const auto& outcome) { return outcome->calls > 0; }));
             EXPECT_TRUE(MainLoop::main().runUntil([&] { return allAnswered(stuck); },
                                                   std::chrono::seconds(30)));
             // Each at its connect time-out (without it, a request fails once the name server is
             // given up on, saying the name cannot be looked up), while the lookups' threads still
             // run: a loop that waited for them would answer the requests only once they ended.
             EXPECT_GE(runningThreads(), threadsBefore + kStuck);
             for (const auto& outcome : stuck) {
                 EXPECT_EQ(outcome->response.failure, "the request timed out");
             }
             server.stop();
         }},
        {"lookups on a name server that never answers are bounded, in flight and given up on "
         "alike: past the bound a request waits for a lookup within its time-out, then fails "
         "naming the bound, and lookups start again once the name server gave up on some",
         "127.0.0.1 localhost\n127.0.0.1 named.test\n",
         [&](std::string&) {
             // Each request is given up on after 300 ms; its lookup's thread ends when the name
             // server gives up on it, after 10 s.
             configure(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
             ScriptedServer server(answering(R"({"server":"named"})"));
             const std::string port = std::to_string(server.port());
             const std::size_t threadsBefore = runningThreads();
             const std::size_t descriptorsBefore = openDescriptors();
             std::size_t mostThreads = threadsBefore;
             std::size_t mostDescriptors = descriptorsBefore;
             // A request to a name of its own every 40 ms, 100 in all.
             constexpr std::size_t kRequests = 100;
             const auto start = SteadyClock::now();
             const auto gone = sendEvery(
                 std::chrono::milliseconds(40), kRequests,
                 [&](std::size_t i) {
                     return "http://gone-" + std::to_string(i) + ".test:" + port + "/";
                 },
                 [&] {
                     mostThreads = std::max(mostThreads, runningThreads());
                     mostDescriptors = std::max(mostDescriptors, openDescriptors());
                 },
                 std::chrono::seconds(60));
             EXPECT_LE(mostThreads, threadsBefore + kLookupThreadCap)
                 << "threads before: " << threadsBefore;
             EXPECT_LE(mostDescriptors,
                       descriptorsBefore + kDescriptorsPerLookup * kLookupThreadCap)
                 << "descriptors before: " << descriptorsBefore;
             const std::string& why = kLookupsAtTheBound;
             std::size_t refused = 0;
             for (const auto& outcome : gone) {
                 EXPECT_FALSE(outcome->response.status.has_value());
                 refused += outcome->response.failure.find(why) != std::string::npos ? 1 : 0;
             }
             EXPECT_GT(refused, 0u);
             EXPECT_EQ(quorvel::test::consoleLinesContaining(why), 1u);

             // A name of the hosts file is looked up again once the name server gave up on the
             // first lookups (a request every 250 ms until one is answered).
             configure(std::chrono::seconds(5), std::chrono::seconds(5));
             std::shared_ptr<Outcome> named;
             auto retry =
                 MainLoop::main().scheduleTimer(std::chrono::milliseconds(250), true, [&](Timer&) {
                     if (!named || (named->calls > 0 && !named->response.status)) {
                         named = send(get("http://named.test:" + port + "/"), start);
                     }
                 });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return named && named->response.status.has_value(); },
                 std::chrono::seconds(30)));
             retry->invalidate();
             ASSERT_TRUE(named);
             EXPECT_EQ(named->response.json, (json{{"server", "named"}}))
                 << named->response.failure;
             server.stop();
         }},
        {"a burst of requests to one name whose name server never answers starts one lookup; the "
         "others wait for it within their connect time-outs and fail naming it, and a name the "
         "name "
         "server answers is looked up meanwhile",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             // A queue flushed to the backend during its name server's outage, then a request to
             // the host's forwarding endpoint, whose name is answered at once. The burst waits 5 s
             // at most for its connections, the forwarding request 4 s: held behind the dead
             // name's lookup, until the burst's requests end or its thread does (when the name
             // server gives up on it, after 10 s), it fails.
             configure(std::chrono::seconds(5), std::chrono::seconds(30));
             ScriptedServer server(answering(R"({"server":"answered"})"));
             const std::string port = std::to_string(server.port());
             MostThreads threads;
             constexpr std::size_t kRequests = 100;
             std::vector<std::shared_ptr<Outcome>> burst;
             std::shared_ptr<Outcome> answered;
             const auto start = SteadyClock::now();
             MainLoop::main().post([&] {
                 for (std::size_t i = 0; i < kRequests; ++i) {
                     burst.push_back(send(get("http://dead.test:" + port + "/"), start));
                     threads.look();
                 }
                 configure(std::chrono::seconds(4), std::chrono::seconds(30));
                 answered = send(get("http://answered.test:" + port + "/"), start);
             });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return answered && answered->calls > 0 && allAnswered(burst); },
                 std::chrono::seconds(60)));
             threads.stop();
             ASSERT_TRUE(answered);
             EXPECT_EQ(answered->response.json, (json{{"server", "answered"}}))
                 << answered->response.failure;
             // The dead name's lookups, the answered name's and the server's thread for its
             // connection.
             EXPECT_LE(threads.most(), threads.before() + kLookupsOfAName + 2)
                 << "threads before: " << threads.before();
             std::size_t waited = 0;
             for (const auto& outcome : burst) {
                 EXPECT_FALSE(outcome->response.status.has_value());
                 const std::string& failure = outcome->response.failure;
                 EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
                 // At the connect time-out: not before, and before the dead name's lookup thread
                 // could end (a wait that did not count toward it would last until then, or until
                 // the whole time-out).
                 EXPECT_GE(outcome->seconds, 4.9);
                 EXPECT_LT(outcome->seconds, 9.5);
                 waited += failure.find("the lookup of the name dead.test") != std::string::npos;
             }
             // Every request but the first waited for its lookup (and ran out of time waiting,
             // also one begun again as its time ran out).
             EXPECT_GE(waited, kRequests - 1);
             server.stop();
         },
         {{"answered.test", {"127.0.0.1"}}}},
        {"requests to a name whose name server never answers that keep coming hold at most two "
         "lookup threads of that name, those given up on counted, and fail naming it; another name "
         "is looked up meanwhile",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             // A lookup's thread ends when the name server gives up on it, after 10 s.
             ScriptedServer server(answering(R"({"server":"answered"})"));
             const std::string port = std::to_string(server.port());
             expectHeldToTwoLookups(40,
                                    [&](std::size_t) { return "http://dead.test:" + port + "/"; });
             // The dead name's threads end 10 s after they started, long after this request's
             // connect time-out: held behind them, it fails.
             configure(std::chrono::seconds(5), std::chrono::seconds(5));
             auto answered = exchange(get("http://answered.test:" + port + "/"));
             EXPECT_EQ(answered->response.json, (json{{"server", "answered"}}))
                 << answered->response.failure;
             server.stop();
         },
         {{"answered.test", {"127.0.0.1"}}}},
        {"requests a completion of the client's sends, which start together at the loop's next "
         "turn, are each counted for the name they look up: a name whose name server never answers "
         "still holds at most two lookup threads, and the requests beyond them name it",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             // Each round is sent from the completion of the last round's request to the dead
             // name, given up on after 300 ms: one request to the dead name and one to a name of
             // the round's own (answered; nothing listens there). A lookup's thread ends when the
             // name server gives up on it, after 10 s.
             HttpClientTransport client;
             TransportRequest request;
             request.configuration.connectTimeout = std::chrono::milliseconds(300);
             request.configuration.timeout = std::chrono::milliseconds(300);
             // The other names are looked up and refused a connection well within theirs.
             TransportRequest other = request;
             other.configuration.connectTimeout = std::chrono::seconds(5);
             other.configuration.timeout = std::chrono::seconds(5);
             MostThreads threads;
             constexpr std::size_t kRounds = 6;
             std::vector<TransportReply> dead;
             std::vector<TransportReply> elsewhere;
             std::function<void()> round = [&] {
                 request.url = "http://dead.test:8080/";
                 client.send(request, [&](TransportReply reply) {
                     dead.push_back(std::move(reply));
                     if (dead.size() < kRounds) {
                         round();
                     }
                 });
                 other.url = "http://answered-" + std::to_string(dead.size()) + ".test:1/";
                 client.send(other,
                             [&](TransportReply reply) { elsewhere.push_back(std::move(reply)); });
             };
             MainLoop::main().post([&] { round(); });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return dead.size() == kRounds && elsewhere.size() == kRounds; },
                 std::chrono::seconds(30)));
             threads.stop();
             std::size_t named = 0;
             for (const auto& reply : dead) {
                 EXPECT_FALSE(reply.status.has_value());
                 named += reply.error.find("the lookup of the name dead.test") != std::string::npos;
             }
             EXPECT_GE(named, kRounds - kLookupsOfAName);
             for (const auto& reply : elsewhere) {
                 // Looked up, and refused a connection.
                 EXPECT_NE(reply.error.find("no connection"), std::string::npos) << reply.error;
             }
             // The dead name's, and a moment the lookup of another.
             EXPECT_LE(threads.most(), threads.before() + kLookupsOfAName + 1)
                 << "threads before: " << threads.before();
         },
         {{"answered-0.test", {"127.0.0.1"}},
          {"answered-1.test", {"127.0.0.1"}},
          {"answered-2.test", {"127.0.0.1"}},
          {"answered-3.test", {"127.0.0.1"}},
          {"answered-4.test", {"127.0.0.1"}},
          {"answered-5.test", {"127.0.0.1"}}}},
        {"a burst of requests to one name asks the name server once, and each request gets what "
         "that lookup found: the address, or that the name does not exist",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             configure(std::chrono::seconds(5), std::chrono::seconds(5));
             ScriptedServer server(answering(R"({"server":"answered"})"));
             const std::string port = std::to_string(server.port());
             const IsolatedNetwork& network = *IsolatedNetwork::current();
             for (const std::string name : {"slow.test", "missing.test"}) {
                 SCOPED_TRACE(name);
                 std::vector<std::shared_ptr<Outcome>> burst;
                 sendInOneTurn(burst, 20,
                               [&](std::size_t) { return "http://" + name + ":" + port + "/"; });
                 EXPECT_TRUE(
                     MainLoop::main().runUntil([&] { return !burst.empty() && allAnswered(burst); },
                                               std::chrono::seconds(30)));
                 for (const auto& outcome : burst) {
                     if (name == "slow.test") {
                         EXPECT_EQ(outcome->response.json, (json{{"server", "answered"}}))
                             << outcome->response.failure;
                     } else {
                         EXPECT_NE(outcome->response.failure.find("the name missing.test cannot "
                                                                  "be looked up"),
                                   std::string::npos)
                             << outcome->response.failure;
                     }
                 }
                 // One lookup: a query for each address type, and the same again with a search
                 // domain of the system's if it has one.
                 EXPECT_LE(network.queries(name), 4u);
             }
             server.stop();
         },
         {{"slow.test", {"127.0.0.1", std::chrono::milliseconds(200)}},
          {"missing.test", {"", std::chrono::milliseconds(200)}}}},
        {"one name on three ports and schemes, behind a name server that answers in 3 s, is looked "
         "up for each port beside the others: all three are answered within their 5 s connect "
         "time-outs",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             // The backend and a forwarding endpoint on one host: libcurl keeps the addresses it
             // found by name and port, so each port needs a lookup of its own. Looked up one
             // after the other, the second would end 6 s after they were sent at the soonest.
             configure(std::chrono::seconds(5), std::chrono::seconds(10));
             std::string error;
             const auto identity = quorvel::emulator::makeCertificates(&error, {"ports.test"});
             ASSERT_TRUE(identity) << error;
             quorvel::test::trustCertificateFile(identity->caCertFile);
             SSL_CTX* context = SSL_CTX_new(TLS_server_method());
             ASSERT_NE(context, nullptr);
             ASSERT_EQ(
                 SSL_CTX_use_certificate_chain_file(context, identity->serverCertFile.c_str()), 1);
             ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context, identity->serverKeyFile.c_str(),
                                                   SSL_FILETYPE_PEM),
                       1);
             {
                 ScriptedServer first(answering(R"({"server":"first"})"));
                 ScriptedServer secure([context](int fd, ScriptedServer& s) {
                     TlsServerEnd end(context, fd, s);
                     while (!end.readHead().empty() &&
                            end.send(jsonReply(R"({"server":"secure"})"))) {
                     }
                 });
                 ScriptedServer third(answering(R"({"server":"third"})"));
                 const std::vector<std::pair<std::string, std::string>> urls = {
                     {"http://ports.test:" + std::to_string(first.port()) + "/", "first"},
                     {"https://ports.test:" + std::to_string(secure.port()) + "/", "secure"},
                     {"http://ports.test:" + std::to_string(third.port()) + "/", "third"},
                 };
                 std::vector<std::shared_ptr<Outcome>> sent;
                 sendInOneTurn(sent, urls.size(), [&](std::size_t i) { return urls[i].first; });
                 EXPECT_TRUE(MainLoop::main().runUntil(
                     [&] { return !sent.empty() && allAnswered(sent); }, std::chrono::seconds(30)));
                 for (std::size_t i = 0; i < sent.size(); ++i) {
                     SCOPED_TRACE(urls[i].first);
                     EXPECT_EQ(sent[i]->response.json, (json{{"server", urls[i].second}}))
                         << sent[i]->response.failure;
                 }
                 // The servers stop before the context they use is freed.
             }
             SSL_CTX_free(context);
             quorvel::emulator::removeCertificates(*identity);
         },
         {{"ports.test", {"127.0.0.1", std::chrono::seconds(3)}}}},
        {"a name whose name server never answers, asked for on many ports, holds at most two "
         "lookup threads for each port and 32 in all; the requests beyond them fail naming the "
         "name or the bound",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             // A request every 20 ms, to each of 20 ports in turn, each given up on after 300 ms: a
             // port's next request comes 400 ms after its last. A lookup's thread ends when the
             // name server gives up on it, after 10 s.
             configure(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
             constexpr std::size_t kPorts = 20;
             constexpr std::size_t kRequests = 100;
             MostThreads threads;
             const auto sent = sendEvery(
                 std::chrono::milliseconds(20), kRequests,
                 [](std::size_t i) {
                     return "http://dead.test:" + std::to_string(8000 + i % kPorts) + "/";
                 },
                 [&] { threads.look(); });
             threads.stop();
             EXPECT_LE(threads.most(), threads.before() + kLookupThreadCap)
                 << "threads before: " << threads.before();
             std::size_t bound = 0;
             for (const auto& outcome : sent) {
                 const std::string& failure = outcome->response.failure;
                 EXPECT_FALSE(outcome->response.status.has_value());
                 EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
                 bound += failure.find(kLookupsAtTheBound) != std::string::npos ? 1 : 0;
             }
             // Two threads for each of 20 ports would be 40.
             EXPECT_GT(bound, 0u);
         }},
        {"a name written with its trailing dot and without counts as one name: requests to both "
         "that keep coming, to a name whose name server never answers, hold at most two lookup "
         "threads of it, and fail naming it",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             // With the dot and without in turn; a lookup's thread ends when the name server
             // gives up on it, after 10 s.
             expectHeldToTwoLookups(20, [](std::size_t i) {
                 return std::string(i % 2 == 0 ? "http://dead.test:8080/"
                                               : "http://dead.test.:8080/");
             });
         }},
        {"a request that waits for a lookup while 32 run fails at its connect time-out, naming the "
         "name it waits to look up",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             // The first 32 take every lookup; their threads end when the name server gives up
             // on them, after 10 s.
             configure(std::chrono::seconds(3), std::chrono::seconds(30));
             constexpr std::size_t kWaiting = 8;
             std::vector<std::shared_ptr<Outcome>> sent;
             sendInOneTurn(sent, kLookupThreadCap + kWaiting, [](std::size_t i) {
                 return "http://gone-" + std::to_string(i) + ".test:8080/";
             });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return !sent.empty() && allAnswered(sent); }, std::chrono::seconds(60)));
             for (std::size_t i = kLookupThreadCap; i < sent.size(); ++i) {
                 const auto& outcome = *sent[i];
                 EXPECT_FALSE(outcome.response.status.has_value());
                 EXPECT_NE(outcome.response.failure.find("gone-" + std::to_string(i) + ".test"),
                           std::string::npos)
                     << outcome.response.failure;
                 EXPECT_NE(outcome.response.failure.find(kLookupsAtTheBound), std::string::npos)
                     << outcome.response.failure;
                 // At the connect time-out: not before, and before a lookup thread could end (10 s
                 // after it started), when a wait that did not count toward it would end at the
                 // soonest.
                 EXPECT_GE(outcome.seconds, 2.9);
                 EXPECT_LT(outcome.seconds, 9.5);
             }
         }},
        {"a request through a proxy counts the lookup of the proxy's name, the proxy libcurl takes "
         "from the environment: addresses sent through a proxy whose name server never answers "
         "hold the threads within the bound",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             configure(std::chrono::seconds(1), std::chrono::seconds(1));
             ScriptedServer server(answering(R"({"server":"answered"})"));
             const std::string port = std::to_string(server.port());
             const std::string deadProxy = "deadproxy.test:" + port;
             // `count` requests to `url` in one turn, and the most threads they held beyond those
             // before.
             auto burst = [&](const std::string& url, std::size_t count) {
                 MostThreads threads;
                 std::vector<std::shared_ptr<Outcome>> outcomes;
                 const auto start = SteadyClock::now();
                 MainLoop::main().post([&] {
                     for (std::size_t i = 0; i < count; ++i) {
                         outcomes.push_back(send(get(url), start));
                         threads.look();
                     }
                 });
                 EXPECT_TRUE(MainLoop::main().runUntil(
                     [&] { return !outcomes.empty() && allAnswered(outcomes); },
                     std::chrono::seconds(30)));
                 threads.stop();
                 return std::make_pair(outcomes, threads.most() - threads.before());
             };
             auto naming = [](const std::vector<std::shared_ptr<Outcome>>& outcomes,
                              const std::string& name) {
                 return static_cast<std::size_t>(
                     std::count_if(outcomes.begin(), outcomes.end(), [&name](const auto& o) {
                         return o->response.failure.find("the lookup of the name " + name) !=
                                std::string::npos;
                     }));
             };

             // An address, which needs no lookup of its own (nothing is sent to it: the proxy's
             // name is never found). Every request names the proxy's lookup, those that ran it
             // until their time was up too.
             ::setenv("http_proxy", ("http://" + deadProxy).c_str(), 1);
             auto [viaProxy, threads] = burst("http://192.0.2.10:" + port + "/", 100);
             ::unsetenv("http_proxy");
             EXPECT_LE(threads, kLookupsOfAName);
             for (const auto& outcome : viaProxy) {
                 EXPECT_FALSE(outcome->response.status.has_value());
             }
             EXPECT_EQ(naming(viaProxy, "deadproxy.test"), 100u);

             // The name counted, for each way of naming a proxy; none: the request goes direct
             // to the answered server (each case its own name, which no lookup kept yet).
             struct Case {
                 const char* what;
                 std::vector<std::pair<const char*, std::string>> environment;
                 std::string host;
                 const char* lookedUp;
             };
             const std::vector<Case> cases = {
                 {"no_proxy names the server",
                  {{"http_proxy", deadProxy}, {"no_proxy", "other.test, ANSWERED-1.test"}},
                  "answered-1.test",
                  nullptr},
                 {"NO_PROXY names its domain",
                  {{"http_proxy", "http://" + deadProxy}, {"NO_PROXY", ".test"}},
                  "answered-2.test",
                  nullptr},
                 {"HTTP_PROXY is not read for http",
                  {{"HTTP_PROXY", "http://" + deadProxy}},
                  "answered-3.test",
                  nullptr},
                 {"https_proxy is not read for http",
                  {{"https_proxy", "http://" + deadProxy}},
                  "answered-4.test",
                  nullptr},
                 {"an entry of no_proxy with a port names no host",
                  {{"http_proxy", "http://" + deadProxy}, {"no_proxy", "answered-5.test:" + port}},
                  "answered-5.test",
                  "deadproxy.test"},
                 {"an empty variable is none: all_proxy serves",
                  {{"http_proxy", ""}, {"all_proxy", "socks5h://" + deadProxy}},
                  "far-1.test",
                  "deadproxy.test"},
                 {"ALL_PROXY, without a scheme",
                  {{"ALL_PROXY", deadProxy}},
                  "far-2.test",
                  "deadproxy.test"},
             };
             for (const Case& c : cases) {
                 SCOPED_TRACE(c.what);
                 for (const auto& [variable, value] : c.environment) {
                     ::setenv(variable, value.c_str(), 1);
                 }
                 // Those that go direct have time enough on a loaded machine, and too little to
                 // wait for the dead proxy's lookup threads, which run 10 s from the burst above.
                 const auto limit =
                     c.lookedUp == nullptr ? std::chrono::seconds(4) : std::chrono::seconds(1);
                 configure(limit, limit);
                 auto [outcomes, most] = burst("http://" + c.host + ":" + port + "/", 10);
                 for (const auto& [variable, value] : c.environment) {
                     ::unsetenv(variable);
                 }
                 if (c.lookedUp == nullptr) {
                     for (const auto& outcome : outcomes) {
                         EXPECT_EQ(outcome->response.json, (json{{"server", "answered"}}))
                             << outcome->response.failure;
                     }
                     continue;
                 }
                 EXPECT_EQ(naming(outcomes, c.lookedUp), 10u);
                 EXPECT_LE(most, kLookupsOfAName);
             }
             server.stop();
         },
         {{"answered-1.test", {"127.0.0.1"}},
          {"answered-2.test", {"127.0.0.1"}},
          {"answered-3.test", {"127.0.0.1"}},
          {"answered-4.test", {"127.0.0.1"}},
          {"answered-5.test", {"127.0.0.1"}}}},
        {"the proxy is picked for the host as libcurl reads it: hosts written with a trailing dot "
         "and IPv4 addresses written short, in decimal, in hex and in octal that no_proxy covers "
         "go direct, sent in one turn after a name that does not exist, whatever the lookup of an "
         "unused proxy's name",
         "127.0.0.1 localhost\n",
         [&](std::string& cannotRun) {
             // An address beyond loopback's, of this network alone.
             cannotRun = IsolatedNetwork::addAddress("10.1.2.3");
             if (!cannotRun.empty()) {
                 return;
             }
             configure(std::chrono::seconds(3), std::chrono::seconds(5));
             ScriptedServer named(answering(R"({"server":"named"})"));
             ScriptedServer numbered(answering(R"({"server":"numbered"})"), "10.1.2.3");
             const std::string port = ":" + std::to_string(named.port()) + "/";
             const std::string other = ":" + std::to_string(numbered.port()) + "/";
             // The proxy's name is never answered: a request tied to its lookup would wait its
             // connect time-out, or take what another request's lookup came to.
             ::setenv("http_proxy", ("http://deadproxy.test" + port).c_str(), 1);
             ::setenv("no_proxy", "nx1.test, ok1.test., dead1.test, .ok2.test, 10.1.2.0/24", 1);
             const std::vector<std::pair<std::string, const char*>> urls = {
                 {"http://nx1.test." + port, nullptr},     {"http://ok1.test." + port, "named"},
                 {"http://dead1.test." + port, nullptr},   {"http://ok2.test." + port, "named"},
                 {"http://167838211" + other, "numbered"}, {"http://0xA010203" + other, "numbered"},
                 {"http://10.1.515" + other, "numbered"},  {"http://012.1.2.3" + other, "numbered"},
             };
             std::vector<std::shared_ptr<Outcome>> sent;
             sendInOneTurn(sent, urls.size(), [&](std::size_t i) { return urls[i].first; });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return !sent.empty() && allAnswered(sent); }, std::chrono::seconds(30)));
             ::unsetenv("http_proxy");
             ::unsetenv("no_proxy");
             ASSERT_EQ(sent.size(), urls.size());
             for (std::size_t i = 0; i < urls.size(); ++i) {
                 SCOPED_TRACE(urls[i].first);
                 const HttpResponse& response = sent[i]->response;
                 if (urls[i].second != nullptr) {
                     EXPECT_EQ(response.json, (json{{"server", urls[i].second}}))
                         << response.failure;
                 } else {
                     EXPECT_FALSE(response.status.has_value());
                 }
             }
             EXPECT_NE(sent[0]->response.failure.find("the name nx1.test. cannot be looked up"),
                       std::string::npos)
                 << sent[0]->response.failure;
             // Its own lookup, given up on at the connect time-out.
             EXPECT_EQ(sent[2]->response.failure, "the request timed out");
             EXPECT_EQ(IsolatedNetwork::current()->queries("deadproxy.test"), 0u);
             named.stop();
             numbered.stop();
         },
         {{"ok1.test", {"127.0.0.1"}}, {"ok2.test", {"127.0.0.1"}}, {"nx1.test", {""}}}},
        {"200 requests over 100 names whose name server never answers, sent in one turn, ask the "
         "kernel about the lookups' threads once a turn of the loop, and once more for each lookup "
         "libcurl let go of",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             // 32 lookups run, and the other requests wait for them until their connect
             // time-outs; a timer every 10 ms keeps the loop turning meanwhile.
             configure(std::chrono::seconds(2), std::chrono::seconds(2));
             LoopTurns turns;
             auto ticks =
                 MainLoop::main().scheduleTimer(std::chrono::milliseconds(10), true, [](Timer&) {});
             std::vector<std::shared_ptr<Outcome>> sent;
             sendInOneTurn(sent, 200, [](std::size_t i) {
                 return "http://gone-" + std::to_string(i % 100) + ".test:8080/";
             });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return !sent.empty() && allAnswered(sent); }, std::chrono::seconds(30)));
             ticks->invalidate();
             turns.stop();
             for (const auto& outcome : sent) {
                 EXPECT_FALSE(outcome->response.status.has_value());
             }
             // The kernel is asked once a turn (the one it was made in counted too), and once
             // more in an update where libcurl let go of lookups: one for each of the 32 at most,
             // whatever the turns (the sends of one task each update).
             EXPECT_GT(turns.turns(), 10u);
             EXPECT_LE(turns.lookupPolls(), turns.turns() + 1 + kLookupThreadCap)
                 << "turns: " << turns.turns();
         }},
        {"the descriptors of lookups given up on are closed soon after their threads end, on a "
         "loop that idles: with no client left, and with no lookup starting (a name already "
         "looked up asked again)",
         "127.0.0.1 localhost\n127.0.0.1 named.test\n",
         [&](std::string&) {
             ScriptedServer server(answering(R"({"server":"named"})"));
             const std::string port = std::to_string(server.port());
             // A client destroyed while its lookups run, and none left in the process; the
             // lookups' threads end when the name server gives up on them, after 10 s.
             HttpSession::shared().setTransport(nullptr);
             std::size_t threadsBefore = runningThreads();
             std::size_t descriptorsBefore = openDescriptors();
             auto threadsEnded = [&] { return runningThreads() <= threadsBefore; };
             auto descriptorsBack = [&] { return openDescriptors() <= descriptorsBefore; };
             int cancelled = 0;
             {
                 HttpClientTransport client;
                 TransportRequest request;
                 request.configuration.connectTimeout = std::chrono::seconds(5);
                 request.configuration.timeout = std::chrono::seconds(5);
                 for (int i = 0; i < 4; ++i) {
                     request.url = "http://left-" + std::to_string(i) + ".test:" + port + "/";
                     client.send(request, [&cancelled](const TransportReply& reply) {
                         cancelled += reply.status ? 0 : 1;
                     });
                 }
                 MainLoop::main().runFor(std::chrono::milliseconds(300));
                 EXPECT_EQ(client.inFlightCount(), 4u);
                 EXPECT_GT(runningThreads(), threadsBefore);
             }
             EXPECT_EQ(cancelled, 4);
             EXPECT_TRUE(idleUntil(threadsEnded, std::chrono::seconds(30)))
                 << "threads before: " << threadsBefore << ", now: " << runningThreads();
             EXPECT_TRUE(idleUntil(descriptorsBack, std::chrono::seconds(5)))
                 << "descriptors before: " << descriptorsBefore << ", now: " << openDescriptors();

             // The name of the hosts file is looked up (and kept a minute), and its connection
             // kept, before the count.
             HttpSession::shared().setTransport(std::make_shared<HttpClientTransport>());
             configure(std::chrono::seconds(2), std::chrono::seconds(2));
             ASSERT_EQ(exchange(get("http://named.test:" + port + "/"))->response.status, 200);
             threadsBefore = runningThreads();
             descriptorsBefore = openDescriptors();
             // 100 requests to a name the name server never answers in one turn, each given up
             // on after 2 s, and one to the name already looked up.
             std::vector<std::shared_ptr<Outcome>> burst;
             std::shared_ptr<Outcome> named;
             const auto start = SteadyClock::now();
             MainLoop::main().post([&] {
                 for (int i = 0; i < 100; ++i) {
                     burst.push_back(send(get("http://gone.test:" + port + "/"), start));
                 }
                 named = send(get("http://named.test:" + port + "/"), start);
             });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return named && named->calls > 0 && allAnswered(burst); },
                 std::chrono::seconds(30)));
             ASSERT_TRUE(named);
             EXPECT_EQ(named->response.status, 200) << named->response.failure;
             EXPECT_GT(runningThreads(), threadsBefore);
             EXPECT_TRUE(idleUntil(threadsEnded, std::chrono::seconds(30)))
                 << "threads before: " << threadsBefore << ", now: " << runningThreads();
             EXPECT_TRUE(idleUntil(descriptorsBack, std::chrono::seconds(5)))
                 << "descriptors before: " << descriptorsBefore << ", now: " << openDescriptors();
             // A name looked up a moment ago starts no lookup.
             auto again = exchange(get("http://named.test:" + port + "/"));
             EXPECT_EQ(again->response.status, 200) << again->response.failure;
             EXPECT_TRUE(descriptorsBack())
                 << "descriptors before: " << descriptorsBefore << ", now: " << openDescriptors();
             server.stop();
         }},
        {"a lookup or a connection that finds no descriptor left says so, never that the name "
         "cannot be looked up",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             configure(std::chrono::seconds(1), std::chrono::seconds(1));
             ScriptedServer server(answering(R"({"server":"named"})"));
             const std::string port = std::to_string(server.port());
             // Room for 10 descriptors more: the lowest free numbers are taken first, and no
             // number from the limit on (those open above it stay open).
             std::set<int> open;
             std::error_code ec;
             for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end;
                  !ec && it != end; it.increment(ec)) {
                 open.insert(std::atoi(it->path().filename().c_str()));
             }
             int limit = 0;
             for (int free = 0; free < 10; ++limit) {
                 free += open.count(limit) == 0 ? 1 : 0;
             }
             rlimit before{};
             ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
             rlimit tight = before;
             tight.rlim_cur = static_cast<rlim_t>(limit);
             ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
             std::vector<std::shared_ptr<Outcome>> outcomes;
             sendInOneTurn(outcomes, 20, [&](std::size_t i) {
                 return "http://gone-" + std::to_string(i) + ".test:" + port + "/";
             });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return !outcomes.empty() && allAnswered(outcomes); },
                 std::chrono::seconds(30)));
             // A request to an address when every descriptor is taken: its connection has none.
             std::vector<int> taken;
             for (int fd; (fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) >= 0;) {
                 taken.push_back(fd);
             }
             auto direct = exchange(get(server.url("/")));
             for (int fd : taken) {
                 ::close(fd);
             }
             ::setrlimit(RLIMIT_NOFILE, &before);
             const std::string noDescriptor = std::strerror(EMFILE);
             std::size_t named = 0;
             for (const auto& outcome : outcomes) {
                 const std::string& failure = outcome->response.failure;
                 EXPECT_FALSE(outcome->response.status.has_value());
                 EXPECT_EQ(failure.find("cannot be looked up"), std::string::npos) << failure;
                 named += failure.find(noDescriptor) != std::string::npos ? 1 : 0;
             }
             EXPECT_GT(named, 0u);
             EXPECT_FALSE(direct->response.status.has_value());
             EXPECT_NE(direct->response.failure.find("no descriptor left for a connection to " +
                                                     server.url("").substr(7)),
                       std::string::npos)
                 << direct->response.failure;
             EXPECT_NE(direct->response.failure.find(noDescriptor), std::string::npos)
                 << direct->response.failure;
             server.stop();
         }},
        {"no_proxy and every loopback address go direct; a socks proxy is used; one that cannot "
         "be used is named",
         "127.0.0.1 localhost\n127.0.0.1 direct.test\n127.0.0.1 proxied.test\n",
         [&](std::string&) {
             configure(std::chrono::seconds(5), std::chrono::seconds(10));
             ScriptedServer direct(answering(R"({"via":"direct"})"));
             ScriptedServer second(answering(R"({"via":"direct"})"), "127.0.0.2");
             ScriptedServer proxy([](int fd, ScriptedServer& s) {
                 const std::string request = readRequest(fd);
                 if (!request.empty()) {
                     s.note(request.substr(0, request.find("\r\n")));
                     sendAll(fd, jsonReply(R"({"via":"proxy"})"));
                 }
             });
             ScriptedServer socks(&socksProxy);
             const std::string port = std::to_string(direct.port());
             ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(),
                      1);
             ::setenv("no_proxy", "elsewhere.test,direct.test", 1);
             std::vector<std::string> urls = {"http://direct.test:" + port + "/a",
                                              second.url("/b")};
             if (IsolatedNetwork::hasIpv6()) {
                 urls.push_back("http://[::ffff:127.0.0.1]:" + port + "/c");
             } else {
                 std::fprintf(stderr, "no IPv6 here: [::ffff:127.0.0.1] is left out\n");
             }
             for (const auto& url : urls) {
                 SCOPED_TRACE(url);
                 auto outcome = exchange(get(url));
                 EXPECT_EQ(outcome->response.json, (json{{"via", "direct"}}))
                     << outcome->response.failure;
             }
             auto proxied = exchange(get("http://proxied.test:" + port + "/d"));
             EXPECT_EQ(proxied->response.json, (json{{"via", "proxy"}}))
                 << proxied->response.failure;
             EXPECT_EQ(proxy.notes(), (std::vector<std::string>{"GET http://proxied.test:" + port +
                                                                "/d HTTP/1.1"}));

             ::unsetenv("http_proxy");
             ::unsetenv("no_proxy");
             ::setenv("all_proxy", ("socks5h://127.0.0.1:" + std::to_string(socks.port())).c_str(),
                      1);
             // The proxy looks the name up: here the client's own lookup would never end.
             auto viaSocks = exchange(get("http://far.test:" + port + "/e"));
             EXPECT_EQ(viaSocks->response.json, (json{{"via", "direct"}}))
                 << viaSocks->response.failure;
             EXPECT_EQ(socks.notes(), (std::vector<std::string>{"far.test:" + port}));

             // Proxies that cannot be used, named without their credentials.
             Console::clearCaptured();
             ::setenv("all_proxy",
                      ("quic://user:secret@127.0.0.1:" + std::to_string(socks.port())).c_str(), 1);
             auto unusable = exchange(get("http://far.test:" + port + "/f"));
             ::setenv("all_proxy", "http://user:secret@127.0.0.1:99999", 1);
             auto malformed = exchange(get("http://far.test:" + port + "/g"));
             ::unsetenv("all_proxy");
             EXPECT_EQ(unusable->calls, 1);
             EXPECT_FALSE(malformed->response.status.has_value());
             const auto lines = Console::captured();
             EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
                 return line.rfind("HTTP:", 0) == 0 && line.find("quic") != std::string::npos;
             })) << "no console line names the proxy";
             for (const auto& text : {unusable->response.failure, malformed->response.failure}) {
                 EXPECT_EQ(text.find("secret"), std::string::npos) << text;
             }
             for (const auto& line : lines) {
                 EXPECT_EQ(line.find("secret"), std::string::npos) << line;
             }
             direct.stop();
             second.stop();
             proxy.stop();
             socks.stop();
         }},
        {"a reply of endless chunk extensions is dropped with the loop free; a cut gzip stream is "
         "no reply; a reply with both lengths leaves its connection",
         std::nullopt,
         [&](std::string&) {
             configure(std::chrono::seconds(10), std::chrono::seconds(10));
             // Chunks of one byte, each announced with about 1000 bytes of extensions, without
             // end (20 s at most).
             ScriptedServer flood([](int fd, ScriptedServer& s) {
                 if (readRequest(fd).empty()) {
                     return;
                 }
                 std::string chunk = "1";
                 while (chunk.size() < 1000) {
                     chunk += ";e=x";
                 }
                 chunk += "\r\n0\r\n";
                 std::string block;
                 while (block.size() < 1024 * 1024) {
                     block += chunk;
                 }
                 const auto end = SteadyClock::now() + std::chrono::seconds(20);
                 bool open = sendAll(fd,
                                     "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n");
                 while (open && !s.stopping() && SteadyClock::now() < end) {
                     open = sendAll(fd, block);
                 }
             });
             {
                 LoopTurns turns;
                 auto flooded = exchange(get(flood.url("/flood")));
                 turns.stop();
                 // Dropped at the bound on its body, 4 MiB, read a slice of 256 KiB a turn of the
                 // loop at most (and what libcurl held when the slice ended): some 15 turns and
                 // more, where a loop that reads what came takes a few.
                 EXPECT_EQ(flooded->response.failure,
                           "the reply was dropped: its body is longer than 4194304 bytes");
                 EXPECT_GE(turns.turns(), (4u << 20) / (320u << 10));
             }
             flood.stop();

             const std::string whole = gzippedZeros(256 * 1024);
             const std::string cut = whole.substr(0, whole.size() / 2);
             ScriptedServer halved([&cut](int fd, ScriptedServer&) {
                 if (!readRequest(fd).empty()) {
                     sendAll(fd,
                             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Encoding: gzip\r\nContent-Length: " +
                                 std::to_string(cut.size()) + "\r\n\r\n" + cut);
                 }
             });
             auto truncated = exchange(get(halved.url("/cut")));
             EXPECT_FALSE(truncated->response.status.has_value());
             halved.stop();

             // The first reply gives a chunked body and a length: the next request goes on a
             // fresh connection.
             ScriptedServer both([](int fd, ScriptedServer& s) {
                 for (int n = 1; !readRequest(fd, [&s] { return s.stopping(); }).empty(); ++n) {
                     const std::string reply =
                         n == 1 && s.connections() == 1
                             ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                               "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n"
                               "2\r\n{}\r\n0\r\n\r\n"
                             : jsonReply("{}");
                     if (!sendAll(fd, reply)) {
                         return;
                     }
                 }
             });
             exchange(get(both.url("/first")));
             EXPECT_EQ(exchange(get(both.url("/second")))->response.status, 200);
             both.stop();
             EXPECT_EQ(both.connections(), 2);
         }},
    };

    runNetworkRows(rows);
}

TEST_F(HttpPeerTest, LookupsAreCountedWhateverTheirDescriptorsNumbersAndAStuckOneCountsOnce) {
    Clock::useReal();
    const std::vector<NetworkRow> rows = {
        {"in a process with more than a thousand descriptors open, every lookup is counted: "
         "requests to a name whose name server never answers hold at most two lookup threads of "
         "it, names of their own 32 in all, and the count drops as the threads end, those of a "
         "client destroyed with its lookups in flight too",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             ScriptedServer server(answering(R"({"server":"answered"})"));
             const std::string port = std::to_string(server.port());
             // The soft limit raised within the hard one, and the lowest descriptors taken, so
             // that those the client opens from here on are numbered past 1024, past what
             // select() takes (or as high as a lower hard limit allows).
             rlimit limits{};
             ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
             const rlim_t wanted =
                 limits.rlim_max == RLIM_INFINITY ? 4096 : std::min<rlim_t>(limits.rlim_max, 4096);
             if (limits.rlim_cur < wanted) {
                 limits.rlim_cur = wanted;
                 ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limits), 0);
             }
             const int lowest = static_cast<int>(std::min<rlim_t>(
                 1100, limits.rlim_cur > 400 ? limits.rlim_cur - 300 : limits.rlim_cur / 2));
             std::vector<int> low;
             const int anchor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
             ASSERT_GE(anchor, 0);
             for (int fd; (fd = ::fcntl(anchor, F_DUPFD_CLOEXEC, 0)) >= 0;) {
                 if (fd >= lowest) {
                     ::close(fd);
                     break;
                 }
                 low.push_back(fd);
             }
             const std::size_t threadsBefore = runningThreads();
             const std::size_t descriptorsBefore = openDescriptors();

             expectHeldToTwoLookups(20,
                                    [&](std::size_t) { return "http://dead.test:" + port + "/"; });
             // Given up on and running still, each counted by the copy of its descriptor, which
             // is numbered past the low ones.
             const std::vector<int> counted = LookupThreads::ofProcess().descriptors();
             EXPECT_EQ(counted.size(), kLookupsOfAName);
             for (int fd : counted) {
                 EXPECT_GE(fd, lowest);
             }

             // Names of their own, more than may run at once.
             configure(std::chrono::seconds(1), std::chrono::seconds(1));
             MostThreads threads;
             std::vector<std::shared_ptr<Outcome>> gone;
             sendInOneTurn(gone, kLookupThreadCap + 8, [](std::size_t i) {
                 return "http://gone-" + std::to_string(i) + ".test:8080/";
             });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return !gone.empty() && allAnswered(gone); }, std::chrono::seconds(30)));
             threads.stop();
             EXPECT_LE(threads.most(), threads.before() + kLookupThreadCap)
                 << "threads before: " << threads.before();
             const std::size_t bound = std::count_if(gone.begin(), gone.end(), [](const auto& o) {
                 return o->response.failure.find(kLookupsAtTheBound) != std::string::npos;
             });
             EXPECT_GT(bound, 0u);

             // A client destroyed while its lookups run.
             {
                 HttpClientTransport client;
                 TransportRequest request;
                 request.configuration.connectTimeout = std::chrono::seconds(5);
                 request.configuration.timeout = std::chrono::seconds(5);
                 for (int i = 0; i < 2; ++i) {
                     request.url = "http://left-" + std::to_string(i) + ".test:" + port + "/";
                     client.send(request, [](const TransportReply&) {});
                 }
                 MainLoop::main().runFor(std::chrono::milliseconds(300));
                 EXPECT_EQ(client.inFlightCount(), 2u);
             }

             // Each thread ends when the name server gives up on it, 10 s after it started; then
             // nothing of the lookups is held, and the dead name is looked up afresh: its request
             // times out in a lookup of its own, not waiting for one counted still.
             EXPECT_TRUE(idleUntil([&] { return runningThreads() <= threadsBefore; },
                                   std::chrono::seconds(30)))
                 << "threads before: " << threadsBefore << ", now: " << runningThreads();
             EXPECT_TRUE(idleUntil(
                 [&] {
                     return openDescriptors() <= descriptorsBefore &&
                            LookupThreads::ofProcess().descriptors().empty();
                 },
                 std::chrono::seconds(5)))
                 << "descriptors before: " << descriptorsBefore << ", now: " << openDescriptors();
             configure(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
             EXPECT_EQ(exchange(get("http://dead.test:" + port + "/"))->response.failure,
                       "the request timed out");
             configure(std::chrono::seconds(5), std::chrono::seconds(5));
             auto answered = exchange(get("http://answered.test:" + port + "/"));
             EXPECT_EQ(answered->response.json, (json{{"server", "answered"}}))
                 << answered->response.failure;
             for (int fd : low) {
                 ::close(fd);
             }
             ::close(anchor);
             server.stop();
         },
         {{"answered.test", {"127.0.0.1"}}}},
        {"lookups stuck on a name server that never answers, which hold their descriptors, count "
         "once near the descriptor limit: with 23 of them and 16 descriptors free, a name the "
         "name server answers is looked up and served",
         "127.0.0.1 localhost\n",
         [&](std::string&) {
             ScriptedServer server(answering(R"({"server":"answered"})"));
             const std::string port = std::to_string(server.port());
             const IsolatedNetwork& network = *IsolatedNetwork::current();
             const std::size_t threadsBefore = runningThreads();
             // Each request is given up on after 2 s; its lookup's thread asks the name server at
             // once, on a socket it holds until the name server is given up on, after 10 s.
             configure(std::chrono::seconds(2), std::chrono::seconds(2));
             constexpr std::size_t kStuck = 23;
             auto nameOf = [](std::size_t i) { return "stuck-" + std::to_string(i) + ".test"; };
             std::vector<std::shared_ptr<Outcome>> stuck;
             sendInOneTurn(stuck, kStuck,
                           [&](std::size_t i) { return "http://" + nameOf(i) + ":" + port + "/"; });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] {
                     bool asked = true;
                     for (std::size_t i = 0; i < kStuck; ++i) {
                         asked = asked && network.queries(nameOf(i)) > 0;
                     }
                     return asked && !stuck.empty() && allAnswered(stuck);
                 },
                 std::chrono::seconds(30)));
             // Long enough after their start not to be lookups about to open their sockets.
             MainLoop::main().runFor(LookupThreads::kSettle + std::chrono::milliseconds(100));
             EXPECT_GE(runningThreads(), threadsBefore + kStuck);
             configure(std::chrono::seconds(3), std::chrono::seconds(3));
             std::shared_ptr<Outcome> answered;
             {
                 DescriptorsTaken taken(16);
                 answered = exchange(get("http://answered.test:" + port + "/"));
             }
             EXPECT_EQ(answered->response.json, (json{{"server", "answered"}}))
                 << answered->response.failure;
             server.stop();
         },
         {{"answered.test", {"127.0.0.1"}}}},
    };
    runNetworkRows(rows);
}

TEST_F(HttpPeerTest, AtTheDescriptorLimitATlsRequestNamesTheDescriptorAndNoAuthorityIsLost) {
    Clock::useReal();
    std::string error;
    const auto identity = quorvel::emulator::makeCertificates(&error);
    ASSERT_TRUE(identity) << error;
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context, identity->serverCertFile.c_str()), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(context, identity->serverKeyFile.c_str(), SSL_FILETYPE_PEM), 1);
    // The authority in a folder under its subject's hash, as the system's folder holds it; in a
    // bundle alone; and beside them a folder without it.
    const std::string folders = quorvel::test::makeTempDirectory("quorvel-trust");
    const std::string hashed = folders + "/hashed";
    const std::string empty = folders + "/empty";
    const std::string bundle = folders + "/bundle.pem";
    const std::string none = folders + "/none.pem";
    std::filesystem::create_directories(hashed);
    std::filesystem::create_directories(empty);
    std::filesystem::copy_file(identity->caCertFile, bundle);
    {
        FILE* pem = std::fopen(identity->caCertFile.c_str(), "r");
        ASSERT_NE(pem, nullptr);
        X509* authority = PEM_read_X509(pem, nullptr, nullptr, nullptr);
        std::fclose(pem);
        ASSERT_NE(authority, nullptr);
        char name[16];
        std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(authority));
        X509_free(authority);
        std::filesystem::copy_file(identity->caCertFile, hashed + "/" + name);
    }
    {
        // Its server in this process: the client's, in a child, alone runs short.
        ScriptedServer secure([context](int fd, ScriptedServer& s) {
            TlsServerEnd end(context, fd, s);
            while (!end.readHead().empty() && end.send(jsonReply(R"({"server":"secure"})"))) {
            }
        });
        const std::string url = "https://127.0.0.1:" + std::to_string(secure.port()) + "/";
        struct Case {
            const char* trusted;
            SystemAuthorities system;
            /// SSL_CERT_FILE; none: unset.
            std::optional<std::string> file;
            /// The descriptors free for the first request: its connection's socket, if any.
            std::size_t free;
        };
        const std::vector<Case> cases = {
            {"the system's folder holds the authority", {none, hashed}, std::nullopt, 1},
            {"the system's bundle alone holds it", {bundle, empty}, std::nullopt, 1},
            {"SSL_CERT_FILE names it", {none, empty}, identity->caCertFile, 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.trusted);
            quorvel::test::runInChild([&] {
                ::unsetenv("SSL_CERT_DIR");
                if (c.file) {
                    ::setenv("SSL_CERT_FILE", c.file->c_str(), 1);
                } else {
                    ::unsetenv("SSL_CERT_FILE");
                }
                // Made first: what it holds is not what runs short.
                HttpSession::shared().setTransport(std::make_shared<HttpClientTransport>(c.system));
                configure(std::chrono::seconds(5), std::chrono::seconds(10));
                Console::clearCaptured();
                std::shared_ptr<Outcome> starved;
                {
                    DescriptorsTaken taken(c.free);
                    starved = exchange(get(url));
                }
                EXPECT_EQ(starved->response.failure,
                          std::string("the request failed: no descriptor left for the "
                                      "certificate authorities (") +
                              std::strerror(EMFILE) + ")");
                EXPECT_EQ(quorvel::test::consoleLinesContaining("was refused"), 0u);
                // With descriptors again, the same client reads what it could not.
                auto served = exchange(get(url));
                EXPECT_EQ(served->response.json, (json{{"server", "secure"}}))
                    << served->response.failure;
            });
        }
        secure.stop();
    }
    SSL_CTX_free(context);
    quorvel::emulator::removeCertificates(*identity);
    quorvel::test::removeTree(folders);
}

TEST_F(HttpPeerTest, AKeptConnectionWithAStrayReplyIsNotUsedWhileOtherExchangesRun) {
    Clock::useReal();
    // One server holds its reply; the other sends a second, stale reply after the first on the
    // same connection. A request to it while the first server still holds gets its own answer:
    // plain, and over TLS, where the stale reply comes a moment after the first (libcurl takes a
    // TLS connection with bytes waiting for a live one).
    std::string error;
    const auto identity = quorvel::emulator::makeCertificates(&error);
    ASSERT_TRUE(identity) << error;
    quorvel::test::trustCertificateFile(identity->caCertFile);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(context, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(context, identity->serverCertFile.c_str()), 1);
    ASSERT_EQ(
        SSL_CTX_use_PrivateKey_file(context, identity->serverKeyFile.c_str(), SSL_FILETYPE_PEM), 1);
    for (const bool overTls : {false, true}) {
        SCOPED_TRACE(overTls ? "over TLS" : "plain");
        ScriptedServer holding([](int fd, ScriptedServer& s) {
            if (!readRequest(fd, [&s] { return s.stopping(); }).empty()) {
                s.pause(std::chrono::seconds(5));
                sendAll(fd, jsonReply(R"({"server":"holding"})"));
            }
        });
        std::atomic<bool> strayWritten{false};
        ScriptedServer::Script plain = [&strayWritten](int fd, ScriptedServer& s) {
            for (bool first = true;; first = false) {
                const std::string request = readRequest(fd, [&s] { return s.stopping(); });
                if (request.empty()) {
                    return;
                }
                const std::string path = request.substr(4, request.find(' ', 4) - 4);
                std::string reply = jsonReply(json{{"path", path}}.dump());
                if (first) {
                    reply += jsonReply(R"({"path":"stale"})");
                }
                if (!sendAll(fd, reply)) {
                    return;
                }
                strayWritten = strayWritten || first;
            }
        };
        ScriptedServer::Script tls = [&strayWritten, context](int fd, ScriptedServer& s) {
            TlsServerEnd end(context, fd, s);
            for (bool first = true;; first = false) {
                const std::string request = end.readHead();
                if (request.empty()) {
                    return;
                }
                const std::string path = request.substr(4, request.find(' ', 4) - 4);
                if (!end.send(jsonReply(json{{"path", path}}.dump()))) {
                    return;
                }
                if (first) {
                    s.pause(std::chrono::milliseconds(100));
                    if (!end.send(jsonReply(R"({"path":"stale"})"))) {
                        return;
                    }
                    strayWritten = true;
                }
            }
        };
        ScriptedServer stray(overTls ? tls : plain);
        const std::string base =
            overTls ? "https://127.0.0.1:" + std::to_string(stray.port()) : stray.url("");
        const auto start = SteadyClock::now();
        auto held = send(get(holding.url("/held")), start);
        auto first = exchange(get(base + "/1"));
        EXPECT_EQ(first->response.json, (json{{"path", "/1"}})) << first->response.failure;
        // (The server's thread writes it; the loop has nothing to wake it for.)
        const auto until = SteadyClock::now() + std::chrono::seconds(10);
        while (!strayWritten && SteadyClock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(strayWritten.load());
        // (On its way over loopback.)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto second = exchange(get(base + "/2"));
        EXPECT_EQ(held->calls, 0) << "the first server still holds its reply";
        EXPECT_EQ(second->response.json, (json{{"path", "/2"}})) << second->response.failure;
        EXPECT_TRUE(
            MainLoop::main().runUntil([&] { return held->calls > 0; }, std::chrono::seconds(10)));
        EXPECT_EQ(held->response.json, (json{{"server", "holding"}}));
        // The servers stop before the context they use is freed.
    }
    SSL_CTX_free(context);
    quorvel::emulator::removeCertificates(*identity);
}

TEST_F(HttpPeerTest, WithTheRealClockExchangesThatOverlapAreEachAnsweredWhole) {
    // Exchanges that begin while others are still reading their replies or their TLS handshakes:
    // each is answered whole, and each reaches its server once.
    Clock::useReal();
    HttpConfiguration config;
    config.connectTimeout = std::chrono::seconds(30);
    config.timeout = std::chrono::seconds(60);
    HttpSession::shared().setConfiguration(config);
    // How many of `outcomes` were answered with status 200 and the body `expected(i)` gives.
    auto whole = [](const std::vector<std::shared_ptr<Outcome>>& outcomes,
                    const std::function<std::string(std::size_t)>& expected) {
        std::size_t count = 0;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const HttpResponse& r = outcomes[i]->response;
            if (outcomes[i]->calls == 1 && r.status == 200 && r.body == expected(i)) {
                ++count;
            } else {
                ADD_FAILURE() << "exchange " << i << ": " << outcomes[i]->calls << " answers, "
                              << (r.status ? std::to_string(*r.status) : "no status") << ", "
                              << r.body.size() << " bytes " << r.failure;
            }
        }
        return count;
    };

    struct Row {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Row> rows = {
        {"a 2 MB reply in slow pieces while a timer starts requests to its server and to another "
         "mid-body",
         [&] {
             constexpr int kPieces = 4;
             constexpr std::size_t kPiece = 512u * 1024u;
             const std::string big = "\"" + std::string(kPieces * kPiece - 2, 'x') + "\"";
             std::atomic<int> piecesSent{0};
             std::atomic<int> sideRequests{0};
             // Each piece after the first waits until the requests started after the last one
             // reached this server (10 s at most), then a little more.
             ScriptedServer sender([&](int fd, ScriptedServer& s) {
                 for (;;) {
                     const std::string request = readRequest(fd, [&s] { return s.stopping(); });
                     if (request.empty()) {
                         return;
                     }
                     if (request.rfind("GET /large ", 0) != 0) {
                         ++sideRequests;
                         if (!sendAll(fd, jsonReply(R"({"server":"large"})"))) {
                             return;
                         }
                         continue;
                     }
                     std::string head =
                         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         "Content-Length: " +
                         std::to_string(big.size()) + "\r\n\r\n";
                     for (int k = 0; k < kPieces; ++k) {
                         const auto until = SteadyClock::now() + std::chrono::seconds(10);
                         while (k > 0 && sideRequests < k && !s.stopping() &&
                                SteadyClock::now() < until) {
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         }
                         s.pause(std::chrono::milliseconds(30));
                         const std::string bytes =
                             head + big.substr(static_cast<std::size_t>(k) * kPiece, kPiece);
                         head.clear();
                         if (!sendAll(fd, bytes)) {
                             return;
                         }
                         ++piecesSent;
                     }
                 }
             });
             ScriptedServer other([](int fd, ScriptedServer& s) {
                 while (!readRequest(fd, [&s] { return s.stopping(); }).empty() &&
                        sendAll(fd, jsonReply(R"({"server":"other"})"))) {
                 }
             });
             const auto start = SteadyClock::now();
             auto large = send(get(sender.url("/large")), start);
             std::vector<std::shared_ptr<Outcome>> toLarge;
             std::vector<std::shared_ptr<Outcome>> toOther;
             // Each time a piece went out, while the reply is still coming, two more requests.
             int seen = 0;
             auto timer =
                 MainLoop::main().scheduleTimer(std::chrono::milliseconds(2), true, [&](Timer&) {
                     if (large->calls == 0 && piecesSent > seen && piecesSent < kPieces) {
                         seen = piecesSent;
                         toLarge.push_back(send(get(sender.url("/side")), start));
                         toOther.push_back(send(get(other.url("/side")), start));
                     }
                 });
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return large->calls > 0 && allAnswered(toLarge) && allAnswered(toOther); },
                 std::chrono::seconds(120)));
             timer->invalidate();
             EXPECT_EQ(large->calls, 1);
             EXPECT_EQ(large->response.status, 200) << large->response.failure;
             EXPECT_TRUE(large->response.body == big)
                 << large->response.body.size() << " bytes of " << big.size();
             EXPECT_FALSE(toLarge.empty());
             EXPECT_EQ(whole(toLarge, [](std::size_t) { return R"({"server":"large"})"; }),
                       toLarge.size());
             EXPECT_EQ(whole(toOther, [](std::size_t) { return R"({"server":"other"})"; }),
                       toOther.size());
         }},
        {"50 POSTs over TLS from app tasks 2 ms apart, each holding the loop 5 ms",
         [&] {
             quorvel::emulator::BackendEmulator emulator;
             emulator.addRoute("POST", "/items/([0-9]+)", quorvel::emulator::Auth::None,
                               [](const quorvel::emulator::ReceivedRequest& r) {
                                   return quorvel::emulator::Reply::json(
                                       200, json{{"item", std::stoi(r.captures.at(0))}});
                               });
             std::string error;
             ASSERT_TRUE(emulator.start(0, &error)) << error;
             quorvel::test::trustCertificateFile(emulator.caFile());
             constexpr int kPosts = 50;
             const auto start = SteadyClock::now();
             std::vector<std::shared_ptr<Outcome>> posts(kPosts);
             for (int i = 0; i < kPosts; ++i) {
                 MainLoop::main().postAfter(std::chrono::milliseconds(2 * i), [&, i] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(5));
                     HttpRequest post;
                     post.method = HttpMethod::Post;
                     post.url = emulator.baseUrl() + "/items/" + std::to_string(i);
                     post.parameters = json{{"item", i}};
                     posts[static_cast<std::size_t>(i)] = send(post, start);
                 });
             }
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return posts.back() != nullptr && allAnswered(posts); },
                 std::chrono::seconds(120)));
             MainLoop::main().runUntilIdle();
             if (posts.back() == nullptr) {
                 return;
             }
             EXPECT_EQ(whole(posts,
                             [](std::size_t i) {
                                 return json{{"item", static_cast<int>(i)}}.dump();
                             }),
                       posts.size());
             std::map<std::string, int> seen;
             for (const auto& received : emulator.requestsTo("POST", "/items/.*")) {
                 ++seen[received.path];
             }
             EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPosts));
             for (const auto& [path, times] : seen) {
                 EXPECT_EQ(times, 1) << path;
             }
             emulator.stop();
         }},
        {"GETs 7 ms apart to a server that paces each 60 KB reply over 150 ms",
         [&] {
             const std::string piece(10u * 1024u, 'y');
             ScriptedServer paced([&piece](int fd, ScriptedServer& s) {
                 while (!readRequest(fd, [&s] { return s.stopping(); }).empty()) {
                     std::string bytes =
                         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                         "Content-Length: " +
                         std::to_string(6 * piece.size()) + "\r\n\r\n";
                     for (int k = 0; k < 6; ++k) {
                         if (k > 0) {
                             s.pause(std::chrono::milliseconds(30));
                         }
                         if (!sendAll(fd, bytes + piece)) {
                             return;
                         }
                         bytes.clear();
                     }
                 }
             });
             constexpr int kGets = 60;
             const auto start = SteadyClock::now();
             std::vector<std::shared_ptr<Outcome>> gets(kGets);
             for (int i = 0; i < kGets; ++i) {
                 MainLoop::main().postAfter(std::chrono::milliseconds(7 * i), [&, i] {
                     gets[static_cast<std::size_t>(i)] =
                         send(get(paced.url("/paced/" + std::to_string(i))), start);
                 });
             }
             EXPECT_TRUE(MainLoop::main().runUntil(
                 [&] { return gets.back() != nullptr && allAnswered(gets); },
                 std::chrono::seconds(120)));
             if (gets.back() == nullptr) {
                 return;
             }
             const std::string expected = [&piece] {
                 std::string body;
                 for (int k = 0; k < 6; ++k) {
                     body += piece;
                 }
                 return body;
             }();
             EXPECT_EQ(whole(gets, [&expected](std::size_t) { return expected; }), gets.size());
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.run();
        MainLoop::main().runUntilIdle();
    }
}

/// How deep a chain of requests sent from answers a client answers while it is destroyed, and how
/// many it answers at most for each exchange that was in flight (HttpClientTransport.h).
constexpr std::size_t kDepthWhileDestroyed = 16;
constexpr std::size_t kSendsForEachExchangeWhileDestroyed = 32;

/// What the completions of a client saw, in order: "NAME PATH: ERROR", with " (inside the send)"
/// when an answer came inside the send that asked for it.
struct Answers {
    std::vector<std::string> given;
    /// How many times in a row a completion sends again, from the answer to "/held" and then from
    /// the answers to its own sends; with `everyTime`, after every answer, without end.
    int retries = 1;
    bool everyTime = false;
    /// How many requests a completion sends each time it sends again.
    int fanOut = 1;
    /// Held by every completion: once it holds the only reference, every completion was released.
    std::shared_ptr<int> heldByCompletions = std::make_shared<int>();
};

/// A host's object that holds an HTTP client as a member and sends through it; a completion sends
/// again through the owner, as a retry on failure does. It reaches the owner through `this`, or,
/// where `reach` is given, through the pointer it names, which the test clears once the owner is
/// freed. A completion that freed its owner (from `alsoOnAnswer`) touches it no more.
class ClientOwner {
public:
    ClientOwner(std::string name, std::string base, Answers& answers, ClientOwner** reach = nullptr)
        : name_(std::move(name)), base_(std::move(base)), answers_(answers), reach_(reach) {}

    /// `retry`: how many times the request was sent before.
    void send(const std::string& path, int retry = 0) {
        TransportRequest request;
        request.url = base_ + path;
        ++sending_;
        client_.send(request, [this, name = name_, path, retry, &answers = answers_, reach = reach_,
                               held = answers_.heldByCompletions,
                               alive = std::weak_ptr<int>(alive_)](TransportReply reply) {
            ClientOwner* owner = reach != nullptr ? *reach : this;
            const bool inside = owner != nullptr && owner->sending_ > 0;
            answers.given.push_back(name + " " + path + ": " + reply.error +
                                    (inside ? " (inside the send)" : ""));
            if (owner != nullptr && owner->alsoOnAnswer) {
                // (A copy: it may free the owner, and the owner's copy with it.)
                const std::function<void()> also = owner->alsoOnAnswer;
                also();
                if (alive.expired()) {
                    return;
                }
            }
            if (owner != nullptr && (answers.everyTime || retry < answers.retries)) {
                for (int k = 0; k < answers.fanOut; ++k) {
                    owner->send("/again", retry + 1);
                }
            }
        });
        --sending_;
    }

    /// Run by each completion after it noted its answer.
    std::function<void()> alsoOnAnswer;

private:
    std::string name_;
    std::string base_;
    Answers& answers_;
    ClientOwner** reach_;
    int sending_ = 0;
    /// Expires once the owner is freed, after its client.
    std::shared_ptr<int> alive_ = std::make_shared<int>();
    // Last: it is destroyed first, and its completions reach the rest of the owner meanwhile.
    HttpClientTransport client_;
};

TEST_F(HttpPeerTest, RequestsSentWhileTheClientIsDestroyedAreAnsweredCancelledBeforeItIsGone) {
    Clock::useReal();
    // The server answers "/now" at once, "/later" once the test lets the replies go (and counts
    // the replies written), and holds every other request it reads.
    std::atomic<bool> letGo{false};
    std::atomic<int> letGoWritten{0};
    ScriptedServer holding([&letGo, &letGoWritten](int fd, ScriptedServer& s) {
        for (;;) {
            const std::string request = readRequest(fd, [&s] { return s.stopping(); });
            if (request.empty()) {
                return;
            }
            s.note("read");
            const bool later = request.rfind("GET /later ", 0) == 0;
            if (request.rfind("GET /now ", 0) != 0 && !later) {
                s.pause(std::chrono::seconds(30));
                continue;
            }
            while (later && !letGo && !s.stopping()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sendAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
            if (later) {
                ++letGoWritten;
            }
        }
    });
    const std::string base = holding.url("");
    // Sends "/held" (or `path`) through each owner (one named n times sends n) and waits until
    // the server holds them all.
    auto hold = [&holding](const std::vector<ClientOwner*>& owners,
                           const std::string& path = "/held") {
        const std::size_t readBefore = holding.notes().size();
        for (ClientOwner* owner : owners) {
            owner->send(path);
        }
        // (A timer's turns look at the condition: the held exchanges wake the loop for nothing.)
        auto tick =
            MainLoop::main().scheduleTimer(std::chrono::milliseconds(10), true, [](Timer&) {});
        const bool held = MainLoop::main().runUntil(
            [&] { return holding.notes().size() >= readBefore + owners.size(); },
            std::chrono::seconds(30));
        tick->invalidate();
        return held;
    };
    const std::string cancelled = ": the transfer was cancelled";
    // Lets the server write its replies to "/later" and waits until it wrote `count` of them,
    // without a turn of the loop: the next turn finds them all.
    auto letGoOfLater = [&letGo, &letGoWritten](int count) {
        letGoWritten = 0;
        letGo = true;
        for (int i = 0; i < 10000 && letGoWritten < count; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return letGoWritten == count;
    };
    // Runs the loop until `answers` holds `count` answers.
    auto answered = [](const Answers& answers, std::size_t count) {
        auto tick =
            MainLoop::main().scheduleTimer(std::chrono::milliseconds(10), true, [](Timer&) {});
        const bool given = MainLoop::main().runUntil([&] { return answers.given.size() >= count; },
                                                     std::chrono::seconds(30));
        tick->invalidate();
        return given;
    };
    struct Row {
        const char* name;
        /// The requests the row's clients send that the server reads: those held, and those it
        /// answers.
        std::size_t held;
        std::function<void()> run;
    };
    const Row rows[] = {
        {"a completion that sends again once, reaching the owner through the test", 1,
         [&] {
             Answers answers;
             ClientOwner* reach = nullptr;
             auto owner = std::make_unique<ClientOwner>("A", base, answers, &reach);
             reach = owner.get();
             ASSERT_TRUE(hold({owner.get()}));
             EXPECT_TRUE(answers.given.empty());
             owner.reset();
             reach = nullptr;
             const std::vector<std::string> both{"A /held" + cancelled, "A /again" + cancelled};
             EXPECT_EQ(answers.given, both);
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, both);
         }},
        {"a completion that sends again once through its owner, freed with the client", 1,
         [&] {
             Answers answers;
             auto owner = std::make_unique<ClientOwner>("A", base, answers);
             ASSERT_TRUE(hold({owner.get()}));
             owner.reset();
             const std::vector<std::string> both{"A /held" + cancelled, "A /again" + cancelled};
             EXPECT_EQ(answers.given, both);
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, both);
         }},
        {"a completion that destroys another client, whose completion sends again through its "
         "owner",
         2,
         [&] {
             Answers answers;
             auto first = std::make_unique<ClientOwner>("A", base, answers);
             auto second = std::make_unique<ClientOwner>("B", base, answers);
             first->alsoOnAnswer = [&second] { second.reset(); };
             ASSERT_TRUE(hold({first.get(), second.get()}));
             first.reset();
             const std::vector<std::string> all{"A /held" + cancelled, "B /held" + cancelled,
                                                "B /again" + cancelled, "A /again" + cancelled};
             EXPECT_EQ(answers.given, all);
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, all);
         }},
        {"501 exchanges of an owner freed with the client, whose completion sends again 3 "
         "times in a row",
         501,
         [&] {
             Answers answers;
             answers.retries = 3;
             auto owner = std::make_unique<ClientOwner>("A", base, answers);
             ASSERT_TRUE(hold(std::vector<ClientOwner*>(501, owner.get())));
             Console::clearCaptured();
             owner.reset();
             // Every chain answered whole before the destructor returned, in the order sent.
             std::vector<std::string> expected(501, "A /held" + cancelled);
             expected.resize(501 * 4, "A /again" + cancelled);
             EXPECT_EQ(answers.given.size(), expected.size());
             EXPECT_TRUE(answers.given == expected);
             EXPECT_EQ(answers.heldByCompletions.use_count(), 1);
             EXPECT_EQ(quorvel::test::consoleLinesContaining("while the HTTP client was destroyed"),
                       0u);
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given.size(), expected.size()) << "an answer after the destructor";
         }},
        {"a completion that sends again after every answer while the client exists", 1,
         [&] {
             Answers answers;
             answers.everyTime = true;
             ClientOwner* reach = nullptr;
             auto owner = std::make_unique<ClientOwner>("A", base, answers, &reach);
             reach = owner.get();
             ASSERT_TRUE(hold({owner.get()}));
             Console::clearCaptured();
             owner.reset();
             reach = nullptr;
             // The destructor returned: the exchange in flight and a chain as deep as may be were
             // answered there, in order; the one sent from the last answer never is, and its
             // completion was released.
             std::vector<std::string> expected{"A /held" + cancelled};
             expected.resize(1 + kDepthWhileDestroyed, "A /again" + cancelled);
             EXPECT_EQ(answers.given, expected);
             EXPECT_EQ(answers.heldByCompletions.use_count(), 1);
             const std::string line =
                 "HTTP: " + std::to_string(kDepthWhileDestroyed + 1) +
                 " requests were sent while the HTTP client was destroyed: " +
                 std::to_string(kDepthWhileDestroyed) +
                 " answered as cancelled, 1 never answered (1 sent more than " +
                 std::to_string(kDepthWhileDestroyed) +
                 " answers deep), their completions released without a call";
             EXPECT_EQ(quorvel::test::consoleLinesEqualTo(line), 1u) << line;
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, expected) << "an answer after the destructor";
             EXPECT_EQ(quorvel::test::consoleLinesContaining("while the HTTP client was destroyed"),
                       1u);
         }},
        {"completions that send two requests again after every answer, of 2 exchanges", 2,
         [&] {
             Answers answers;
             answers.everyTime = true;
             answers.fanOut = 2;
             ClientOwner* reach = nullptr;
             auto owner = std::make_unique<ClientOwner>("A", base, answers, &reach);
             reach = owner.get();
             ASSERT_TRUE(hold({owner.get(), owner.get()}));
             Console::clearCaptured();
             owner.reset();
             reach = nullptr;
             // 4, 8, 16 and 32 requests 1 to 4 deep and 4 of the 64 sent 5 deep are answered;
             // the other 60 and the 8 sent from those 4 answers never are.
             const std::size_t most = 2 * kSendsForEachExchangeWhileDestroyed;
             std::vector<std::string> expected(2, "A /held" + cancelled);
             expected.resize(2 + most, "A /again" + cancelled);
             EXPECT_EQ(answers.given, expected);
             EXPECT_EQ(answers.heldByCompletions.use_count(), 1);
             const std::string line =
                 "HTTP: 132 requests were sent while the HTTP client was destroyed: " +
                 std::to_string(most) +
                 " answered as cancelled, 68 never answered (68 past the most answered, " +
                 std::to_string(kSendsForEachExchangeWhileDestroyed) +
                 " for each exchange that was in flight), their completions released without a "
                 "call";
             EXPECT_EQ(quorvel::test::consoleLinesEqualTo(line), 1u) << line;
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, expected) << "an answer after the destructor";
         }},
        // Freed from inside a completion that the client, or another, calls as it answers: the
        // exchanges still in flight are answered as cancelled inside that call, in the order
        // sent, then what their completions sent, within the same bounds; the exchange being
        // answered is not answered again, and nothing of the client is touched after.
        {"a completion that frees its owner with the client, 2 exchanges of the client in flight "
         "whose completions send again after every answer",
         3,
         [&] {
             Answers answers;
             answers.everyTime = true;
             auto owner = std::make_unique<ClientOwner>("A", base, answers);
             ASSERT_TRUE(hold({owner.get(), owner.get()}));
             owner->alsoOnAnswer = [&owner] { owner.reset(); };
             Console::clearCaptured();
             owner->send("/now");
             ASSERT_TRUE(answered(answers, 1));
             EXPECT_EQ(owner, nullptr);
             std::vector<std::string> expected{"A /now: ", "A /held" + cancelled,
                                               "A /held" + cancelled};
             expected.resize(3 + 2 * kDepthWhileDestroyed, "A /again" + cancelled);
             EXPECT_EQ(answers.given, expected);
             EXPECT_EQ(answers.heldByCompletions.use_count(), 1);
             const std::string line =
                 "HTTP: " + std::to_string(2 * kDepthWhileDestroyed + 2) +
                 " requests were sent while the HTTP client was destroyed: " +
                 std::to_string(2 * kDepthWhileDestroyed) +
                 " answered as cancelled, 2 never answered (2 sent more than " +
                 std::to_string(kDepthWhileDestroyed) +
                 " answers deep), their completions released without a call";
             EXPECT_EQ(quorvel::test::consoleLinesEqualTo(line), 1u) << line;
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, expected) << "an answer after the destructor";
         }},
        {"a completion that frees its owner with the client, whose other reply came in the same "
         "turn",
         2,
         [&] {
             Answers answers;
             answers.retries = 0;
             auto owner = std::make_unique<ClientOwner>("A", base, answers);
             owner->alsoOnAnswer = [&owner] { owner.reset(); };
             ASSERT_TRUE(hold({owner.get(), owner.get()}, "/later"));
             ASSERT_TRUE(letGoOfLater(2));
             ASSERT_TRUE(answered(answers, 2));
             // The client is gone before it handed the second reply over: it is cancelled too.
             const std::vector<std::string> expected{"A /later: ", "A /later" + cancelled};
             EXPECT_EQ(answers.given, expected);
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, expected);
         }},
        {"a completion of one client that frees another whose reply came in the same turn, and "
         "makes a client that sends",
         3,
         [&] {
             Answers answers;
             answers.retries = 0;
             auto first = std::make_unique<ClientOwner>("A", base, answers);
             auto second = std::make_unique<ClientOwner>("B", base, answers);
             std::unique_ptr<ClientOwner> third;
             // (The new client may take the freed one's memory and descriptors.)
             first->alsoOnAnswer = [&] {
                 second.reset();
                 third = std::make_unique<ClientOwner>("C", base, answers);
                 third->send("/now");
             };
             ASSERT_TRUE(hold({first.get(), second.get()}, "/later"));
             // Both replies are written before the loop turns again: the turn that answers the
             // first client finds the second's reply too.
             ASSERT_TRUE(letGoOfLater(2));
             ASSERT_TRUE(answered(answers, 3));
             const std::vector<std::string> expected{"A /later: ", "B /later" + cancelled,
                                                     "C /now: "};
             EXPECT_EQ(answers.given, expected);
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, expected);
         }},
        {"a completion of one client that frees another, whose destructor's answer frees the "
         "first",
         3,
         [&] {
             Answers answers;
             auto first = std::make_unique<ClientOwner>("A", base, answers);
             auto second = std::make_unique<ClientOwner>("B", base, answers);
             ASSERT_TRUE(hold({first.get(), second.get()}));
             first->alsoOnAnswer = [&second] { second.reset(); };
             second->alsoOnAnswer = [&first] { first.reset(); };
             first->send("/now");
             ASSERT_TRUE(answered(answers, 5));
             // The second's exchange in flight; inside its answer, the first's, and what that
             // answer sent; then what the second's answer sent.
             const std::vector<std::string> expected{"A /now: ", "B /held" + cancelled,
                                                     "A /held" + cancelled, "A /again" + cancelled,
                                                     "B /again" + cancelled};
             EXPECT_EQ(answers.given, expected);
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, expected);
         }},
        {"a task that a completion's run of the loop runs frees the owner with the client", 2,
         [&] {
             Answers answers;
             auto owner = std::make_unique<ClientOwner>("A", base, answers);
             ASSERT_TRUE(hold({owner.get()}));
             bool ranTheLoop = false;
             owner->alsoOnAnswer = [&] {
                 if (!std::exchange(ranTheLoop, true)) {
                     MainLoop::main().post([&owner] { owner.reset(); });
                     MainLoop::main().runUntilIdle();
                 }
             };
             owner->send("/now");
             ASSERT_TRUE(answered(answers, 3));
             EXPECT_EQ(owner, nullptr);
             const std::vector<std::string> expected{"A /now: ", "A /held" + cancelled,
                                                     "A /again" + cancelled};
             EXPECT_EQ(answers.given, expected);
             MainLoop::main().runUntilIdle();
             EXPECT_EQ(answers.given, expected);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t readBefore = holding.notes().size();
        row.run();
        letGo = false;
        // Nothing sent while a client was destroyed left.
        EXPECT_EQ(holding.notes().size(), readBefore + row.held) << "a request sent again left";
    }
    holding.stop();
}

TEST_F(HttpPeerTest, WithTheRealClockALargeReplyArrivesWholeAFewHundredKilobytesATurn) {
    Clock::useReal();
    // About 3.8 MiB of JSON, sent at once, plain and chunked: the client reads it a slice a turn
    // of the loop, and the slices make the whole reply.
    std::string body = "[";
    while (body.size() < 3800u * 1024u) {
        body += "123456789,";
    }
    body += "0]";
    auto chunked = [](const std::string& text) {
        std::string out;
        for (std::size_t at = 0; at < text.size(); at += 100000) {
            const std::string part = text.substr(at, 100000);
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", part.size());
            out += size + part + "\r\n";
        }
        return out + "0\r\n\r\n";
    };
    const std::vector<std::pair<const char*, std::string>> replies = {
        {"with its length", jsonReply(body)},
        {"chunked",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
             chunked(body)},
    };
    for (const auto& item : replies) {
        SCOPED_TRACE(item.first);
        const std::string& reply = item.second;
        ScriptedServer server([&reply](int fd, ScriptedServer&) {
            if (!readRequest(fd).empty()) {
                sendAll(fd, reply);
            }
        });
        HttpResponse response = call(get(server.url("/large")));
        ASSERT_EQ(response.status, 200) << response.failure;
        ASSERT_TRUE(response.json.has_value());
        EXPECT_EQ(response.json->size(), (body.size() - 2) / 10 + 1);
    }
}

}  // namespace
