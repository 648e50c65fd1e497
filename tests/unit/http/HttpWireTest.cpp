// The bytes of a request as the client writes them, and replies read as their bytes arrive, within
// the bounds of the head, its fields and the body.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/HttpWire.h"

using namespace quorvel::platform;

namespace {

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

/// Feeds `bytes` in pieces of `piece` bytes (all at once for 0), then the close when `close`.
ReplyReader::State readAll(ReplyReader& reader, const std::string& bytes, std::size_t piece,
                           bool close) {
    std::size_t step = piece == 0 ? bytes.size() : piece;
    for (std::size_t at = 0; at < bytes.size() && reader.state() != ReplyReader::State::Failed;
         at += step) {
        reader.feed(bytes.data() + at, std::min(step, bytes.size() - at));
    }
    if (close) {
        reader.closed();
    }
    return reader.state();
}

TEST(HttpWireTest, ARequestCarriesItsFieldsTheHostAndItsLengthAndNothingElse) {
    HttpHeaders fields{{"Accept-Language", "de;q=1.0"},
                       {"Authorization", "Bearer t"},
                       {"Content-Length", "999"},
                       {"Transfer-Encoding", "chunked"}};
    EXPECT_EQ(requestBytes("POST", "/v2/modules", "api.test", fields, R"({"a":1})"),
              "POST /v2/modules HTTP/1.1\r\nHost: api.test\r\nAccept-Language: de;q=1.0\r\n"
              "Authorization: Bearer t\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    // Without a body: a GET says no length, a POST says 0; a Host field given is sent as given.
    EXPECT_EQ(requestBytes("GET", "/x?y=1", "api.test:8443", {}, ""),
              "GET /x?y=1 HTTP/1.1\r\nHost: api.test:8443\r\n\r\n");
    EXPECT_EQ(requestBytes("POST", "/", "h", {{"host", "other"}}, ""),
              "POST / HTTP/1.1\r\nhost: other\r\nContent-Length: 0\r\n\r\n");
}

TEST(HttpWireTest, RepliesAreReadWhateverPiecesTheyArriveIn) {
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
        {"to the close", ok + "\r\n\r\nuntil the end", ok, "until the end", false, false, true},
        {"an interim reply first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n",
         "HTTP/1.1 204 No Content", "", true, false, false, {{"X-A", "1"}}},
        {"the answer to HEAD has no body", ok + "\r\nContent-Length: 50\r\n\r\n",
         ok, "", true, true},
        {"repeated and folded fields",
         ok + "\r\nVia: a\r\nVia: b\r\nX-Long: one\r\n two\r\nbad line\r\nContent-Length: 0\r\n\r\n",
         ok, "", true, false, false, {{"via", "a, b"}, {"x-long", "one two"}}},
        {"asked to close", ok + "\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
         ok, "x", false},
        {"an HTTP/1.0 reply keeps the connection only when it says so",
         "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.0 200 OK", "x", false},
        {"gzip", coded("gzip", gzipped), ok, json, true},
        {"deflate as zlib", coded("deflate", zlibbed), ok, json, true},
        {"deflate bare", coded("deflate", bare), ok, json, true},
        {"a coding not asked for is passed on", coded("br", "xyz"), ok, "xyz", true},
        {"bytes after the reply", ok + "\r\nContent-Length: 1\r\n\r\nxHTTP/1.1", ok, "x", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            ReplyReader reader(c.headRequest);
            ASSERT_EQ(readAll(reader, c.bytes, piece, c.closeAfter), ReplyReader::State::Done)
                << reader.failure();
            EXPECT_EQ(reader.status(), std::stoi(c.statusLine.substr(9, 3)));
            EXPECT_EQ(reader.statusLine(), c.statusLine);
            EXPECT_EQ(reader.body(), c.body);
            EXPECT_EQ(reader.reusable(), c.reusable);
            for (const auto& [name, value] : c.fields) {
                ASSERT_TRUE(reader.headers().count(name)) << name;
                EXPECT_EQ(reader.headers().at(name), value);
            }
        }
    }
}

TEST(HttpWireTest, WhatIsNoReplyOrPassesABoundFailsAndSaysWhy) {
    const std::string fields101 = [] {
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (std::size_t i = 0; i <= kMaxReplyHeaderFields; ++i) {
            head += "X-F" + std::to_string(i) + ": v\r\n";
        }
        return head;
    }();
    const std::string bomb = compressed(std::string(kMaxReplyBodyBytes + 1, '0'), true);
    struct Case {
        const char* name;
        std::string bytes;
        bool closeAfter;
        bool bound;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"not HTTP", "SSH-2.0-server\r\n\r\n", false, false, "not an HTTP/1.x reply"},
        {"closed before any reply", "", true, false, "closed without a reply"},
        {"closed within the body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true, false,
         "closed before the reply was complete"},
        {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n", false,
         false, "Content-Length"},
        {"a chunk size that is no number",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, false, "chunked"},
        {"broken gzip",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n"
         "not gzipped!",
         false, false, "could not be decoded"},
        {"too many fields", fields101, false, true, "more than 100 header fields"},
        {"too many trailer fields",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
             fields101.substr(fields101.find("\r\n") + 2),
         false, true, "more than 100 header fields"},
        {"a head that never ends",
         "HTTP/1.1 200 OK\r\nX-A: " + std::string(kMaxReplyHeadBytes, 'a'), false, true,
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
        ReplyReader reader;
        ASSERT_EQ(readAll(reader, c.bytes, 4096, c.closeAfter), ReplyReader::State::Failed);
        EXPECT_NE(reader.failure().find(c.says), std::string::npos) << reader.failure();
        EXPECT_EQ(reader.boundPassed(), c.bound);
        EXPECT_TRUE(reader.body().empty());
        EXPECT_FALSE(reader.reusable());
    }
    // The bomb is small on the wire: the bound is passed long before its end.
    EXPECT_LT(bomb.size(), 8u * 1024u);
}

}  // namespace
