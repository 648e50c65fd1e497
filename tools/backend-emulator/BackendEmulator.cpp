#include "backend-emulator/BackendEmulator.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "backend-emulator/Certificates.h"

namespace quorvel::emulator {

namespace {

// The options of the listening socket: the port can be taken again at once while connections of
// an earlier server on it wait in TIME_WAIT, but never shared with a server listening there (the
// HTTP library's default, SO_REUSEPORT, lets two servers listen on one port and splits the
// connections between them).
void listeningSocketOptions(int fd) {
    // Only SO_REUSEADDR is set and SO_REUSEPORT is not, so a bind to a port another server already
    // listens on fails instead of sharing it.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// Why the server could not listen on 127.0.0.1:`port`, found by binding a socket of the same
// options there.
std::string whyNotListening(int port) {
    const std::string where = "127.0.0.1:" + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "cannot listen on " + where + ": " + std::strerror(errno);
    }
    listeningSocketOptions(fd);
    // Same family, loopback address and options as the server, so a bind refused here is refused
    // for the reason the server's was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // errno is read at once, because close below may overwrite it.
    const int error = errno;
    ::close(fd);
    // The probe bound, so the port is free now and there is no error code to give. With port 0
    // this is the usual outcome, since any free port binds.
    if (bound == 0) {
        return "cannot listen on " + where;
    }
    if (error == EADDRINUSE) {
        return "port " + std::to_string(port) + " on 127.0.0.1 is in use by another program";
    }
    return "cannot listen on " + where + ": " + std::strerror(error);
}

// Only padded input whose length is a multiple of four is accepted, so empty text is refused.
std::optional<std::string> decodeBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (text.back() == '=') {
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    // EVP_DecodeBlock counts whole three-byte groups, with padding decoded as zero bytes, so the
    // padding is subtracted. Example: "YWI=" gives n = 3 and padding 1, so the result is 2 bytes,
    // "ab".
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// A persistent connection carries at most this many requests.
constexpr std::size_t kPersistentRequests = 1000;

// "*" matches any method; otherwise the match is exact and case-sensitive.
bool methodMatches(const std::string& pattern, const std::string& method) {
    return pattern == "*" || pattern == method;
}

// The server's connections, one task each, on a pool of threads; counts the tasks not yet done,
// so that a caller can wait until every connection the server accepted is closed.
class CountingTaskQueue : public httplib::TaskQueue {
public:
    // Owned by Impl and shared with waitUntilIdle, which waits on the same mutex and condition
    // variable that the tasks signal.
    struct Count {
        std::mutex mutex;
        std::condition_variable done;
        int open = 0;
    };

    CountingTaskQueue(std::size_t threads, Count& count) : pool_(threads), count_(count) {}

    // The count rises before the task reaches the pool, so a connection still queued already
    // counts as open.
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(count_.mutex);
            ++count_.open;
        }
        pool_.enqueue([fn = std::move(fn), &count = count_] {
            // The decrement is in a destructor, so it happens even when fn throws. Notification
            // comes after the lock is released.
            struct End {
                Count& count;
                ~End() {
                    {
                        std::lock_guard<std::mutex> lock(count.mutex);
                        --count.open;
                    }
                    count.done.notify_all();
                }
            } end{count};
            fn();
        });
    }
    void shutdown() override { pool_.shutdown(); }
    void on_idle() override { pool_.on_idle(); }

private:
    httplib::ThreadPool pool_;
    // A reference to Impl::connections, which must outlive every queue the server creates.
    Count& count_;
};

// Closes the connection a request came on, so that the client gets no reply at all.
void closeConnection(const httplib::Request& req) {
    // Only a TLS request carries an SSL object to take a descriptor from. shutdown ends both
    // directions but leaves the descriptor itself to the server library.
    int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : -1;
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
    }
}

}  // namespace

// Compares header names without regard to case, so "Content-Type" and "content-type" are
// equivalent keys.
bool NameLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
}

// Answers the first value stored under the name; later duplicates are not returned.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> ReceivedRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Parses without exceptions: a body that is not JSON yields a discarded value (is_discarded)
// rather than throwing.
nlohmann::json ReceivedRequest::json() const {
    return nlohmann::json::parse(body, nullptr, false);
}

Reply Reply::json(int status, const nlohmann::json& body) {
    Reply reply;
    reply.status = status;
    // error_handler_t::replace swaps invalid UTF-8 in strings for replacement characters instead
    // of throwing while serialising.
    reply.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reply;
}

Reply Reply::text(int status, std::string body, std::string contentType) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.contentType = std::move(contentType);
    return reply;
}

Reply Reply::empty(int status) {
    Reply reply;
    reply.status = status;
    // With an empty body and no content type, handle sets no content, so only the status and
    // headers go out.
    reply.contentType.clear();
    return reply;
}

Reply Reply::error(int status, const std::string& code, const std::string& description) {
    return Reply::json(status, {{"error", code}, {"error_description", description}});
}

// Each random byte becomes two lowercase hex digits, high nibble first. Example: 24 bytes give a
// 48-character token.
std::string randomHex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
    return out;
}

// Each factory sets only what its kind reads. handle uses status for Status, MalformedJson and
// Html, body only for Status, and delay for Delay and AnswerLate.
Fault Fault::withStatus(int status, std::string body) {
    Fault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    return f;
}

Fault Fault::noReply() {
    Fault f;
    f.kind = Kind::NoReply;
    return f;
}

Fault Fault::delayed(std::chrono::milliseconds d) {
    Fault f;
    f.kind = Kind::Delay;
    f.delay = d;
    return f;
}

Fault Fault::answerLate(std::chrono::milliseconds d) {
    Fault f;
    f.kind = Kind::AnswerLate;
    f.delay = d;
    return f;
}

Fault Fault::malformedJson(int status) {
    Fault f;
    f.kind = Kind::MalformedJson;
    f.status = status;
    return f;
}

Fault Fault::html(int status) {
    Fault f;
    f.kind = Kind::Html;
    f.status = status;
    return f;
}

// mutex guards the token, route, fault, delay and request records and the stopping flag. port and
// tlsFailures are atomics, and connections has its own lock.
struct BackendEmulator::Impl {
    struct Route {
        std::string method;
        std::regex pattern;
        Auth auth;
        RouteHandler handler;
    };
    struct ArmedFault {
        std::string method;
        std::regex pattern;
        Fault fault;
        // How many more matching requests this fault applies to; it is erased when this reaches
        // zero.
        int remaining;
    };

    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool persistentConnections = false;

    std::unique_ptr<httplib::SSLServer> server;
    std::thread listener;
    CountingTaskQueue::Count connections;
    // Atomic so that port and baseUrl can read it without the lock.
    std::atomic<int> port{0};
    std::optional<Certificates> certificates;

    std::vector<std::string> mobileKeys;
    // Client id to secret, checked by the token endpoint.
    std::map<std::string, std::string> clients;
    std::int64_t tokenLifetime = 3600;
    // Queued expires_in values, one taken per issued token ahead of tokenLifetime. A null entry
    // leaves expires_in out of that reply.
    std::deque<nlohmann::json> nextExpiresIn;
    // Every token issued; entries are never removed, only marked revoked.
    std::vector<IssuedToken> tokens;

    std::vector<Route> routes;
    std::vector<ArmedFault> faults;
    std::atomic<int> tlsFailures{0};
    std::chrono::milliseconds leastAnswerDelay{0};
    std::chrono::milliseconds mostAnswerDelay{0};
    // Seeded by setAnswerDelays, so one seed yields the same sequence of random delays.
    std::mt19937 answerDelays;
    std::vector<ReceivedRequest> received;
    // Incremented per request under the lock, so the first request gets 1.
    std::uint64_t sequence = 0;

    ReceivedRequest record(const httplib::Request& req) {
        ReceivedRequest r;
        r.method = req.method;
        r.clientPort = req.remote_port;
        r.path = req.path;
        // The raw query string after '?', kept undecoded; params holds the library's decoded
        // pairs.
        if (auto q = req.target.find('?'); q != std::string::npos) {
            r.query = req.target.substr(q + 1);
        }
        for (const auto& [k, v] : req.params) {
            r.params.emplace(k, v);
        }
        for (const auto& [k, v] : req.headers) {
            if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" ||
                k == "LOCAL_PORT") {
                continue;  // the server library's own bookkeeping, not sent by the client
            }
            r.headers.emplace(k, v);
        }
        r.body = req.body;
        // Each multipart part becomes one UploadedFile; the map key is the form field name, also
        // kept in file.name.
        for (const auto& [name, file] : req.files) {
            r.files.push_back(
                UploadedFile{file.name, file.filename, file.content_type, file.content});
        }
        return r;
    }

    // The bearer token of a call, checked against the tokens issued (lock held).
    bool authorise(ReceivedRequest& r, Auth auth) {
        // Routes with Auth::None skip the check and leave principal and tokenKind unset.
        if (auth == Auth::None) {
            return true;
        }
        auto value = r.header("Authorization");
        const std::string scheme = "Bearer ";
        // rfind(scheme, 0) is a prefix test, so "Bearer" must match case-sensitively with exactly
        // one space.
        if (!value || value->rfind(scheme, 0) != 0) {
            return false;
        }
        std::string token = value->substr(scheme.size());
        for (const auto& issued : tokens) {
            if (issued.accessToken == token && !issued.revoked) {
                // AnyToken accepts either kind. A token of the wrong kind fails without setting
                // principal: a mobile-key token on a ClientToken route ends in 401 invalid_token.
                bool kindOk =
                    auth == Auth::AnyToken ||
                    (auth == Auth::MobileKeyToken && issued.kind == TokenKind::MobileKey) ||
                    (auth == Auth::ClientToken && issued.kind == TokenKind::Client);
                if (kindOk) {
                    r.principal = issued.principal;
                    r.tokenKind = issued.kind;
                }
                return kindOk;
            }
        }
        return false;
    }

    Reply tokenEndpoint(const ReceivedRequest& r) {
        // grant_type is checked before the credentials, so a wrong grant type gets 400 even when
        // Authorization is missing.
        if (r.param("grant_type") != std::optional<std::string>("client_credentials")) {
            return Reply::error(400, "unsupported_grant_type",
                                "grant_type must be client_credentials");
        }
        auto authorization = r.header("Authorization");
        const std::string scheme = "Basic ";
        if (!authorization || authorization->rfind(scheme, 0) != 0) {
            return Reply::error(401, "unauthorized", "Basic credentials required");
        }
        std::string credential = authorization->substr(scheme.size());
        std::lock_guard<std::mutex> lock(mutex);
        IssuedToken token;
        // The credential is first compared raw with the mobile keys, so a mobile key is sent as it
        // is. Only otherwise is it base64-decoded as id:secret.
        if (std::find(mobileKeys.begin(), mobileKeys.end(), credential) != mobileKeys.end()) {
            token.kind = TokenKind::MobileKey;
            token.principal = credential;
        } else {
            auto decoded = decodeBase64(credential);
            // The first colon splits id from secret, so a secret may contain colons. Example:
            // "dev1:a:b" gives id "dev1" and secret "a:b".
            std::size_t colon = decoded ? decoded->find(':') : std::string::npos;
            if (colon == std::string::npos) {
                return Reply::error(401, "unauthorized", "Bad credentials");
            }
            std::string id = decoded->substr(0, colon);
            std::string secret = decoded->substr(colon + 1);
            // An unknown id and a wrong secret both give 400 invalid_client, while credentials
            // that do not decode give 401.
            auto client = clients.find(id);
            if (client == clients.end()) {
                return Reply::error(400, "invalid_client", "Invalid client_id");
            }
            if (client->second != secret) {
                return Reply::error(400, "invalid_client", "Invalid client_secret");
            }
            token.kind = TokenKind::Client;
            token.principal = id;
        }
        token.accessToken = randomHex(24);
        nlohmann::json body = {{"access_token", token.accessToken}, {"token_type", "Bearer"}};
        // The lifetime defaults to tokenLifetime; a queued value overrides it for this token only.
        nlohmann::json expiresIn = tokenLifetime;
        if (!nextExpiresIn.empty()) {
            expiresIn = nextExpiresIn.front();
            nextExpiresIn.pop_front();
        }
        if (!expiresIn.is_null()) {
            body["expires_in"] = expiresIn;
        }
        // A token is stored only after every check passed, so a refused request issues nothing.
        tokens.push_back(token);
        return Reply::json(200, body);
    }

    // Waits `d` unless the emulator stops first.
    void sleep(std::chrono::milliseconds d) {
        // Waits on the emulator's condition variable, so stop, which sets stopping and notifies,
        // cuts every pending delay short. The predicate also absorbs spurious wakeups.
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait_for(lock, d, [&] { return stopping; });
    }

    // The names stored in ReceivedRequest::fault for each kind.
    static const char* faultName(Fault::Kind kind) {
        switch (kind) {
            case Fault::Kind::Status:
                return "status";
            case Fault::Kind::NoReply:
                return "noReply";
            case Fault::Kind::Delay:
                return "delay";
            case Fault::Kind::AnswerLate:
                return "answerLate";
            case Fault::Kind::MalformedJson:
                return "malformedJson";
            case Fault::Kind::Html:
                return "html";
        }
        return "";
    }

    // Everything that touches shared state happens in the locked block. The fault, the handler
    // call and any waiting happen after it, so slow handlers do not block other requests.
    void handle(const httplib::Request& req, httplib::Response& res) {
        ReceivedRequest r = record(req);
        Fault fault;
        bool faulted = false;
        std::optional<Route> route;
        bool authorised = true;
        std::chrono::milliseconds answerDelay{0};
        {
            std::lock_guard<std::mutex> lock(mutex);
            r.sequence = ++sequence;
            // Routes are searched newest first, so a route added later overrides an earlier
            // overlapping one, including the token route the constructor adds.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                std::smatch match;
                if (methodMatches(it->method, r.method) &&
                    std::regex_match(r.path, match, it->pattern)) {
                    // Capture groups of the path pattern, in order, for the handler.
                    for (std::size_t i = 1; i < match.size(); ++i) {
                        r.captures.push_back(match[i].str());
                    }
                    // The route is copied so its handler can run after the lock is released, even
                    // if addRoute grows the vector meanwhile.
                    route = *it;
                    break;
                }
            }
            // An unmatched path leaves authorised true; the 404 is chosen below.
            if (route) {
                authorised = authorise(r, route->auth);
            }
            // Faults are searched oldest first and only the first match applies. The loop breaks
            // right after erase, because erase invalidates the iterator.
            for (auto it = faults.begin(); it != faults.end(); ++it) {
                if (methodMatches(it->method, r.method) && std::regex_match(r.path, it->pattern)) {
                    fault = it->fault;
                    faulted = true;
                    r.fault = faultName(fault.kind);
                    r.faultStatus = fault.kind == Fault::Kind::Status ? fault.status : 0;
                    if (--it->remaining <= 0) {
                        faults.erase(it);
                    }
                    break;
                }
            }
            // Stored before the handler runs, with handled still false, so requests() also shows
            // calls in progress.
            received.push_back(r);
            // A random delay is drawn only when the upper bound is positive, uniformly over
            // [least, most] inclusive. Example: 10 and 50 give 10 to 50 ms.
            if (mostAnswerDelay.count() > 0) {
                answerDelay = std::chrono::milliseconds(
                    std::uniform_int_distribution<std::chrono::milliseconds::rep>(
                        leastAnswerDelay.count(), mostAnswerDelay.count())(answerDelays));
            }
        }
        // Once done with the request (answered, or closed without an answer), its record says so.
        int answered = 0;
        // Runs on every exit, including the no-reply return and a throw. It finds the record by
        // sequence, searching newest first; if clearRequests removed it, nothing is marked. status
        // is a reference, so it reads the final answered value, which stays 0 when nothing was
        // sent.
        struct Done {
            Impl& impl;
            std::uint64_t sequence;
            const int& status;
            ~Done() {
                std::lock_guard<std::mutex> lock(impl.mutex);
                for (auto it = impl.received.rbegin(); it != impl.received.rend(); ++it) {
                    if (it->sequence == sequence) {
                        it->answeredStatus = status;
                        it->handled = true;
                        break;
                    }
                }
            }
        } done{*this, r.sequence, answered};

        Reply reply;
        // Neither delay kind replaces the answer. Delay sleeps before the route runs and drops any
        // random delay; AnswerLate swaps the random delay for its own, waited after the route
        // runs.
        if (faulted &&
            (fault.kind == Fault::Kind::Delay || fault.kind == Fault::Kind::AnswerLate)) {
            if (fault.kind == Fault::Kind::Delay) {
                answerDelay = std::chrono::milliseconds(0);
                sleep(fault.delay);
            } else {
                answerDelay = fault.delay;
            }
            faulted = false;
        }
        if (faulted) {
            switch (fault.kind) {
                case Fault::Kind::NoReply:
                    // Returning leaves res untouched, and Done records answered status 0.
                    closeConnection(req);
                    return;
                case Fault::Kind::Status:
                    // With an empty body the reply is the usual error JSON with code "injected".
                    // Otherwise the body goes out as given, labelled JSON only if it parses.
                    reply =
                        fault.body.empty()
                            ? Reply::error(fault.status, "injected", "injected fault")
                            : Reply::text(fault.status, fault.body,
                                          nlohmann::json::accept(fault.body) ? "application/json"
                                                                             : "text/plain");
                    break;
                case Fault::Kind::MalformedJson:
                    // A body cut off mid-string, so the client's JSON parser fails on a
                    // 2xx-looking reply.
                    reply = Reply::text(fault.status, "{\"access_token\": \"abc\", \"token_ty",
                                        "application/json");
                    break;
                case Fault::Kind::Html:
                    // The title carries the status, but the heading is "Bad Gateway" whatever the
                    // status.
                    reply = Reply::text(fault.status,
                                        "<html><head><title>" + std::to_string(fault.status) +
                                            "</title></head><body><h1>Bad Gateway</h1></body>"
                                            "</html>",
                                        "text/html");
                    break;
                case Fault::Kind::Delay:
                case Fault::Kind::AnswerLate:
                    break;
            }
        } else if (!route) {
            reply = Reply::error(404, "not_found", "no such resource");
        } else if (!authorised) {
            reply = Reply::error(401, "invalid_token", "the access token is missing or invalid");
        } else {
            // An exception from a handler becomes a 500 carrying its message, instead of leaving
            // the worker thread.
            try {
                reply = route->handler(r);
            } catch (const std::exception& e) {
                reply = Reply::error(500, "server_error", e.what());
            }
        }
        // The wait comes after the handler ran, so its effects are already recorded while the
        // client still waits for the answer.
        if (answerDelay.count() > 0) {
            sleep(answerDelay);
        }
        answered = reply.status;
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) {
            res.set_header(k, v);
        }
        // 1xx, 204, 205 and 304 replies get no body. Otherwise content is set when there is text
        // or a content type, with text/plain as the fallback. Example: Reply::empty(200) sets
        // none.
        bool bodyAllowed = reply.status != 204 && reply.status != 205 && reply.status != 304 &&
                           reply.status >= 200;
        if (bodyAllowed && (!reply.body.empty() || !reply.contentType.empty())) {
            res.set_content(reply.body,
                            reply.contentType.empty() ? "text/plain" : reply.contentType.c_str());
        }
    }
};

// The token route is added first, so any later POST route whose pattern matches kTokenPath shadows
// it.
BackendEmulator::BackendEmulator() : impl_(std::make_unique<Impl>()) {
    addRoute("POST", kTokenPath, Auth::None,
             [this](const ReceivedRequest& r) { return impl_->tokenEndpoint(r); });
}

BackendEmulator::~BackendEmulator() {
    // Stopping here joins the listener thread before Impl and its mutex are destroyed.
    stop();
}

bool BackendEmulator::start(int port, std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error != nullptr) {
            *error = text;
        }
        return false;
    };
    // A second start while running succeeds without changing the port or the settings.
    if (isRunning()) {
        return true;
    }
    // A client that goes away mid-reply must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::string certError;
    // Fresh certificate files are made for each start and removed on every failure path below and
    // in stop.
    auto certificates = makeCertificates(&certError);
    if (!certificates) {
        return fail(certError);
    }
    auto server = std::make_unique<httplib::SSLServer>(certificates->serverCertFile.c_str(),
                                                       certificates->serverKeyFile.c_str());
    if (!server->is_valid()) {
        removeCertificates(*certificates);
        return fail("the TLS server cannot load its certificate");
    }
    // An injected TLS failure refuses the next handshake at its first message.
    SSL_CTX_set_client_hello_cb(
        server->ssl_context(),
        [](SSL*, int* alert, void* arg) -> int {
            auto* impl = static_cast<Impl*>(arg);
            // Takes one failure only when one is pending; the compare-exchange retries with the
            // reloaded count. Example: with one pending and two concurrent handshakes, one sees 1
            // and fails, the other then sees 0 and succeeds.
            int pending = impl->tlsFailures.load();
            while (pending > 0 && !impl->tlsFailures.compare_exchange_weak(pending, pending - 1)) {
            }
            if (pending > 0) {
                *alert = SSL_AD_HANDSHAKE_FAILURE;
                return SSL_CLIENT_HELLO_ERROR;
            }
            return SSL_CLIENT_HELLO_SUCCESS;
        },
        impl_.get());
    // One request per connection unless asked otherwise: a client then never retries a request
    // on a connection the emulator closed (a no-reply fault), so every fault reaches exactly the
    // call it was meant for.
    if (impl_->persistentConnections) {
        server->set_keep_alive_max_count(kPersistentRequests);
        server->set_keep_alive_timeout(kPersistentIdleSeconds);
    } else {
        server->set_keep_alive_max_count(1);
    }
    // Each reply goes out at once, not after the acknowledgement of the client's last segment.
    server->set_tcp_nodelay(true);
    // Every task queue the server creates counts into impl_->connections, which waitUntilIdle
    // reads.
    server->new_task_queue = [this] {
        return new CountingTaskQueue(CPPHTTPLIB_THREAD_POOL_COUNT, impl_->connections);
    };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        impl_->handle(req, res);
    };
    // Every path of every method reaches the one handler; routing is done by Impl's own table.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);

    server->set_socket_options(listeningSocketOptions);
    int bound = 0;
    // Port 0 lets the library choose a free port and returns it. Otherwise bind_to_port's success
    // means the requested port.
    if (port == 0) {
        bound = server->bind_to_any_port("127.0.0.1");
    } else if (server->bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    // On failure, a probe bind on the same port supplies the reason.
    if (bound <= 0) {
        removeCertificates(*certificates);
        return fail(whyNotListening(port));
    }
    {
        // Cleared so that a start after stop does not cut delays short at once.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopping = false;
    }
    impl_->certificates = std::move(certificates);
    impl_->port = bound;
    impl_->server = std::move(server);
    httplib::SSLServer* raw = impl_->server.get();
    // listen_after_bind blocks until stop. The raw pointer stays valid because stop joins this
    // thread before resetting server.
    impl_->listener = std::thread([raw] { raw->listen_after_bind(); });
    // Polls up to ten seconds; on timeout stop cleans up the server, thread and certificates.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!raw->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!raw->is_running()) {
        stop();
        return fail("the server did not start listening");
    }
    return true;
}

void BackendEmulator::setPersistentConnections(bool on) {
    // Read only in start, so the setting takes effect at the next start.
    impl_->persistentConnections = on;
}

void BackendEmulator::stop() {
    // Without a server this does nothing, so stop after a failed start, a repeated stop and the
    // destructor after stop are all harmless.
    if (!impl_->server) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Waking the sleepers first lets handlers waiting on delays return, so the server can
        // finish its connections before join.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    impl_->server->stop();
    if (impl_->listener.joinable()) {
        impl_->listener.join();
    }
    impl_->server.reset();
    if (impl_->certificates) {
        removeCertificates(*impl_->certificates);
        impl_->certificates.reset();
    }
    impl_->port = 0;
}

bool BackendEmulator::isRunning() const {
    return impl_->server && impl_->server->is_running();
}

int BackendEmulator::port() const {
    return impl_->port;
}

std::string BackendEmulator::baseUrl() const {
    // Before start, or after stop, this gives port 0.
    return "https://127.0.0.1:" + std::to_string(impl_->port.load());
}

std::string BackendEmulator::caFile() const {
    // Empty when no certificates exist, before start and after stop.
    return impl_->certificates ? impl_->certificates->caCertFile : std::string();
}

void BackendEmulator::addMobileKey(const std::string& mobileKey) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->mobileKeys.push_back(mobileKey);
}

void BackendEmulator::addClient(const std::string& clientId, const std::string& clientSecret) {
    // An existing id gets its secret replaced.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->clients[clientId] = clientSecret;
}

void BackendEmulator::removeClient(const std::string& clientId) {
    // Only refuses new tokens for the id; tokens already issued to it stay valid.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->clients.erase(clientId);
}

void BackendEmulator::setTokenLifetime(std::int64_t seconds) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Applies only to tokens issued afterwards, and only when nothing is queued by
    // nextTokenExpiresIn.
    impl_->tokenLifetime = seconds;
}

// Queues times copies of one value; times at or below zero queues nothing. Example: (nullptr, 2)
// makes the next two tokens come without expires_in.
void BackendEmulator::nextTokenExpiresIn(nlohmann::json expiresIn, int times) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (int i = 0; i < times; ++i) {
        impl_->nextExpiresIn.push_back(expiresIn);
    }
}

std::vector<IssuedToken> BackendEmulator::issuedTokens() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->tokens;
}

// Marks every token issued so far; tokens issued afterwards are valid, so clients must fetch a new
// one.
void BackendEmulator::revokeTokens() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto& token : impl_->tokens) {
        token.revoked = true;
    }
}

void BackendEmulator::addRoute(const std::string& method, const std::string& pathPattern, Auth auth,
                               RouteHandler handler) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // std::regex throws on an invalid pattern. regex_match must cover the whole path, so "/v1/x"
    // does not match "/v1/x/1".
    impl_->routes.push_back(Impl::Route{method, std::regex(pathPattern), auth, std::move(handler)});
}

void BackendEmulator::injectFault(const std::string& method, const std::string& pathPattern,
                                  Fault fault, int times) {
    // A count of zero or less arms nothing.
    if (times <= 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.push_back(Impl::ArmedFault{method, std::regex(pathPattern), fault, times});
}

void BackendEmulator::injectTlsFailure(int times) {
    // Atomic and unlocked; the client-hello callback consumes the count.
    impl_->tlsFailures += times;
}

int BackendEmulator::pendingTlsFailures() const {
    return impl_->tlsFailures.load();
}

void BackendEmulator::setAnswerDelays(std::chrono::milliseconds least,
                                      std::chrono::milliseconds most, std::uint32_t seed) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Negative bounds clamp to 0, and most is raised to least. Example: (30, 10) gives a fixed 30
    // ms; (0, 0) turns random delays off.
    impl_->leastAnswerDelay = std::max(least, std::chrono::milliseconds(0));
    impl_->mostAnswerDelay = std::max(most, impl_->leastAnswerDelay);
    impl_->answerDelays.seed(seed);
}

void BackendEmulator::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
    // Armed faults and pending TLS failures are cleared; random answer delays stay.
    impl_->tlsFailures = 0;
}

std::vector<ReceivedRequest> BackendEmulator::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received;
}

std::vector<ReceivedRequest> BackendEmulator::requestsTo(const std::string& method,
                                                         const std::string& pathPattern) const {
    // Filters a copy of the records, so moving out of it leaves the stored ones intact.
    std::regex pattern(pathPattern);
    std::vector<ReceivedRequest> out;
    for (auto& r : requests()) {
        if (methodMatches(method, r.method) && std::regex_match(r.path, pattern)) {
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::size_t BackendEmulator::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->received.size();
}

std::uint64_t BackendEmulator::lastSequence() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->sequence;
}

bool BackendEmulator::waitUntilIdle(std::chrono::milliseconds timeout) const {
    auto& connections = impl_->connections;
    std::unique_lock<std::mutex> lock(connections.mutex);
    // Counts connection tasks, not requests: with persistent connections, an idle kept-alive
    // connection keeps this waiting until the server closes it.
    return connections.done.wait_for(lock, timeout, [&] { return connections.open == 0; });
}

std::vector<ReceivedRequest> BackendEmulator::takeRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<ReceivedRequest> taken;
    std::vector<ReceivedRequest> kept;
    // Only finished requests are taken; unfinished ones stay so their Done can still mark them.
    for (auto& r : impl_->received) {
        (r.handled ? taken : kept).push_back(std::move(r));
    }
    impl_->received.swap(kept);
    return taken;
}

void BackendEmulator::clearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Also drops requests in progress; their Done then finds no record.
    impl_->received.clear();
}

nlohmann::json BackendEmulator::dump() const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : requests()) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [k, v] : r.headers) {
            // A repeated header name becomes an array in stored order. Example: two "Accept"
            // values give ["a", "b"]. File contents are reduced to their size.
            if (headers.contains(k)) {
                if (!headers[k].is_array()) {
                    headers[k] = nlohmann::json::array({headers[k]});
                }
                headers[k].push_back(v);
            } else {
                headers[k] = v;
            }
        }
        nlohmann::json files = nlohmann::json::array();
        for (const auto& f : r.files) {
            files.push_back({{"name", f.name},
                             {"filename", f.filename},
                             {"contentType", f.contentType},
                             {"size", f.content.size()}});
        }
        out.push_back({{"sequence", r.sequence},
                       {"method", r.method},
                       {"path", r.path},
                       {"query", r.query},
                       {"headers", headers},
                       {"body", r.body},
                       {"files", files}});
    }
    return out;
}

bool BackendEmulator::writeDump(const std::string& path) const {
    // The file is overwritten. If it cannot be opened, the writes fail, and the result is false.
    std::ofstream out(path, std::ios::trunc);
    out << dump().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    out.close();  // what is left in the buffer may fail too
    return !out.fail();
}

}  // namespace quorvel::emulator
