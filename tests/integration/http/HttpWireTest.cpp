// The bytes of a request as the client writes them, and replies as a peer on 127.0.0.1 sends them,
// in pieces of any size: read within the bounds of the head, its fields and the body, and whether
// the connection then carries the next request. Also which servers a proxy of the environment
// serves: never one on loopback, however its address is spelt, and a proxy of a scheme the client
// cannot use is named.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/HttpClientTransport.h"
#include "platform/http/HttpWire.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "support/ConsoleLines.h"
#include "support/LoopbackPeer.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::LoopbackListener;
using quorvel::test::PlatformTest;
using quorvel::test::readRequest;
using quorvel::test::sendAll;

namespace wire_test {

/// `text` compressed as gzip (`gzip`) or as a zlib stream.
std::string compressed(const std::string& text, bool gzip) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

/// A peer on a loopback address (127.0.0.1 unless another is given, "::1" too). The first
/// request it reads gets `reply`, written in pieces of `piece` bytes (all at once for 0), after
/// which it closes the connection when `close`; every later request, on any connection, gets an
/// empty 200. It notes each request and counts the connections.
class Peer {
public:
    Peer(std::string reply, std::size_t piece, bool close, const std::string& host = "127.0.0.1")
        : reply_(std::move(reply)),
          piece_(piece),
          close_(close),
          listener_(host, [this](int fd) { serve(fd); }) {}
    ~Peer() { listener_.stop(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /// Whether it listens (an address of this machine that can be bound).
    bool listening() const { return listener_.listening(); }
    int port() const { return listener_.port(); }
    int connections() const { return listener_.connections(); }
    /// How many times the whole scripted reply went out.
    int written() const { return written_.load(); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve(int fd) {
        const auto stopping = [this] { return listener_.stopping(); };
        for (;;) {
            const std::string request = readRequest(fd, stopping);
            if (request.empty()) {
                return;
            }
            bool first = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                first = requests_.empty();
                requests_.push_back(request);
            }
            if (!first) {
                if (!sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) {
                    return;
                }
                continue;
            }
            const std::size_t step = piece_ == 0 ? reply_.size() : piece_;
            for (std::size_t at = 0; at < reply_.size() && !stopping(); at += step) {
                if (!sendAll(fd, std::string_view(reply_).substr(at, step))) {
                    return;
                }
            }
            ++written_;
            if (close_) {
                return;
            }
        }
    }

    std::string reply_;
    std::size_t piece_;
    bool close_;
    std::atomic<int> written_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    // Last: its connections use all of the above, and it stops first.
    LoopbackListener listener_;
};

class HttpWireTest : public PlatformTest {
protected:
    static TransportRequest request(HttpMethod method, const std::string& url,
                                    HttpHeaders headers = {}, std::string body = {}) {
        TransportRequest r;
        r.method = method;
        r.url = url;
        r.headers = std::move(headers);
        r.body = std::move(body);
        r.configuration.connectTimeout = std::chrono::seconds(10);
        r.configuration.timeout = std::chrono::seconds(20);
        return r;
    }

    /// Sends `r` over `transport` and turns the loop until it is answered.
    static TransportReply exchange(HttpClientTransport& transport, TransportRequest r) {
        std::optional<TransportReply> reply;
        transport.send(std::move(r), [&reply](TransportReply got) { reply = std::move(got); });
        EXPECT_TRUE(
            MainLoop::main().runUntil([&] { return reply.has_value(); }, std::chrono::hours(1)));
        return reply.value_or(TransportReply{});
    }

    /// What came of a reply: the exchange that read it, and the peer's connections once a second
    /// request followed it (one when the connection carried that request too).
    struct Read {
        TransportReply reply;
        int connections = 0;
    };
    static Read readThrough(const std::string& bytes, std::size_t piece, bool close,
                            bool headRequest) {
        Peer peer(bytes, piece, close);
        EXPECT_TRUE(peer.listening());
        const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/";
        HttpClientTransport transport;
        Read read;
        read.reply =
            exchange(transport, request(headRequest ? HttpMethod::Head : HttpMethod::Get, url));
        // Whatever the peer sends after the reply is on its way before the next request, as it is
        // when a server sends it together with the reply: the client may end the reply as soon as
        // its framing ends, before the last small pieces arrived.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (peer.written() < 1 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(exchange(transport, request(HttpMethod::Get, url)).status, 200);
        read.connections = peer.connections();
        return read;
    }
};

TEST_F(HttpWireTest, ARequestCarriesItsFieldsTheHostAndItsLengthAndNothingElse) {
    Peer peer("HTTP/1.1 204 No Content\r\n\r\n", 0, false);
    ASSERT_TRUE(peer.listening());
    const std::string server = "127.0.0.1:" + std::to_string(peer.port());
    HttpClientTransport transport;
    HttpHeaders fields{{"Accept-Language", "de;q=1.0"},
                       {"Authorization", "Bearer t"},
                       {"Content-Length", "999"},
                       {"Transfer-Encoding", "chunked"}};
    exchange(transport,
             request(HttpMethod::Post, "http://" + server + "/v2/modules", fields, R"({"a":1})"));
    // Without a body: a GET says no length, a POST says 0; a Host field given names the host.
    exchange(transport, request(HttpMethod::Get, "http://" + server + "/x?y=1"));
    exchange(transport, request(HttpMethod::Post, "http://" + server + "/", {{"host", "other"}}));
    // The path as given, bytes outside ASCII percent-encoded in the path and in the query alike,
    // and a field with an empty value sent empty.
    exchange(transport,
             request(HttpMethod::Delete, "http://" + server + "/a/../b/\xc3\xa4?q=\xc3\xbc",
                     {{"X-Empty", ""}}));
    const std::vector<std::string> expected = {
        "POST /v2/modules HTTP/1.1\r\nHost: " + server +
            "\r\nAccept-Language: de;q=1.0\r\nAuthorization: Bearer t\r\nContent-Length: "
            "7\r\n\r\n{\"a\":1}",
        "GET /x?y=1 HTTP/1.1\r\nHost: " + server + "\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: other\r\nContent-Length: 0\r\n\r\n",
        "DELETE /a/../b/%C3%A4?q=%C3%BC HTTP/1.1\r\nHost: " + server + "\r\nX-Empty:\r\n\r\n",
    };
    EXPECT_EQ(peer.requests(), expected);
}

TEST_F(HttpWireTest, RepliesAreReadWhateverPiecesTheyArriveIn) {
    const std::string json = R"({"items":[1,2,3],"ok":true})";
    const std::string gzipped = compressed(json, true);
    const std::string zlibbed = compressed(json, false);
    const std::string bare = zlibbed.substr(2, zlibbed.size() - 6);  // the bare deflate stream
    auto coded = [](const std::string& coding, const std::string& body) {
        return "HTTP/1.1 200 OK\r\nContent-Encoding: " + coding +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    auto chunk = [](const std::string& part) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx", part.size());
        return std::string(size) + "\r\n" + part + "\r\n";
    };
    const std::string ok = "HTTP/1.1 200 OK";
    struct Case {
        const char* name;
        std::string bytes;
        std::string statusLine;
        std::string body;
        // Whether the connection carries the next request.
        bool reusable;
        // The answer to HEAD; the peer closes after the bytes.
        bool headRequest = false;
        bool closeAfter = false;
        std::vector<std::pair<std::string, std::string>> fields = {};
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"length", ok + "\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}",
         ok, "{}", true, false, false, {{"content-type", "application/json"}}},
        {"bare line feeds and no reason", "HTTP/1.1 201\nContent-Length: 3\n\nabc",
         "HTTP/1.1 201", "abc", true},
        {"chunked with an extension and trailers",
         ok + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("{\"a\"") + "2;x=y\r\n:1\r\n" +
             chunk("}") + "0\r\nExpires: never\r\n\r\n",
         ok, "{\"a\":1}", true},
        {"chunked and gzipped",
         ok + "\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunk(gzipped.substr(0, 10)) + chunk(gzipped.substr(10)) + "0\r\n\r\n",
         ok, json, true},
        {"to the close", ok + "\r\n\r\nuntil the end", ok, "until the end", false, false, true},
        {"an interim reply first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 204 No Content", "", true, false, false, {{"X-A", "1"}}},
        {"the answer to HEAD has no body", ok + "\r\nContent-Length: 50\r\n\r\n",
         ok, "", true, true},
        {"repeated and folded fields",
         ok + "\r\nVia: a\r\nVia: b\r\nX-Long: one\r\n two\r\nContent-Length: 0\r\n\r\n",
         ok, "", true, false, false, {{"via", "a, b"}, {"x-long", "one two"}}},
        {"asked to close", ok + "\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
         ok, "x", false},
        {"an HTTP/1.0 reply keeps the connection only when it says so",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.0 200 OK", "x", false},
        {"framed by Transfer-Encoding and Content-Length",
         ok + "\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n" + chunk("xy") +
             "0\r\n\r\n",
         ok, "xy", false},
        {"gzip", coded("gzip", gzipped), ok, json, true},
        {"deflate as zlib", coded("deflate", zlibbed), ok, json, true},
        {"deflate bare", coded("deflate", bare), ok, json, true},
        {"a coding not asked for is passed on", coded("br", "xyz"), ok, "xyz", true},
        {"bytes after the reply", ok + "\r\nContent-Length: 1\r\n\r\nxHTTP/1.1", ok, "x", false},
        {"bytes after a chunked reply",
         ok + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("x") + "0\r\n\r\nHTTP/1.1", ok,
         "x", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            Read read = readThrough(c.bytes, piece, c.closeAfter, c.headRequest);
            const TransportReply& reply = read.reply;
            ASSERT_TRUE(reply.status.has_value()) << reply.error;
            EXPECT_EQ(*reply.status, std::stoi(c.statusLine.substr(9, 3)));
            EXPECT_EQ(reply.statusLine, c.statusLine);
            EXPECT_EQ(reply.body, c.body);
            EXPECT_EQ(read.connections, c.reusable ? 1 : 2);
            for (const auto& [name, value] : c.fields) {
                ASSERT_TRUE(reply.headers.count(name)) << name;
                EXPECT_EQ(reply.headers.at(name), value);
            }
        }
    }
}

TEST_F(HttpWireTest, WhatIsNoReplyOrPassesABoundFailsAndSaysWhy) {
    const std::string fields101 = [] {
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (std::size_t i = 0; i <= kMaxReplyHeaderFields; ++i) {
            head += "X-F" + std::to_string(i) + ": v\r\n";
        }
        return head;
    }();
    const std::string bomb = compressed(std::string(kMaxReplyBodyBytes + 1, '0'), true);
    const std::string cut = [] {
        std::string whole = compressed(R"({"items":[1,2,3],"ok":true})", true);
        return whole.substr(0, whole.size() / 2);
    }();
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;
        bool bound;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"not HTTP", "SSH-2.0-server\r\n\r\n", false, false, "not an HTTP/1.x reply"},
        {"a head line that is no field", "HTTP/1.1 200 OK\r\nbad line\r\n\r\n", false, false,
         "not an HTTP/1.x reply"},
        {"closed before any reply", "", true, false, "closed without a reply"},
        {"closed within the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, false,
         "closed before the reply was complete"},
        {"closed within a chunked body",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", true, false,
         "closed before the reply was complete"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", false,
         false, "Content-Length"},
        {"a chunk size that is no number",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, "chunked"},
        {"broken gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n"
         "not gzipped!",
         false, false, "could not be decoded"},
        {"a gzip stream cut in half inside complete framing",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(cut.size()) + "\r\n\r\n" + cut,
         false, false, "its compressed body ends before its stream does"},
        {"too many fields", fields101, false, true, "more than 100 header fields"},
        {"too many trailer fields",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
             fields101.substr(fields101.find("\r\n") + 2),
         false, true, "more than 100 header fields"},
        // A head line comes in whole; one that never ends is refused once libcurl holds 100 KiB
        // of it.
        {"a head that never ends",
         "HTTP/1.1 200 OK\r\nX-A: " + std::string(4 * kMaxReplyHeadBytes, 'a'), false, true,
         "head is longer than 65536 bytes"},
        {"a head longer than the bound",
         "HTTP/1.1 200 OK\r\nX-A: " + std::string(kMaxReplyHeadBytes, 'a') + "\r\n", false, true,
         "head is longer than 65536 bytes"},
        {"interim replies without end",
         [] {
             std::string many;
             while (many.size() <= kMaxReplyHeadBytes) {
                 many += "HTTP/1.1 100 Continue\r\n\r\n";
             }
             return many;
         }(),
         false, true, "head is longer than 65536 bytes"},
        {"a length beyond the bound",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxReplyBodyBytes + 1) +
             "\r\n\r\n",
         false, true, "body is longer than 4194304 bytes"},
        {"a chunk beyond the bound",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n", false, true,
         "body is longer than 4194304 bytes"},
        {"chunk extensions beyond the bound",
         [] {
             std::string flood = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
             const std::string one = "1;" + std::string(1000, 'e') + "\r\nx\r\n";
             while (flood.size() <= kMaxReplyBodyBytes + 2 * one.size()) {
                 flood += one;
             }
             return flood;
         }(),
         false, true, "body is longer than 4194304 bytes"},
        {"a body to the close beyond the bound",
         "HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxReplyBodyBytes + 1, 'x'), false, true,
         "body is longer than 4194304 bytes"},
        {"a small gzip body that inflates past the bound",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
             std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
         false, true, "body is longer than 4194304 bytes once decoded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Console::clearCaptured();
        Read read = readThrough(c.bytes, 4096, c.closeAfter, false);
        const TransportReply& reply = read.reply;
        EXPECT_FALSE(reply.status.has_value());
        EXPECT_NE(reply.error.find(c.says), std::string::npos) << reply.error;
        EXPECT_EQ(reply.error.rfind("the reply was dropped: ", 0) == 0, c.bound) << reply.error;
        EXPECT_EQ(quorvel::test::consoleLinesStartingWith("HTTP: a reply from 127.0.0.1:"),
                  c.bound ? 1u : 0u);
        EXPECT_TRUE(reply.body.empty());
        EXPECT_EQ(read.connections, 2) << "the connection is not used again";
    }
    // The bomb is small on the wire: the bound is passed long before its end.
    EXPECT_LT(bomb.size(), 8u * 1024u);
}

TEST_F(HttpWireTest, AFoldedLineThatContinuesNoFieldIsNoReplyWhateverCameBefore) {
    // Each exchange after one whose reply had fields, on the same client.
    HttpClientTransport transport;
    for (HttpMethod method : {HttpMethod::Get, HttpMethod::Head, HttpMethod::Get}) {
        Peer fields("HTTP/1.1 200 OK\r\nX-Some-Field: some value\r\nContent-Length: 0\r\n\r\n", 0,
                    true);
        Peer folded("HTTP/1.1 204 No Content\r\n continues: nothing\r\n\r\n", 0, true);
        ASSERT_TRUE(fields.listening() && folded.listening());
        TransportReply before = exchange(
            transport,
            request(HttpMethod::Get, "http://127.0.0.1:" + std::to_string(fields.port()) + "/"));
        EXPECT_EQ(before.status, 200) << before.error;
        TransportReply reply = exchange(
            transport, request(method, "http://127.0.0.1:" + std::to_string(folded.port()) + "/"));
        EXPECT_FALSE(reply.status.has_value());
        EXPECT_NE(reply.error.find("it is not an HTTP/1.x reply"), std::string::npos)
            << reply.error;
    }
}

TEST_F(HttpWireTest, NoProxyServesLoopbackHoweverItIsSpeltAndAnUnusableOneIsNamed) {
    Peer proxy("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n\"proxied\"", 0, false);
    ASSERT_TRUE(proxy.listening());
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
    ::setenv("http_proxy", proxyUrl.c_str(), 1);
    ::setenv("all_proxy", proxyUrl.c_str(), 1);
    struct Case {
        const char* listen;
        const char* host;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "localhost"},
        {"127.0.0.1", "127.1"},     {"127.0.0.1", "2130706433"},
        {"127.0.0.2", "127.0.0.2"}, {"127.0.0.1", "[::ffff:127.0.0.1]"},
        {"::1", "[::1]"},
    };
    HttpClientTransport transport;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Peer server("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n\"direct\"", 0, false, c.listen);
        if (!server.listening() && std::string(c.listen) == "::1") {
            continue;  // a machine without IPv6
        }
        ASSERT_TRUE(server.listening());
        TransportReply reply =
            exchange(transport, request(HttpMethod::Get, "http://" + std::string(c.host) + ":" +
                                                             std::to_string(server.port()) + "/"));
        EXPECT_EQ(reply.body, "\"direct\"") << reply.error;
        EXPECT_EQ(server.requests().size(), 1u);
    }
    EXPECT_TRUE(proxy.requests().empty());

    // A proxy of a scheme the client cannot use: the request fails, and the console names the
    // proxy (without its credentials) once.
    ::setenv("http_proxy", "socks6://user:secret@127.0.0.1:1", 1);
    for (int i = 0; i < 2; ++i) {
        TransportReply reply =
            exchange(transport, request(HttpMethod::Get, "http://backend.quorvel.invalid/"));
        EXPECT_FALSE(reply.status.has_value());
        EXPECT_NE(reply.error.find("the proxy socks6://127.0.0.1:1 is not supported"),
                  std::string::npos)
            << reply.error;
    }
    ::unsetenv("http_proxy");
    ::unsetenv("all_proxy");
    EXPECT_EQ(quorvel::test::consoleLinesStartingWith(
                  "HTTP: the proxy socks6://127.0.0.1:1 cannot be used: its scheme is not one of"),
              1u);
    EXPECT_EQ(quorvel::test::consoleLinesContaining("secret"), 0u);
}

}  // namespace wire_test
