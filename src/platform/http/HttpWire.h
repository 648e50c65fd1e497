#pragma once
// A reply as the HTTP client reads it, within bounds. libcurl moves the exchange: it writes the
// request, reads the reply's heads and finds where its body ends. What it reads comes here as it
// arrives: each line of each head (interim 1xx heads included), then the body's bytes as they
// came over the connection, neither the chunked transfer coding nor the content coding undone.
// This reader undoes both, so that it sees every byte the peer sent and holds the reply to three
// bounds, so that no peer (the backend, a redirect's target, the host's own endpoint, a proxy) can
// make the client keep more than a few megabytes:
// - its head (status line and header fields, interim 1xx heads and chunked trailers included) at
//   most kMaxReplyHeadBytes;
// - at most kMaxReplyHeaderFields header fields;
// - its body at most kMaxReplyBodyBytes, both as it arrives (its chunked framing included) and
//   once its content coding (gzip, deflate) is undone. The largest reply the backend contract has
//   is a page of 100 positions of the history, some 60 KB; the bound leaves far more than that.
// A reply beyond a bound fails as soon as the bound is passed, and the client reads no more of it.
// A compressed body whose stream does not end is no reply.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/HttpTypes.h"

namespace quorvel::platform {

inline constexpr std::size_t kMaxReplyHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxReplyHeaderFields = 100;
inline constexpr std::size_t kMaxReplyBodyBytes = 4 * 1024 * 1024;

/// Reads one reply from what libcurl hands over.
class ReplyReader {
public:
    /// `noBody`: the reply has no body whatever its head says (the answer to HEAD).
    explicit ReplyReader(bool noBody = false);
    ~ReplyReader();
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    /// Takes one line of a head, its line end included (a blank line ends the head). False once
    /// the reply failed.
    bool headLine(const char* data, std::size_t size);
    /// Takes the next bytes of the body as they came over the connection. False once the reply
    /// failed.
    bool bodyBytes(const char* data, std::size_t size);
    /// The connection says the reply ended: false, with the failure set, when it is incomplete
    /// after all (no final head, a chunked body without its last chunk, a compressed stream that
    /// does not end).
    bool finish();
    /// Fails the reply because a bound was passed before its bytes came here (`why` names it).
    void failBound(std::string why);

    bool failed() const { return failed_; }
    /// Why the reply failed; empty unless it did.
    const std::string& failure() const { return failure_; }
    /// Whether the failure is a bound that was passed (rather than bytes that are no reply).
    bool boundPassed() const { return boundPassed_; }
    /// Whether any line of a head arrived.
    bool started() const { return started_; }
    /// Whether the final head (not an interim one) was read whole.
    bool headDone() const { return headDone_; }

    /// The reply, once its head was read.
    int status() const { return status_; }
    /// "HTTP/1.1 200 OK".
    const std::string& statusLine() const { return statusLine_; }
    /// The header fields; a repeated field's values are joined with ", ".
    const HttpHeaders& headers() const { return headers_; }
    /// The body, its transfer and content codings undone.
    std::string& body() { return body_; }
    /// False when the reply leaves its connection out of step for another request: its body was
    /// framed both by Transfer-Encoding and by Content-Length, or bytes followed its chunked body.
    bool reusable() const { return reusable_; }

private:
    enum class Stage { Head, Length, Raw, ChunkSize, ChunkData, ChunkEnd, Trailers, End };
    struct Decoder;

    bool fail(std::string why, bool bound = false);
    bool headEnd();
    bool trailerLine(const std::string& line);
    bool takeBody(const char* data, std::size_t size);
    /// The body's framing ended: a compressed stream must have ended too.
    bool bodyEnd();
    /// The next line of the chunked framing from `line_` and the bytes at `data`; false while it
    /// is incomplete. `used` grows by the bytes taken.
    bool nextLine(const char* data, std::size_t size, std::size_t& used, std::string& line);

    bool noBody_;
    Stage stage_ = Stage::Head;
    bool failed_ = false;
    std::string failure_;
    bool boundPassed_ = false;
    bool started_ = false;
    bool headDone_ = false;
    std::string line_;
    std::size_t headBytes_ = 0;
    std::size_t fields_ = 0;
    bool statusSeen_ = false;
    int status_ = 0;
    std::string statusLine_;
    HttpHeaders headers_;
    std::string lastField_;
    std::string body_;
    std::size_t rawBytes_ = 0;
    std::size_t remaining_ = 0;
    bool reusable_ = true;
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace quorvel::platform
