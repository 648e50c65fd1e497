#include "platform/http/HttpClientTransport.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/http/TlsTrust.h"
#include "platform/http/UrlEncoding.h"

namespace quorvel::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A reply body larger than this ends the request as a failure.
constexpr std::size_t kMaxResponseBytes = 64u * 1024u * 1024u;
constexpr int kMaxRedirects = 5;

// Why the last TLS handshake did not verify its peer; empty when it did. Handshakes run on the
// main thread only.
std::string& lastVerifyFailure() {
    static auto* failure = new std::string;
    return *failure;
}

int onVerify(int preverified, X509_STORE_CTX* context) {
    if (preverified == 0 && lastVerifyFailure().empty()) {
        lastVerifyFailure() = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context));
    }
    return preverified;
}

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

/// "user:password" of a URL's user information, decoded.
std::string credentials(const std::string& userInfo) {
    std::size_t colon = userInfo.find(':');
    std::string user = percentDecode(userInfo.substr(0, colon));
    std::string password =
        colon == std::string::npos ? std::string() : percentDecode(userInfo.substr(colon + 1));
    return user + ":" + password;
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

std::string hostField(const HttpUrl& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return url.explicitPort ? host + ":" + std::to_string(url.port) : host;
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

/// While it lives, a write to a connection the peer closed cannot end the process with SIGPIPE:
/// the signal is blocked on this thread, and one raised meanwhile is taken before it is unblocked.
/// The process's own handling of the signal is left as it is.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlocked() {
        if (!wasPending_) {
            sigset_t pending;
            sigemptyset(&pending);
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                timespec none{};
                sigtimedwait(&pipe_, nullptr, &none);
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool wasPending_ = false;
};

template <class D>
void setTimeouts(httplib::ClientImpl& client, D connect, D total) {
    auto atLeastAMillisecond = [](D d) {
        return std::max<D>(d, std::chrono::duration_cast<D>(std::chrono::milliseconds(1)));
    };
    client.set_connection_timeout(atLeastAMillisecond(std::min(connect, total)));
    client.set_read_timeout(atLeastAMillisecond(total));
    client.set_write_timeout(atLeastAMillisecond(total));
}

}  // namespace

struct HttpClientTransport::Connection {
    std::unique_ptr<httplib::ClientImpl> client;
    std::string proxy;
    void* authorities = nullptr;
};

struct HttpClientTransport::Exchange {
    std::optional<int> status;
    std::string statusLine;
    HttpHeaders headers;
    std::string body;
    std::string location;
    std::string error;
};

HttpClientTransport::HttpClientTransport() {
    MainLoop::main().addIoSource(this);
}

HttpClientTransport::~HttpClientTransport() {
    MainLoop::main().removeIoSource(this);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& entry : waiting) {
        TransportReply reply;
        reply.error = "the transfer was cancelled";
        if (entry.done) {
            entry.done(std::move(reply));
        }
    }
    // The clients close their connections before the stores they verify with go.
    {
        SigpipeBlocked quiet;
        connections_.clear();
    }
    for (auto& [key, store] : authorities_) {
        X509_STORE_free(static_cast<X509_STORE*>(store));
    }
}

void HttpClientTransport::send(TransportRequest request, std::function<void(TransportReply)> done) {
    waiting_.push_back(Waiting{std::move(request), std::move(done)});
}

void HttpClientTransport::processIo() {
    if (waiting_.empty() || performing_) {
        return;
    }
    performing_ = true;
    TransportReply reply;
    {
        SigpipeBlocked quiet;
        reply = perform(waiting_.front().request);
    }
    auto done = std::move(waiting_.front().done);
    waiting_.pop_front();
    performing_ = false;
    if (done) {
        done(std::move(reply));
    }
}

void* HttpClientTransport::authorities(const TlsTrust& trust) {
    static const std::string systemFile = X509_get_default_cert_file();
    static const std::string systemFolder = X509_get_default_cert_dir();
    std::pair key{trust.certificateFile, trust.certificateDirectory};
    if (auto found = authorities_.find(key); found != authorities_.end()) {
        return found->second;
    }
    // The file's authorities and the folder looked up by hash, trusted certificates first and a
    // trusted intermediate ending a chain. A part of the system's store that is missing is left
    // out; a part the environment names must read.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        return nullptr;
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
    if (!ok) {
        X509_STORE_free(store);
        return nullptr;
    }
    return authorities_.emplace(std::move(key), store).first->second;
}

HttpClientTransport::Connection* HttpClientTransport::connection(const HttpUrl& url,
                                                                 std::string* failure) {
    std::string proxy = proxyFor(url);
    void* store = nullptr;
    if (url.https) {
        const TlsTrust trust = TlsTrust::fromEnvironment();
        store = authorities(trust);
        if (store == nullptr) {
            *failure = "the certificate authorities could not be read" +
                       (trust.problem() ? " (" + *trust.problem() + ")" : std::string());
            return nullptr;
        }
    }
    std::string key =
        (url.https ? "https://" : "http://") + url.host + " " + std::to_string(url.port);
    auto& kept = connections_[key];
    if (kept && kept->proxy == proxy && kept->authorities == store) {
        return kept.get();
    }
    auto made = std::make_unique<Connection>();
    made->proxy = proxy;
    made->authorities = store;
    if (url.https) {
        auto client = std::make_unique<httplib::SSLClient>(url.host, url.port);
        SSL_CTX* context = client->ssl_context();
        if (context == nullptr) {
            *failure = "the TLS context could not be made";
            kept.reset();
            return nullptr;
        }
        // OpenSSL verifies the peer in the handshake, against the store and the host name; the
        // handshake fails when it does not verify.
        client->enable_server_certificate_verification(false);
        SSL_CTX_set1_cert_store(context, static_cast<X509_STORE*>(store));
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, &onVerify);
        X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        bool named = isIpAddress(url.host)
                         ? X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), 0) == 1;
        if (!named) {
            *failure = "the host name cannot be checked against a certificate";
            kept.reset();
            return nullptr;
        }
        made->client = std::move(client);
    } else {
        made->client = std::make_unique<httplib::ClientImpl>(url.host, url.port);
    }
    httplib::ClientImpl& client = *made->client;
    client.set_keep_alive(true);
    client.set_follow_location(false);
    client.set_url_encode(false);
    client.set_decompress(true);
    if (!proxy.empty()) {
        auto parsed =
            parseHttpUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
        if (!parsed || parsed->https) {
            *failure = "the proxy " + proxy + " is not supported";
            kept.reset();
            return nullptr;
        }
        client.set_proxy(parsed->host, parsed->explicitPort ? parsed->port : 1080);
        if (!parsed->userInfo.empty()) {
            std::string userPassword = credentials(parsed->userInfo);
            std::size_t colon = userPassword.find(':');
            client.set_proxy_basic_auth(userPassword.substr(0, colon),
                                        userPassword.substr(colon + 1));
        }
    }
    kept = std::move(made);
    return kept.get();
}

HttpClientTransport::Exchange HttpClientTransport::exchange(const HttpUrl& url,
                                                            const TransportRequest& request,
                                                            SteadyClock::time_point deadline,
                                                            std::string* failure) {
    Exchange result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        Connection* kept = connection(url, failure);
        if (kept == nullptr) {
            result.error = "the request failed: " + *failure;
            return result;
        }
        httplib::ClientImpl& client = *kept->client;
        const auto remaining = deadline - SteadyClock::now();
        if (remaining <= SteadyClock::duration::zero()) {
            result.error = "the request timed out";
            return result;
        }
        setTimeouts(
            client,
            std::chrono::duration_cast<SteadyClock::duration>(request.configuration.connectTimeout),
            remaining);

        httplib::Request out;
        out.method = httpMethodName(request.method);
        out.path = wireTarget(url.target);
        for (const auto& [name, value] : request.headers) {
            out.headers.emplace(name, value);
        }
        if (request.headers.find("Host") == request.headers.end()) {
            out.headers.emplace("Host", hostField(url));
        }
        if (!url.userInfo.empty() &&
            request.headers.find("Authorization") == request.headers.end()) {
            out.headers.emplace("Authorization", "Basic " + base64(credentials(url.userInfo)));
        }
        out.body = request.body;
        bool answered = false;
        bool tooLarge = false;
        std::string body;
        out.response_handler = [&](const httplib::Response&) {
            answered = true;
            return true;
        };
        out.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                   std::uint64_t) {
            if (body.size() + size > kMaxResponseBytes) {
                tooLarge = true;
                return false;
            }
            body.append(data, size);
            return true;
        };
        out.progress = [&](std::uint64_t, std::uint64_t) { return SteadyClock::now() < deadline; };

        const bool reused = client.is_socket_open() != 0;
        lastVerifyFailure().clear();
        httplib::Response in;
        httplib::Error error = httplib::Error::Success;
        if (client.send(out, in, error) && error == httplib::Error::Success) {
            result.status = in.status;
            result.statusLine = in.version + " " + std::to_string(in.status);
            if (!in.reason.empty()) {
                result.statusLine += " " + in.reason;
            }
            for (const auto& [name, value] : in.headers) {
                auto it = result.headers.find(name);
                if (it == result.headers.end()) {
                    result.headers.emplace(name, value);
                } else {
                    it->second += ", " + value;
                }
            }
            result.body = std::move(body);
            result.location = in.get_header_value("Location");
            return result;
        }
        // A kept connection the server closed before the request could be written: the request
        // goes once more, on a fresh connection. Once it was written the server may have taken
        // it, so a connection lost while waiting for the answer ends the call without a reply
        // (the caller's own retry rules then apply) rather than sending it twice.
        if (reused && !answered && attempt == 0 && error == httplib::Error::Write &&
            SteadyClock::now() < deadline) {
            client.stop();
            continue;
        }
        const bool late = SteadyClock::now() + std::chrono::milliseconds(5) >= deadline;
        if (tooLarge) {
            result.error = "the response is too large";
        } else if (error == httplib::Error::ConnectionTimeout ||
                   (late && error != httplib::Error::SSLConnection)) {
            result.error = "the request timed out";
        } else if (!lastVerifyFailure().empty()) {
            result.error = "the request failed: the server's certificate was not accepted: " +
                           lastVerifyFailure();
        } else {
            result.error =
                "the request failed: " + httplib::to_string(error) + " (" + hostField(url) + ")";
        }
        return result;
    }
    return result;
}

TransportReply HttpClientTransport::perform(TransportRequest& request) {
    const auto deadline =
        SteadyClock::now() +
        std::chrono::duration_cast<SteadyClock::duration>(
            std::max(request.configuration.timeout, Duration(std::chrono::milliseconds(1))));
    TransportReply reply;
    TransportRequest current = request;
    for (int redirects = 0;; ++redirects) {
        auto url = parseHttpUrl(current.url);
        if (!url) {
            reply.error = "the request failed: the URL " + current.url + " is not supported";
            return reply;
        }
        std::string failure;
        Exchange answer = exchange(*url, current, deadline, &failure);
        if (!answer.status) {
            reply.error = answer.error;
            return reply;
        }
        const int status = *answer.status;
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (!redirect || answer.location.empty()) {
            reply.status = answer.status;
            reply.statusLine = std::move(answer.statusLine);
            reply.headers = std::move(answer.headers);
            reply.body = std::move(answer.body);
            return reply;
        }
        if (redirects == kMaxRedirects) {
            reply.error = "the request failed: more than 5 redirects";
            return reply;
        }
        std::string next = resolveUrlReference(current.url, answer.location);
        auto nextUrl = parseHttpUrl(next);
        if (!nextUrl) {
            reply.error = "the request failed: a redirect to " + next + ", which is not supported";
            return reply;
        }
        if (url->https && !nextUrl->https) {
            reply.error = "the request failed: a redirect from https to http is refused";
            return reply;
        }
        // 303 asks for a GET; so do 301 and 302 after a POST. 307 and 308 keep the method.
        if ((status == 303 && current.method != HttpMethod::Head) ||
            ((status == 301 || status == 302) && current.method == HttpMethod::Post)) {
            current.method = HttpMethod::Get;
            current.body.clear();
            current.headers.erase("Content-Type");
        }
        // Credentials stay with the server they were meant for.
        if (nextUrl->https != url->https || nextUrl->host != url->host ||
            nextUrl->port != url->port) {
            current.headers.erase("Authorization");
            current.headers.erase("Cookie");
        }
        current.url = std::move(next);
    }
}

}  // namespace quorvel::platform
