#include "platform/http/HttpClientTransport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/clock/Clock.h"
#include "platform/http/HttpWire.h"
#include "platform/http/TlsTrust.h"
#include "platform/http/UrlEncoding.h"
#include "platform/runtime/Console.h"

namespace quorvel::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
// Idle connections kept per server (scheme, host, port, proxy and authorities).
constexpr std::size_t kMaxKeptPerServer = 4;
constexpr std::size_t kReadSize = 16 * 1024;
// While a name lookup runs, the loop looks at it this often.
constexpr std::chrono::milliseconds kLookupPoll{5};

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" ||
           (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
}

std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

/// The proxy the environment names for `url` ("" for none): http_proxy for http, https_proxy (or
/// HTTPS_PROXY) for https, else all_proxy (or ALL_PROXY). Loopback is never proxied.
std::string proxyFor(const HttpUrl& url) {
    if (isLoopback(url.host)) {
        return {};
    }
    std::string proxy = url.https ? environmentText("https_proxy") : environmentText("http_proxy");
    if (proxy.empty() && url.https) {
        proxy = environmentText("HTTPS_PROXY");
    }
    if (proxy.empty()) {
        proxy = environmentText("all_proxy");
    }
    if (proxy.empty()) {
        proxy = environmentText("ALL_PROXY");
    }
    return proxy;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

/// "Basic" and the decoded "user:password" of a URL's user information.
std::string basicCredentials(const std::string& userInfo) {
    std::size_t colon = userInfo.find(':');
    std::string user = percentDecode(userInfo.substr(0, colon));
    std::string password =
        colon == std::string::npos ? std::string() : percentDecode(userInfo.substr(colon + 1));
    return "Basic " + base64(user + ":" + password);
}

/// The request target as sent: bytes outside ASCII percent-encoded, everything else as given.
std::string wireTarget(const std::string& target) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : target) {
        if (c >= 0x80) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string hostField(const HttpUrl& url) {
    return url.explicitPort ? bracketed(url.host) + ":" + std::to_string(url.port)
                            : bracketed(url.host);
}

/// "host:port", as a CONNECT names it and as failures name the server.
std::string hostAndPort(const HttpUrl& url) {
    return bracketed(url.host) + ":" + std::to_string(url.port);
}

bool isIpAddress(const std::string& host) {
    return host.find(':') != std::string::npos ||
           host.find_first_not_of("0123456789.") == std::string::npos;
}

bool readable(const std::string& path, bool folder) {
    std::error_code ec;
    return folder ? std::filesystem::is_directory(path, ec)
                  : std::filesystem::is_regular_file(path, ec);
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// The socket under a TLS connection. Writes go with MSG_NOSIGNAL, so that a peer that closed the
// connection never raises SIGPIPE in the host's process.
int socketOf(BIO* bio) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int socketWrite(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n =
        ::send(socketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int socketRead(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(socketOf(bio), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

long socketControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int socketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel socket");
        if (made != nullptr) {
            BIO_meth_set_write(made, &socketWrite);
            BIO_meth_set_read(made, &socketRead);
            BIO_meth_set_ctrl(made, &socketControl);
            BIO_meth_set_create(made, &socketCreate);
        }
        return made;
    }();
    return method;
}

}  // namespace

struct HttpClientTransport::TlsContext {
    SSL_CTX* context = nullptr;
    ~TlsContext() { SSL_CTX_free(context); }
};

// One TCP connection, with its TLS session when it has one.
struct HttpClientTransport::Connection {
    enum class Outcome { Moved, Wait, Closed, Failed };

    int fd = -1;
    SSL* ssl = nullptr;
    std::string key;
    /// Set when the connection broke: no closing message is sent on it.
    bool broken = false;

    ~Connection() {
        if (ssl != nullptr) {
            if (!broken) {
                ERR_clear_error();
                SSL_shutdown(ssl);  // tells the server, without waiting for its answer
            }
            SSL_free(ssl);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        ERR_clear_error();
    }

    /// Writes what it can of `size` bytes; `moved` is how many went. `wants` says what to wait
    /// for on Wait; `error` says why on Failed.
    Outcome write(const char* data, std::size_t size, std::size_t& moved, short& wants,
                  std::string& error) {
        if (ssl != nullptr) {
            return tls(SSL_write_ex(ssl, data, size, &moved), wants, error);
        }
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        return plain(n, moved, wants, error, POLLOUT);
    }

    Outcome read(char* data, std::size_t size, std::size_t& moved, short& wants,
                 std::string& error) {
        if (ssl != nullptr) {
            return tls(SSL_read_ex(ssl, data, size, &moved), wants, error);
        }
        ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
        if (n == 0) {
            return Outcome::Closed;
        }
        return plain(n, moved, wants, error, POLLIN);
    }

    /// Whether a kept connection can carry a request: the server has not closed it, and nothing
    /// but TLS's own records came on it.
    bool idleAndOpen() {
        pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
        if (::poll(&p, 1, 0) == 0) {
            return true;
        }
        if (ssl == nullptr || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return false;
        }
        char byte = 0;
        std::size_t moved = 0;
        short wants = 0;
        std::string error;
        return read(&byte, 1, moved, wants, error) == Outcome::Wait;
    }

private:
    Outcome plain(ssize_t n, std::size_t& moved, short& wants, std::string& error, short event) {
        if (n >= 0) {
            moved = static_cast<std::size_t>(n);
            return Outcome::Moved;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            wants = event;
            return Outcome::Wait;
        }
        error = errnoText(errno);
        broken = true;
        return Outcome::Failed;
    }

    Outcome tls(int result, short& wants, std::string& error) {
        if (result == 1) {
            return Outcome::Moved;
        }
        const int saved = errno;
        switch (SSL_get_error(ssl, result)) {
            case SSL_ERROR_WANT_READ:
                wants = POLLIN;
                return Outcome::Wait;
            case SSL_ERROR_WANT_WRITE:
                wants = POLLOUT;
                return Outcome::Wait;
            case SSL_ERROR_ZERO_RETURN:
                return Outcome::Closed;
            case SSL_ERROR_SYSCALL:
                error = saved != 0 ? errnoText(saved) : std::string("the connection was cut");
                break;
            default: {
                char text[256] = "a TLS error";
                if (unsigned long code = ERR_peek_last_error(); code != 0) {
                    ERR_error_string_n(code, text, sizeof text);
                }
                error = text;
                break;
            }
        }
        ERR_clear_error();
        broken = true;
        return Outcome::Failed;
    }
};

// An asynchronous lookup of a host name (getaddrinfo_a), so that a slow resolver holds only its
// own request.
struct HttpClientTransport::Lookup {
    std::string name;
    std::string service;
    addrinfo hints{};
    gaicb request{};

    ~Lookup() {
        if (request.ar_result != nullptr) {
            freeaddrinfo(request.ar_result);
        }
    }
    bool start() {
        hints.ai_socktype = SOCK_STREAM;
        request.ar_name = name.c_str();
        request.ar_service = service.c_str();
        request.ar_request = &hints;
        gaicb* list[1] = {&request};
        return getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) == 0;
    }
    bool running() { return gai_error(&request) == EAI_INPROGRESS; }
};

struct HttpClientTransport::Exchange {
    enum class Stage {
        Waiting,
        Lookup,
        Connect,
        TunnelWrite,
        TunnelRead,
        Handshake,
        Write,
        Read,
        Ended
    };
    struct Address {
        sockaddr_storage address{};
        socklen_t length = 0;
    };

    /// The request of the current hop (a redirect changes it).
    TransportRequest request;
    std::function<void(TransportReply)> done;
    SteadyClock::time_point deadline;
    SteadyClock::time_point connectDeadline;
    Stage stage = Stage::Waiting;
    int redirects = 0;
    HttpUrl url;
    std::optional<HttpUrl> proxy;
    TlsContext* tls = nullptr;
    std::string key;
    std::unique_ptr<Lookup> lookup;
    std::vector<Address> addresses;
    std::size_t nextAddress = 0;
    std::string connectError;
    std::unique_ptr<Connection> connection;
    bool reused = false;
    bool retried = false;
    std::string out;
    std::size_t written = 0;
    std::unique_ptr<ReplyReader> reader;
    short wants = 0;
    TransportReply reply;

    /// The server the connection goes to: the proxy, or the URL's host.
    const HttpUrl& peer() const { return proxy ? *proxy : url; }
};

HttpClientTransport::HttpClientTransport() : buffer_(kReadSize) {
    MainLoop::main().addIoSource(this);
}

HttpClientTransport::~HttpClientTransport() {
    MainLoop::main().removeIoSource(this);
    auto exchanges = std::move(exchanges_);
    exchanges_.clear();
    for (auto& exchange : exchanges) {
        if (exchange->lookup && exchange->lookup->running() &&
            gai_cancel(&exchange->lookup->request) == EAI_NOTCANCELED) {
            abandoned_.push_back(std::move(exchange->lookup));
        }
        exchange->connection.reset();
        if (exchange->done) {
            TransportReply reply;
            reply.error = "the transfer was cancelled";
            exchange->done(std::move(reply));
        }
    }
    kept_.clear();
    contexts_.clear();
    // A lookup still running writes into its record when it ends: that record stays.
    for (auto& lookup : abandoned_) {
        if (lookup->running()) {
            (void)lookup.release();
        }
    }
}

void HttpClientTransport::send(TransportRequest request, std::function<void(TransportReply)> done) {
    auto exchange = std::make_unique<Exchange>();
    exchange->done = std::move(done);
    exchange->request = std::move(request);
    exchanges_.push_back(std::move(exchange));
    // It starts now when it may: the caller's saves are already kept (the session keeps them
    // before it hands a request over).
    startWaiting();
}

void HttpClientTransport::startWaiting() {
    const bool oneAtATime = Clock::isVirtual();
    // Iterating by index: starting an exchange never adds or removes one.
    for (std::size_t i = 0; i < exchanges_.size(); ++i) {
        Exchange& exchange = *exchanges_[i];
        if (exchange.stage == Exchange::Stage::Waiting) {
            // The time-out counts from the start of the exchange, not from the wait before it.
            exchange.deadline =
                SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                         std::max(exchange.request.configuration.timeout,
                                                  Duration(std::chrono::milliseconds(1))));
            auto url = parseHttpUrl(exchange.request.url);
            if (!url) {
                fail(exchange,
                     "the request failed: the URL " + exchange.request.url + " is not supported");
                continue;
            }
            exchange.url = std::move(*url);
            beginHop(exchange);
            advance(exchange);
        }
        if (oneAtATime && exchange.stage != Exchange::Stage::Ended) {
            return;
        }
    }
}

void HttpClientTransport::beginHop(Exchange& exchange) {
    exchange.reader.reset();
    exchange.out.clear();
    exchange.written = 0;
    exchange.reused = false;
    exchange.retried = false;
    exchange.proxy.reset();
    exchange.tls = nullptr;
    const HttpUrl& url = exchange.url;

    std::string proxy = proxyFor(url);
    if (!proxy.empty()) {
        auto parsed =
            parseHttpUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
        if (!parsed || parsed->https) {
            fail(exchange, "the request failed: the proxy " + proxy + " is not supported");
            return;
        }
        if (!parsed->explicitPort) {
            parsed->port = 1080;
        }
        exchange.proxy = std::move(*parsed);
    }
    if (url.https) {
        const TlsTrust trust = TlsTrust::fromEnvironment();
        std::string failure;
        exchange.tls = tlsContext(trust, &failure);
        if (exchange.tls == nullptr) {
            fail(exchange, "the request failed: " + failure);
            return;
        }
    }
    exchange.key = (url.https ? "https://" : "http://") + hostAndPort(url) + " " + proxy + " " +
                   std::to_string(reinterpret_cast<std::uintptr_t>(exchange.tls));
    if (auto kept = takeKept(exchange.key)) {
        exchange.connection = std::move(kept);
        exchange.reused = true;
        exchange.stage = Exchange::Stage::Write;
        return;
    }
    beginConnection(exchange);
}

void HttpClientTransport::beginConnection(Exchange& exchange) {
    exchange.connection.reset();
    exchange.reused = false;
    exchange.out.clear();
    exchange.written = 0;
    exchange.reader.reset();
    exchange.addresses.clear();
    exchange.nextAddress = 0;
    exchange.connectError.clear();
    exchange.connectDeadline =
        std::min(exchange.deadline,
                 SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                          std::max(exchange.request.configuration.connectTimeout,
                                                   Duration(std::chrono::milliseconds(1)))));
    const HttpUrl& peer = exchange.peer();

    auto add = [&](int family, const void* bytes) {
        Exchange::Address a;
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&a.address);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<std::uint16_t>(peer.port));
            std::memcpy(&in->sin_addr, bytes, sizeof in->sin_addr);
            a.length = sizeof(sockaddr_in);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<std::uint16_t>(peer.port));
            std::memcpy(&in6->sin6_addr, bytes, sizeof in6->sin6_addr);
            a.length = sizeof(sockaddr_in6);
        }
        exchange.addresses.push_back(a);
    };
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, peer.host.c_str(), &v4) == 1) {
        add(AF_INET, &v4);
    } else if (inet_pton(AF_INET6, peer.host.c_str(), &v6) == 1) {
        add(AF_INET6, &v6);
    } else if (isLoopback(peer.host)) {
        inet_pton(AF_INET, "127.0.0.1", &v4);
        add(AF_INET, &v4);
        add(AF_INET6, &in6addr_loopback);
    } else {
        auto lookup = std::make_unique<Lookup>();
        lookup->name = peer.host;
        lookup->service = std::to_string(peer.port);
        if (!lookup->start()) {
            fail(exchange, "the request failed: the name " + peer.host + " cannot be looked up");
            return;
        }
        exchange.lookup = std::move(lookup);
        exchange.stage = Exchange::Stage::Lookup;
        return;
    }
    connectNext(exchange);
}

void HttpClientTransport::connectNext(Exchange& exchange) {
    exchange.connection.reset();
    while (exchange.nextAddress < exchange.addresses.size()) {
        const Exchange::Address& a = exchange.addresses[exchange.nextAddress++];
        int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            exchange.connectError = errnoText(errno);
            continue;
        }
        // Each request is written whole; it need not wait for the acknowledgement of the last.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0 ||
            errno == EINPROGRESS) {
            exchange.connection = std::make_unique<Connection>();
            exchange.connection->fd = fd;
            exchange.connection->key = exchange.key;
            exchange.stage = Exchange::Stage::Connect;
            exchange.wants = POLLOUT;
            return;
        }
        exchange.connectError = errnoText(errno);
        ::close(fd);
    }
    fail(exchange,
         "the request failed: no connection to " + hostAndPort(exchange.peer()) +
             (exchange.connectError.empty() ? std::string() : " (" + exchange.connectError + ")"));
}

std::unique_ptr<HttpClientTransport::Connection> HttpClientTransport::takeKept(
    const std::string& key) {
    auto it = kept_.find(key);
    if (it == kept_.end()) {
        return nullptr;
    }
    std::unique_ptr<Connection> found;
    while (!it->second.empty() && !found) {
        std::unique_ptr<Connection> candidate = std::move(it->second.back());
        it->second.pop_back();
        if (candidate->idleAndOpen()) {
            found = std::move(candidate);
        }
    }
    if (it->second.empty()) {
        kept_.erase(it);
    }
    return found;
}

void HttpClientTransport::release(Exchange& exchange, bool keep) {
    if (!exchange.connection) {
        return;
    }
    if (!keep) {
        exchange.connection.reset();
        return;
    }
    auto& idle = kept_[exchange.connection->key];
    idle.push_back(std::move(exchange.connection));
    while (idle.size() > kMaxKeptPerServer) {
        idle.pop_front();
    }
}

void HttpClientTransport::fail(Exchange& exchange, std::string error) {
    if (exchange.lookup) {
        if (exchange.lookup->running() &&
            gai_cancel(&exchange.lookup->request) == EAI_NOTCANCELED) {
            abandoned_.push_back(std::move(exchange.lookup));
        }
        exchange.lookup.reset();
    }
    if (exchange.connection) {
        exchange.connection->broken = true;
    }
    release(exchange, false);
    exchange.reader.reset();
    exchange.reply = TransportReply{};
    exchange.reply.error = std::move(error);
    exchange.stage = Exchange::Stage::Ended;
}

HttpClientTransport::TlsContext* HttpClientTransport::tlsContext(const TlsTrust& trust,
                                                                 std::string* failure) {
    static const std::string systemFile = X509_get_default_cert_file();
    static const std::string systemFolder = X509_get_default_cert_dir();
    std::pair key{trust.certificateFile, trust.certificateDirectory};
    if (auto found = contexts_.find(key); found != contexts_.end()) {
        return found->second.get();
    }
    auto unreadable = [&] {
        *failure = "the certificate authorities could not be read" +
                   (trust.problem() ? " (" + *trust.problem() + ")" : std::string());
        return nullptr;
    };
    // The file's authorities and the folder looked up by hash, trusted certificates first and a
    // trusted intermediate ending a chain. A part of the system's store that is missing is left
    // out; a part the environment names must read.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return unreadable();
    }
    bool ok = true;
    if (trust.certificateFile) {
        ok = X509_STORE_load_file(store, trust.certificateFile->c_str()) == 1;
    } else if (readable(systemFile, false)) {
        ok = X509_STORE_load_file(store, systemFile.c_str()) == 1;
    }
    if (ok && trust.certificateDirectory) {
        ok = X509_STORE_load_path(store, trust.certificateDirectory->c_str()) == 1;
    } else if (ok && readable(systemFolder, true)) {
        ok = X509_STORE_load_path(store, systemFolder.c_str()) == 1;
    }
    if (ok) {
        ok =
            X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    }
    SSL_CTX* context = ok ? SSL_CTX_new(TLS_client_method()) : nullptr;
    if (context == nullptr) {
        X509_STORE_free(store);
        ERR_clear_error();
        return unreadable();
    }
    // The context holds the store from here on.
    SSL_CTX_set_cert_store(context, store);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // OpenSSL verifies the peer in the handshake, against the store and the host name that each
    // connection sets; the handshake fails when it does not verify.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A server that closes without TLS's closing message ends a body that runs to the close; a
    // body of announced length that stops short still fails.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
    auto made = std::make_unique<TlsContext>();
    made->context = context;
    return contexts_.emplace(std::move(key), std::move(made)).first->second.get();
}

void HttpClientTransport::advance(Exchange& exchange) {
    using Stage = Exchange::Stage;
    using Outcome = Connection::Outcome;
    for (;;) {
        if (exchange.stage == Stage::Waiting || exchange.stage == Stage::Ended) {
            return;
        }
        const auto now = SteadyClock::now();
        if (now >= exchange.deadline ||
            (now >= exchange.connectDeadline &&
             (exchange.stage == Stage::Lookup || exchange.stage == Stage::Connect ||
              exchange.stage == Stage::TunnelWrite || exchange.stage == Stage::TunnelRead ||
              exchange.stage == Stage::Handshake))) {
            fail(exchange, "the request timed out");
            return;
        }
        switch (exchange.stage) {
            case Stage::Waiting:
            case Stage::Ended:
                return;

            case Stage::Lookup: {
                Lookup& lookup = *exchange.lookup;
                if (lookup.running()) {
                    exchange.wants = 0;
                    return;
                }
                int rc = gai_error(&lookup.request);
                if (rc != 0) {
                    fail(exchange, "the request failed: the name " + lookup.name +
                                       " cannot be looked up (" + gai_strerror(rc) + ")");
                    return;
                }
                for (addrinfo* a = lookup.request.ar_result; a != nullptr; a = a->ai_next) {
                    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
                        a->ai_addrlen <= sizeof(sockaddr_storage)) {
                        Exchange::Address address;
                        std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
                        address.length = a->ai_addrlen;
                        exchange.addresses.push_back(address);
                    }
                }
                exchange.lookup.reset();
                connectNext(exchange);
                break;
            }

            case Stage::Connect: {
                pollfd p{exchange.connection->fd, POLLOUT, 0};
                if (::poll(&p, 1, 0) == 0) {
                    exchange.wants = POLLOUT;
                    return;
                }
                int error = 0;
                socklen_t length = sizeof error;
                if (::getsockopt(exchange.connection->fd, SOL_SOCKET, SO_ERROR, &error, &length) !=
                    0) {
                    error = errno;
                }
                if (error != 0) {
                    exchange.connectError = errnoText(error);
                    connectNext(exchange);
                    break;
                }
                if (exchange.proxy && exchange.url.https) {
                    // A tunnel through the proxy to the server, then TLS with the server.
                    const std::string target = hostAndPort(exchange.url);
                    exchange.out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
                    if (!exchange.proxy->userInfo.empty()) {
                        exchange.out +=
                            "Proxy-Authorization: " + basicCredentials(exchange.proxy->userInfo) +
                            "\r\n";
                    }
                    exchange.out += "\r\n";
                    exchange.written = 0;
                    exchange.stage = Stage::TunnelWrite;
                } else if (exchange.url.https) {
                    exchange.stage = Stage::Handshake;
                } else {
                    exchange.stage = Stage::Write;
                }
                if (exchange.stage == Stage::Handshake) {
                    Connection& connection = *exchange.connection;
                    BIO* bio = BIO_new(socketMethod());
                    connection.ssl = SSL_new(exchange.tls->context);
                    if (bio == nullptr || connection.ssl == nullptr) {
                        BIO_free(bio);
                        fail(exchange, "the request failed: the TLS connection could not be made");
                        return;
                    }
                    BIO_set_data(
                        bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(connection.fd)));
                    SSL_set_bio(connection.ssl, bio, bio);
                    SSL_set_connect_state(connection.ssl);
                    const std::string& host = exchange.url.host;
                    if (!isIpAddress(host)) {
                        SSL_set_tlsext_host_name(connection.ssl, host.c_str());
                    }
                    X509_VERIFY_PARAM* param = SSL_get0_param(connection.ssl);
                    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                    bool named = isIpAddress(host)
                                     ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                                     : X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
                    if (!named) {
                        fail(exchange,
                             "the request failed: the host name cannot be checked against a "
                             "certificate");
                        return;
                    }
                }
                break;
            }

            case Stage::TunnelWrite:
            case Stage::Write: {
                if (exchange.out.empty()) {
                    // The request's bytes, made when its connection is ready.
                    TransportRequest& request = exchange.request;
                    HttpHeaders headers = request.headers;
                    if (!exchange.url.userInfo.empty() &&
                        headers.find("Authorization") == headers.end()) {
                        headers.emplace("Authorization", basicCredentials(exchange.url.userInfo));
                    }
                    std::string target = wireTarget(exchange.url.target);
                    if (exchange.proxy && !exchange.url.https) {
                        // Through the proxy, the target names the server.
                        target = "http://" + hostField(exchange.url) + target;
                        if (!exchange.proxy->userInfo.empty()) {
                            headers.erase("Proxy-Authorization");
                            headers.emplace("Proxy-Authorization",
                                            basicCredentials(exchange.proxy->userInfo));
                        }
                    }
                    exchange.out = requestBytes(httpMethodName(request.method), target,
                                                hostField(exchange.url), headers, request.body);
                    exchange.written = 0;
                }
                std::size_t moved = 0;
                std::string error;
                Outcome outcome = Outcome::Moved;
                while (exchange.written < exchange.out.size()) {
                    outcome = exchange.connection->write(exchange.out.data() + exchange.written,
                                                         exchange.out.size() - exchange.written,
                                                         moved, exchange.wants, error);
                    if (outcome != Outcome::Moved) {
                        break;
                    }
                    exchange.written += moved;
                }
                if (outcome == Outcome::Wait) {
                    return;
                }
                if (outcome != Outcome::Moved) {
                    // A kept connection the server closed before it took the request: the
                    // request goes once more, on a fresh connection. Once the server may have
                    // taken it, a connection lost before the answer ends the call without a
                    // reply (the caller's own retry rules then apply) rather than sending it
                    // twice.
                    if (exchange.stage == Stage::Write && exchange.reused && !exchange.retried) {
                        exchange.retried = true;
                        beginConnection(exchange);
                        break;
                    }
                    fail(exchange,
                         "the request failed: " +
                             (error.empty() ? std::string("the connection closed") : error) + " (" +
                             hostAndPort(exchange.peer()) + ")");
                    return;
                }
                exchange.out.clear();
                exchange.out.shrink_to_fit();
                if (exchange.stage == Stage::TunnelWrite) {
                    exchange.reader = std::make_unique<ReplyReader>(true);
                    exchange.stage = Stage::TunnelRead;
                } else {
                    exchange.reader =
                        std::make_unique<ReplyReader>(exchange.request.method == HttpMethod::Head);
                    exchange.stage = Stage::Read;
                }
                break;
            }

            case Stage::TunnelRead:
            case Stage::Read: {
                ReplyReader& reader = *exchange.reader;
                std::string error;
                bool failed = false;
                while (reader.state() == ReplyReader::State::Reading) {
                    std::size_t moved = 0;
                    Outcome outcome = exchange.connection->read(buffer_.data(), buffer_.size(),
                                                                moved, exchange.wants, error);
                    if (outcome == Outcome::Wait) {
                        return;
                    }
                    if (outcome == Outcome::Moved) {
                        reader.feed(buffer_.data(), moved);
                    } else if (outcome == Outcome::Closed) {
                        reader.closed();
                    } else {
                        failed = true;
                        break;
                    }
                }
                const std::string server = hostAndPort(exchange.peer());
                if (failed) {
                    fail(exchange, "the request failed: " + error + " (" + server + ")");
                    return;
                }
                if (reader.state() == ReplyReader::State::Failed) {
                    if (reader.boundPassed()) {
                        Console::log("HTTP: a reply from " + server +
                                     " was dropped: " + reader.failure());
                        fail(exchange, "the reply was dropped: " + reader.failure());
                    } else {
                        fail(exchange, "the request failed: the reply from " + server + ": " +
                                           reader.failure());
                    }
                    return;
                }
                if (exchange.stage == Stage::Read) {
                    hopDone(exchange);
                    break;
                }
                if (reader.status() < 200 || reader.status() > 299) {
                    fail(exchange, "the request failed: the proxy " + server +
                                       " refused a tunnel to " + hostAndPort(exchange.url) +
                                       " (status " + std::to_string(reader.status()) + ")");
                    return;
                }
                exchange.reader.reset();
                exchange.stage = Stage::Connect;  // connected: on to TLS
                exchange.proxy.reset();
                break;
            }

            case Stage::Handshake: {
                Connection& connection = *exchange.connection;
                ERR_clear_error();
                int result = SSL_do_handshake(connection.ssl);
                if (result == 1) {
                    exchange.stage = Stage::Write;
                    break;
                }
                int error = SSL_get_error(connection.ssl, result);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    exchange.wants = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
                    return;
                }
                long verified = SSL_get_verify_result(connection.ssl);
                ERR_clear_error();
                if (verified != X509_V_OK) {
                    fail(exchange,
                         std::string(
                             "the request failed: the server's certificate was not accepted: ") +
                             X509_verify_cert_error_string(verified));
                } else {
                    fail(exchange, "the request failed: the TLS handshake with " +
                                       hostAndPort(exchange.url) + " failed");
                }
                return;
            }
        }
    }
}

void HttpClientTransport::hopDone(Exchange& exchange) {
    ReplyReader& reader = *exchange.reader;
    const int status = reader.status();
    const std::string* location = nullptr;
    if (auto it = reader.headers().find("Location"); it != reader.headers().end()) {
        location = &it->second;
    }
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        location != nullptr && !location->empty();
    bool keep = reader.reusable();
    if (auto it = exchange.request.headers.find("Connection");
        it != exchange.request.headers.end() && it->second.find("close") != std::string::npos) {
        keep = false;
    }
    if (!redirect) {
        exchange.reply = TransportReply{};
        exchange.reply.status = status;
        exchange.reply.statusLine = reader.statusLine();
        exchange.reply.headers = reader.headers();
        exchange.reply.body = std::move(reader.body());
        release(exchange, keep);
        exchange.reader.reset();
        exchange.stage = Exchange::Stage::Ended;
        return;
    }
    const std::string next = resolveUrlReference(exchange.request.url, *location);
    release(exchange, keep);
    exchange.reader.reset();
    if (exchange.redirects == kMaxRedirects) {
        fail(exchange, "the request failed: more than 5 redirects");
        return;
    }
    auto nextUrl = parseHttpUrl(next);
    if (!nextUrl) {
        fail(exchange, "the request failed: a redirect to " + next + ", which is not supported");
        return;
    }
    if (exchange.url.https && !nextUrl->https) {
        fail(exchange, "the request failed: a redirect from https to http is refused");
        return;
    }
    TransportRequest& current = exchange.request;
    // 303 asks for a GET; so do 301 and 302 after a POST. 307 and 308 keep the method.
    if ((status == 303 && current.method != HttpMethod::Head) ||
        ((status == 301 || status == 302) && current.method == HttpMethod::Post)) {
        current.method = HttpMethod::Get;
        current.body.clear();
        current.headers.erase("Content-Type");
    }
    // Credentials stay with the server they were meant for.
    if (nextUrl->https != exchange.url.https || nextUrl->host != exchange.url.host ||
        nextUrl->port != exchange.url.port) {
        current.headers.erase("Authorization");
        current.headers.erase("Cookie");
    }
    current.url = next;
    exchange.url = std::move(*nextUrl);
    ++exchange.redirects;
    beginHop(exchange);
}

void HttpClientTransport::poll(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    auto now = SteadyClock::now();
    auto until = now + timeout;
    bool lookups = false;
    for (const auto& exchange : exchanges_) {
        using Stage = Exchange::Stage;
        if (exchange->stage == Stage::Ended) {
            until = now;  // to be answered at once
        }
        if (exchange->stage == Stage::Waiting || exchange->stage == Stage::Ended) {
            continue;
        }
        until = std::min(until, exchange->deadline);
        if (exchange->stage == Stage::Lookup) {
            lookups = true;
            until = std::min(until, exchange->connectDeadline);
        } else if (exchange->connection) {
            fds.push_back(pollfd{exchange->connection->fd, exchange->wants, 0});
            if (exchange->stage != Stage::Write && exchange->stage != Stage::Read) {
                until = std::min(until, exchange->connectDeadline);
            }
        }
    }
    if (lookups) {
        until = std::min(until, now + kLookupPoll);
    }
    // Rounded up, so that a deadline is never looked at a moment too early.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max(until - now, SteadyClock::duration::zero()));
    ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(wait.count(), 60000)));
}

void HttpClientTransport::waitForIo(Duration maxWait) {
    if (exchanges_.empty()) {
        return;
    }
    poll(std::chrono::ceil<std::chrono::milliseconds>(std::max(maxWait, Duration::zero())));
}

void HttpClientTransport::answer(std::size_t index) {
    std::unique_ptr<Exchange> exchange = std::move(exchanges_[index]);
    exchanges_.erase(exchanges_.begin() + static_cast<std::ptrdiff_t>(index));
    struct Answering {
        bool& flag;
        explicit Answering(bool& f) : flag(f) { flag = true; }
        ~Answering() { flag = false; }
    } answering(answering_);
    if (exchange->done) {
        exchange->done(std::move(exchange->reply));
    }
}

void HttpClientTransport::processIo() {
    if (processing_ || answering_) {
        return;
    }
    struct Processing {
        bool& flag;
        explicit Processing(bool& f) : flag(f) { flag = true; }
        ~Processing() { flag = false; }
    } processing(processing_);
    std::erase_if(abandoned_, [](const std::unique_ptr<Lookup>& l) { return !l->running(); });

    auto advanceAll = [this] {
        startWaiting();
        for (std::size_t i = 0; i < exchanges_.size(); ++i) {
            advance(*exchanges_[i]);
        }
    };
    if (!Clock::isVirtual()) {
        advanceAll();
        for (std::size_t i = 0; i < exchanges_.size();) {
            if (exchanges_[i]->stage == Exchange::Stage::Ended) {
                answer(i);
                startWaiting();
            } else {
                ++i;
            }
        }
        return;
    }
    // Virtual time stands still: the oldest exchange ends before the loop goes on, and it is
    // answered before any later one.
    while (!exchanges_.empty()) {
        advanceAll();
        if (exchanges_.front()->stage == Exchange::Stage::Ended) {
            answer(0);
            startWaiting();
            return;
        }
        poll(std::chrono::milliseconds(1000));
    }
}

}  // namespace quorvel::platform
