#pragma once
// HTTP/1.1 as it travels: the bytes of a request, and a reply read as its bytes arrive, within
// bounds. No sockets here: the transport hands the reader what it receives.
//
// A reply is held to three bounds, so that no peer (the backend, a redirect's target, the host's
// own endpoint, a proxy) can make the client keep more than a few megabytes:
// - its head (status line and header fields, interim 1xx heads and chunked trailers included) at
//   most kMaxReplyHeadBytes;
// - at most kMaxReplyHeaderFields header fields;
// - its body at most kMaxReplyBodyBytes, both as it arrives and once its content coding (gzip,
//   deflate) is undone. The largest reply the backend contract has is a page of 100 positions of
//   the history, some 60 KB; the bound leaves far more than that.
// A reply beyond a bound is dropped as soon as the bound is passed, without reading the rest.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/HttpTypes.h"

namespace quorvel::platform {

inline constexpr std::size_t kMaxReplyHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxReplyHeaderFields = 100;
inline constexpr std::size_t kMaxReplyBodyBytes = 4 * 1024 * 1024;

/// The bytes of one request: the request line, "Host" (unless `headers` holds one), `headers`,
/// "Content-Length" when there is a body or the method carries one (POST, PUT, PATCH), the blank
/// line and the body. A "Content-Length" or "Transfer-Encoding" in `headers` is not written: the
/// length is always the body's own.
std::string requestBytes(const std::string& method, const std::string& target,
                         const std::string& host, const HttpHeaders& headers,
                         const std::string& body);

/// Reads one reply from the bytes of a connection, as they arrive.
class ReplyReader {
public:
    enum class State {
        /// More bytes are needed.
        Reading,
        /// The reply is complete.
        Done,
        /// The bytes are no reply, or a bound was passed; `failure()` says why.
        Failed,
    };

    /// `noBody`: the reply has no body whatever its head says (the answer to HEAD, or to a
    /// CONNECT that opens a tunnel).
    explicit ReplyReader(bool noBody = false);
    ~ReplyReader();
    ReplyReader(const ReplyReader&) = delete;
    ReplyReader& operator=(const ReplyReader&) = delete;

    /// Takes the next bytes of the connection.
    State feed(const char* data, std::size_t size);
    /// The peer closed the connection: a body that runs to the close ends here; anything else
    /// incomplete fails.
    State closed();

    State state() const { return state_; }
    /// Why the reply failed; empty unless it did.
    const std::string& failure() const { return failure_; }
    /// Whether the failure is a bound that was passed (rather than bytes that are no reply).
    bool boundPassed() const { return boundPassed_; }
    /// Whether any byte of a reply arrived.
    bool started() const { return started_; }

    /// The reply, once done.
    int status() const { return status_; }
    /// "HTTP/1.1 200 OK".
    const std::string& statusLine() const { return statusLine_; }
    /// The header fields; a repeated field's values are joined with ", ".
    const HttpHeaders& headers() const { return headers_; }
    /// The body, its content coding undone.
    std::string& body() { return body_; }
    /// Whether the connection can carry another request: the reply was framed by its length (or
    /// had no body), nothing followed it, and neither side asked to close.
    bool reusable() const { return reusable_; }

private:
    enum class Stage { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailers, ToClose, End };
    struct Decoder;

    State fail(std::string why, bool bound = false);
    bool headLine(std::string line);
    bool headEnd();
    bool trailerLine(const std::string& line);
    bool takeBody(const char* data, std::size_t size);
    State finish();
    /// The next line of the head or the trailers, from `line_` and the bytes at `data`; false
    /// while it is incomplete. `used` grows by the bytes taken.
    bool nextLine(const char* data, std::size_t size, std::size_t& used, std::string& line);

    bool noBody_;
    State state_ = State::Reading;
    Stage stage_ = Stage::Head;
    std::string failure_;
    bool boundPassed_ = false;
    bool started_ = false;
    std::string line_;
    std::size_t headBytes_ = 0;
    std::size_t fields_ = 0;
    bool statusSeen_ = false;
    int status_ = 0;
    bool http10_ = false;
    std::string statusLine_;
    HttpHeaders headers_;
    std::string lastField_;
    std::string body_;
    std::size_t rawBytes_ = 0;
    std::size_t remaining_ = 0;
    bool reusable_ = false;
    bool closeAsked_ = false;
    std::unique_ptr<Decoder> decoder_;
};

}  // namespace quorvel::platform
