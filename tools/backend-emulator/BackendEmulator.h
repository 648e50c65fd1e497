#pragma once
// A local stand-in for the backend: an HTTPS server on 127.0.0.1 with a certificate authority and
// server certificate it makes at start. It speaks the authorisation server's token endpoint and
// whatever routes are registered on it, records every request it receives, and injects faults on
// request. It runs on threads of its own (it plays a separate machine); its methods may be called
// from any thread.
//
//   BackendEmulator emulator;
//   emulator.addMobileKey("mk-123");
//   emulator.start();                       // a free port
//   setenv("SSL_CERT_FILE", emulator.caFile().c_str(), 1);  // the client trusts its authority
//   ... "https://127.0.0.1:<port>/oauth2/token" ...
//   emulator.injectFault("POST", "/oauth2/token", Fault::status(401), 2);
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::emulator {

/// Orders header names without regard to ASCII letter case.
struct NameLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

struct UploadedFile {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

/// Who a bearer token was issued to.
enum class TokenKind { MobileKey, Client };

/// One request as the emulator received it.
struct ReceivedRequest {
    std::uint64_t sequence = 0;
    std::string method;
    /// The path, percent-decoded.
    std::string path;
    /// The query as sent (still encoded), without the "?".
    std::string query;
    /// Query parameters and form fields, decoded.
    std::multimap<std::string, std::string> params;
    std::multimap<std::string, std::string, NameLess> headers;
    /// The body as sent (empty for a multipart body, whose parts are in `files`).
    std::string body;
    std::vector<UploadedFile> files;
    /// The groups captured by the route's path pattern.
    std::vector<std::string> captures;
    /// For a call with a valid bearer token: the mobile key or client id it was issued to.
    std::optional<std::string> principal;
    std::optional<TokenKind> tokenKind;
    /// The injected fault this request got ("status", "noReply", "delay", "answerLate",
    /// "malformedJson", "html"), or empty.
    std::string fault;
    /// The status a "status" fault answered with.
    int faultStatus = 0;
    /// The status the emulator answered with; 0 while it has not answered, or when it never does
    /// (a "noReply" fault).
    int answeredStatus = 0;
    /// Whether the emulator is done with the request: answered, or closed without an answer.
    bool handled = false;
    /// The client's port of the connection the request came on.
    int clientPort = 0;

    /// The first value of a header field, or nothing.
    std::optional<std::string> header(const std::string& name) const;
    /// The first value of a query parameter or form field, or nothing.
    std::optional<std::string> param(const std::string& name) const;
    /// The body parsed as JSON, or a discarded value when it does not parse.
    nlohmann::json json() const;
};

/// What a route answers. A 204, 205 or 304 goes out without a body, as HTTP requires.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::multimap<std::string, std::string> headers;

    static Reply json(int status, const nlohmann::json& body);
    static Reply text(int status, std::string body, std::string contentType = "text/plain");
    static Reply empty(int status);
    /// A JSON error object: {"error": `code`, "error_description": `description`}.
    static Reply error(int status, const std::string& code, const std::string& description);
};

/// `bytes` random bytes from the system's generator, as lower-case hexadecimal text.
std::string randomHex(std::size_t bytes);

/// Which calls a route accepts.
enum class Auth {
    None,            // no token needed (a host's own endpoint)
    AnyToken,        // a bearer token the emulator issued, of either kind
    MobileKeyToken,  // a token issued for a mobile key (calls before registration)
    ClientToken,     // a token issued for client credentials (calls of a registered device)
};

using RouteHandler = std::function<Reply(const ReceivedRequest&)>;

/// A fault that replaces (or, for a delay, precedes) the normal answer.
struct Fault {
    enum class Kind { Status, NoReply, Delay, MalformedJson, Html, AnswerLate };
    Kind kind = Kind::Status;
    int status = 500;
    std::string body;
    std::chrono::milliseconds delay{0};

    /// Answer `status` with `body` (a JSON error object when empty).
    static Fault withStatus(int status, std::string body = "");
    /// Close the connection without any reply.
    static Fault noReply();
    /// Wait `d`, then answer normally.
    static Fault delayed(std::chrono::milliseconds d);
    /// Handle the request normally at once (the route records it), then wait `d` before the
    /// answer goes out: the server has done its part while the client still waits.
    static Fault answerLate(std::chrono::milliseconds d);
    /// Answer `status` with a cut-off JSON body ("Content-Type: application/json").
    static Fault malformedJson(int status = 200);
    /// Answer `status` with an HTML page ("Content-Type: text/html").
    static Fault html(int status = 502);
};

struct IssuedToken {
    std::string accessToken;
    TokenKind kind = TokenKind::MobileKey;
    std::string principal;
    bool revoked = false;
};

class BackendEmulator {
public:
    /// The token endpoint's path.
    static inline const std::string kTokenPath = "/oauth2/token";

    BackendEmulator();
    ~BackendEmulator();

    /// Makes the certificates and starts listening on 127.0.0.1:`port` (0: a free port). Answers
    /// false, with `error` set, when it cannot: a port another program listens on is not shared.
    bool start(int port = 0, std::string* error = nullptr);
    /// Before `start`: keep a connection open for the client's next requests (HTTP/1.1 persistent
    /// connections), as a backend does. Off by default: each connection then carries one request,
    /// so that a client never sends a request again on a fresh connection after the emulator
    /// closed the one it came on, and every injected fault reaches exactly the call it was meant
    /// for. For runs that inject no faults.
    void setPersistentConnections(bool on);
    /// How long a persistent connection stays open unused. Longer than a client keeps one for
    /// reuse, so that the emulator never closes a connection while a client may be writing a
    /// request on it (a request a client must not send again: it is lost). Stopping the emulator
    /// waits for its clients to let go of their connections, or for this to pass.
    static constexpr int kPersistentIdleSeconds = 60;
    void stop();
    bool isRunning() const;
    int port() const;
    /// "https://127.0.0.1:<port>": the base of every service the emulator plays.
    std::string baseUrl() const;
    /// The PEM file of the emulator's certificate authority, for clients to trust.
    std::string caFile() const;

    // --- Token endpoint --------------------------------------------------------------------
    /// Credentials the token endpoint accepts: a mobile key (sent as "Basic <key>"), or a client
    /// id and secret (sent as "Basic " + Base64 of "id:secret").
    void addMobileKey(const std::string& mobileKey);
    void addClient(const std::string& clientId, const std::string& clientSecret);
    void removeClient(const std::string& clientId);
    /// "expires_in" of the tokens issued (default 3600 seconds).
    void setTokenLifetime(std::int64_t seconds);
    /// The next `times` tokens carry this "expires_in" (any JSON value; null leaves the field
    /// out).
    void nextTokenExpiresIn(nlohmann::json expiresIn, int times = 1);
    /// Every token issued so far, oldest first.
    std::vector<IssuedToken> issuedTokens() const;
    /// Makes every issued token invalid: later calls with them get 401.
    void revokeTokens();

    // --- Routes ----------------------------------------------------------------------------
    /// Answers `method` requests whose whole path matches the regular expression `pathPattern`
    /// ("*" for any method). A later route wins over an earlier one. Calls that fail `auth` get
    /// 401 without reaching the handler. The handler runs on a server thread.
    void addRoute(const std::string& method, const std::string& pathPattern, Auth auth,
                  RouteHandler handler);

    // --- Faults ----------------------------------------------------------------------------
    /// The next `times` requests of `method` ("*" for any) whose path matches `pathPattern` get
    /// `fault`. Faults are used in the order they were injected.
    void injectFault(const std::string& method, const std::string& pathPattern, Fault fault,
                     int times = 1);
    /// The next `times` connections fail their TLS handshake (a handshake-failure alert), before
    /// any request is read; such attempts are not recorded as requests.
    void injectTlsFailure(int times = 1);
    /// TLS failures injected and not yet served.
    int pendingTlsFailures() const;
    void clearFaults();
    /// Every request is handled at once (its route records it) and answered late, by a delay drawn
    /// evenly from [`least`, `most`] with a generator seeded with `seed`, as a busy backend does. A
    /// request whose injected fault waits on its own keeps that wait alone. Zero delays: answer at
    /// once (the default).
    void setAnswerDelays(std::chrono::milliseconds least, std::chrono::milliseconds most,
                         std::uint32_t seed = 1);

    // --- Records ---------------------------------------------------------------------------
    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requestsTo(const std::string& method,
                                            const std::string& pathPattern) const;
    std::size_t requestCount() const;
    void clearRequests();
    /// The requests the emulator is done with, recorded since the last call (all of them at the
    /// first), in order; they are no longer kept, so that a long run can read its records as it
    /// goes in bounded memory. A request still being answered stays for a later call.
    std::vector<ReceivedRequest> takeRequests();
    /// The sequence number of the last request received (0 before any).
    std::uint64_t lastSequence() const;
    /// Waits, at most `timeout`, until no connection is being handled: every connection the
    /// emulator accepted is closed (by the client, at its end of a kept connection or when its
    /// process died, or by the emulator after its answer), and no request is still being read or
    /// answered. Answers whether it got there. Once a client's process has ended, this lets
    /// `lastSequence` count every request that process sent.
    bool waitUntilIdle(std::chrono::milliseconds timeout) const;
    /// Every request received, as a JSON array of {"sequence", "method", "path", "query",
    /// "headers", "body", "files"}.
    nlohmann::json dump() const;
    bool writeDump(const std::string& path) const;

    BackendEmulator(const BackendEmulator&) = delete;
    BackendEmulator& operator=(const BackendEmulator&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::emulator
