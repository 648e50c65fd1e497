#include "platform/http/HttpClientTransport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <tuple>

#include "platform/clock/Clock.h"
#include "platform/http/HttpWire.h"
#include "platform/http/LookupThreads.h"
#include "platform/http/TlsTrust.h"
#include "platform/http/UrlEncoding.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel::platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
// Idle connections kept for the next requests (each kept at most kMaxIdleSeconds unused).
constexpr long kMaxKeptConnections = 8;
// Of a name's addresses, the next is tried when one has not answered within this.
constexpr long kHappyEyeballsMs = 200;
// The longest a wait of the loop blocks in one go.
constexpr long long kMaxPollMs = 1000;
// With the real clock, the reply bytes one turn of the loop reads at most: a peer that sends
// without end keeps the loop's timers and tasks waiting a few milliseconds at a time, not for the
// hundreds of kilobytes libcurl would read in one go.
constexpr std::size_t kTurnBytes = 256 * 1024;
// The failure of an exchange the transport let go of before its end.
constexpr const char* kCancelled = "the transfer was cancelled";
// Requests sent while the transport is destroyed (from the completions it calls then) that the
// destructor answers before it returns. One sent from the answer to an exchange that was in flight
// is 1 deep, one sent from the answer to that one 2 deep, and so on: a chain this deep is answered
// whole, which covers the retries of any retry policy, however many exchanges were in flight.
constexpr std::size_t kDepthWhileDestroyed = 16;
// And at most this many for each exchange that was in flight, for completions that send several
// requests from one answer (whose chains would grow twice as wide at each depth). Past either
// bound, a request is never answered: a completion that sends again from every answer would be
// called without end, and once the destructor returned, its owner may be gone with the transport.
// Its completion is released without a call. The transport's own work for a thousand answers is
// about a millisecond.
constexpr std::size_t kSendsForEachExchangeWhileDestroyed = 32;
// Name lookup threads at once, at most, those waited on and those given up on alike (each holds a
// thread and up to four descriptors, the copy that tells when it ended included, until the name
// server answers or the system's resolver gives up): past it a request that needs a lookup waits
// for one of them to end.
constexpr std::size_t kMaxLookupThreads = 32;
// Of those, the lookup threads of one name for one port at most (libcurl keeps a name's addresses
// for each port; the name with its trailing dot and without counted as one), those given up on
// included: a name whose name server never answers holds no more, and other names are looked up
// meanwhile. (A name is looked up once at a time for each port: a request that needs a name being
// looked up for its port waits for that lookup; one for another port starts beside it.)
constexpr std::size_t kMaxLookupsOfAName = 2;
// The failure of a request whose time was up while it waited for a lookup, and the console's line.
const std::string& lookupsAtTheBound() {
    static const std::string text =
        std::to_string(kMaxLookupThreads) + " name lookups run, the most at once";
    return text;
}

/// The failure of a request whose time was up while it waited for a lookup of `name`: for one of
/// the lookups that run to end (`bound`), or for that name's.
std::string timedOutWaiting(const std::string& name, bool bound) {
    return bound ? "the request timed out waiting to look up the name " + name + ": " +
                       lookupsAtTheBound()
                 : "the request timed out waiting for the lookup of the name " + name;
}

void initialiseLibcurl() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)initialised;
}

/// libcurl's socket callback: `what` the transfers wait for on `fd` now (CURL_POLL_REMOVE: nothing
/// any more), kept in `waitedOn` (a std::set<int>).
int onSocketWaitedOn(CURL*, curl_socket_t fd, int what, void* waitedOn, void*) {
    auto& sockets = *static_cast<std::set<int>*>(waitedOn);
    if (what == CURL_POLL_REMOVE) {
        sockets.erase(fd);
    } else {
        sockets.insert(fd);
    }
    return 0;
}

/// Moves the transfers of `multi` as far as they go without waiting (curl_multi_perform), then
/// tells its socket callback what each transfer waits on now, a lookup that started in this move
/// among them (curl_multi_perform alone tells that of a lookup only at the next move, if the
/// transfer is still waiting for it then).
void moveTransfers(CURLM* multi) {
    int running = 0;
    // (libcurl deprecates it for curl_multi_socket_action, which moves only the transfers its
    // socket callback says are ready: this client moves them all at each turn.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_multi_socket_all(multi, &running);
#pragma GCC diagnostic pop
}

/// Whether `host` (lower-case, without brackets) names this machine: "localhost" or a name under
/// it, an IPv4 address of 127.0.0.0/8 however it is spelt ("127.1", "2130706433"), "::1" or an
/// IPv4 loopback address mapped into IPv6.
bool isLoopback(std::string host) {
    if (!host.empty() && host.back() == '.') {
        host.pop_back();
    }
    if (host == "localhost" ||
        (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0)) {
        return true;
    }
    in_addr v4{};
    if (host.find(':') == std::string::npos && inet_aton(host.c_str(), &v4) != 0) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    const std::string address = host.substr(0, host.find('%'));
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6) || IN6_IS_ADDR_V4COMPAT(&v6);
        return IN6_IS_ADDR_LOOPBACK(&v6) || (mapped && v6.s6_addr[12] == 127);
    }
    return false;
}

/// Whether `host` (without brackets) is an address, or a name of this machine, which libcurl
/// looks up without the system's resolver.
bool isAddress(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    const std::string address = host.substr(0, host.find('%'));
    return isLoopback(host) ||
           (host.find(':') == std::string::npos && inet_aton(host.c_str(), &v4) != 0) ||
           inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

/// The value of the environment variable `name`; empty when it is not set (libcurl takes an empty
/// value for none).
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

/// Whether libcurl's rule for `no_proxy` (a list of names and addresses separated by commas or
/// blanks, or "*") sends a request to `host` (as libcurl reads it from the URL: an IPv4 address
/// written out in four decimal parts, without brackets) direct: a name matches itself and the
/// names under it (a dot before or after it is left out, of the name and of the entry), an IPv4
/// address the addresses and the networks ("192.0.2.0/24") written; anything else, an IPv6
/// address too, is compared as a name.
bool proxyPassedOver(std::string host, const std::string& noProxy) {
    if (host.empty() || noProxy.empty()) {
        return false;
    }
    if (noProxy == "*") {
        return true;
    }
    in_addr address{};
    const bool ipv4 = inet_pton(AF_INET, host.c_str(), &address) == 1;
    if (!ipv4 && host.back() == '.') {
        host.pop_back();
    }
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    auto sameLetters = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
                   return std::tolower(x) == std::tolower(y);
               });
    };
    std::size_t at = 0;
    while (at < noProxy.size()) {
        while (at < noProxy.size() && (blank(noProxy[at]) || noProxy[at] == ',')) {
            ++at;
        }
        const std::size_t from = at;
        while (at < noProxy.size() && !blank(noProxy[at]) && noProxy[at] != ',') {
            ++at;
        }
        std::string token = noProxy.substr(from, at - from);
        if (token.empty()) {
            continue;
        }
        if (ipv4) {
            const std::size_t slash = token.find('/');
            const int bits = slash == std::string::npos ? 0 : std::atoi(token.c_str() + slash + 1);
            in_addr network{};
            if (bits < 0 || bits > 32 ||
                inet_pton(AF_INET, token.substr(0, slash).c_str(), &network) != 1) {
                continue;
            }
            const std::uint32_t mask =
                bits == 0 || bits == 32 ? 0xFFFFFFFFu : 0xFFFFFFFFu << (32 - bits);
            if (((ntohl(address.s_addr) ^ ntohl(network.s_addr)) & mask) == 0) {
                return true;
            }
            continue;
        }
        if (token.back() == '.') {
            token.pop_back();
        }
        if (!token.empty() && token.front() == '.') {
            token.erase(0, 1);
        }
        if (token.size() == host.size()) {
            if (sameLetters(token, host)) {
                return true;
            }
        } else if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
                   sameLetters(token, host.substr(host.size() - token.size()))) {
            return true;
        }
    }
    return false;
}

/// The host of `url` as libcurl reads it (its own parser: an IPv4 address written short, in
/// decimal, in hex or in octal comes out in four decimal parts; a trailing dot stays), without
/// brackets; the host as written when libcurl does not read it.
std::string hostAsLibcurlReads(const HttpUrl& url, const std::string& wire) {
    std::string host = url.host;
    if (CURLU* parsed = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, wire.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME | CURLU_PATH_AS_IS) ==
                CURLUE_OK &&
            curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
            host = part;
            curl_free(part);
        }
        curl_url_cleanup(parsed);
    }
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

/// A name libcurl looks up, and the port of the connection it is looked up for: libcurl keeps
/// the addresses it found by both; whether it is a proxy's. No name: none is looked up.
struct LookedUp {
    std::string name;
    int port = 0;
    bool proxy = false;
};

/// The names libcurl looks up for a request to `url` (handed to libcurl as `wire`), in order: the
/// proxy's when it goes through one, else the server's; then the server's when a socks proxy that
/// is given the address (socks4, socks5) is the first. The proxy is the one libcurl takes from the
/// environment: not for a host of `no_proxy` (else `NO_PROXY`), matched as libcurl reads the host;
/// for https `https_proxy` (else `HTTPS_PROXY`), for http `http_proxy` only; else `all_proxy`
/// (else `ALL_PROXY`); at the port it names, else 443 for an https proxy and 1080 for the others.
/// None for loopback, which never goes through a proxy, nor for a proxy libcurl does not take (no
/// lookup starts then).
std::pair<LookedUp, LookedUp> lookedUpFor(const HttpUrl& url, const std::string& wire) {
    const LookedUp server{url.host, url.port};
    if (isLoopback(url.host)) {
        return {server, {}};
    }
    std::string noProxy = environment("no_proxy");
    if (noProxy.empty()) {
        noProxy = environment("NO_PROXY");
    }
    if (!noProxy.empty() && proxyPassedOver(hostAsLibcurlReads(url, wire), noProxy)) {
        return {server, {}};
    }
    std::string proxy = environment(url.https ? "https_proxy" : "http_proxy");
    for (const char* next : {url.https ? "HTTPS_PROXY" : nullptr, "all_proxy", "ALL_PROXY"}) {
        if (proxy.empty() && next != nullptr) {
            proxy = environment(next);
        }
    }
    if (proxy.empty()) {
        return {server, {}};
    }
    // Read as libcurl reads it; a scheme it does not take fails the request before any lookup.
    std::string scheme;
    std::string host;
    int port = 0;
    if (CURLU* parsed = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(parsed, CURLUPART_URL, proxy.c_str(),
                         CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME) == CURLUE_OK) {
            if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
                scheme = part;
                curl_free(part);
            }
            if (curl_url_get(parsed, CURLUPART_HOST, &part, CURLU_URLDECODE) == CURLUE_OK) {
                host = part;
                curl_free(part);
            }
            if (curl_url_get(parsed, CURLUPART_PORT, &part, 0) == CURLUE_OK) {
                port = std::atoi(part);
                curl_free(part);
            }
        }
        curl_url_cleanup(parsed);
    }
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (port == 0) {
        port = scheme == "https" ? 443 : 1080;
    }
    if (scheme == "socks" || scheme == "socks4" || scheme == "socks5") {
        return {{host, port, true}, server};
    }
    if (scheme == "http" || scheme == "https" || scheme == "socks4a" || scheme == "socks5h") {
        return {{host, port, true}, {}};
    }
    return {};
}

std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

/// "host:port", as failures and the console name the server.
std::string hostAndPort(const HttpUrl& url) {
    return bracketed(url.host) + ":" + std::to_string(url.port);
}

/// The failure of a request to `url` whose name lookup found no address, from libcurl's `result`
/// and error text: the server's name (as the proxy's lookup names the proxy).
std::string noAddress(CURLcode result, const std::string& errorText, const HttpUrl& url) {
    if (result == CURLE_COULDNT_RESOLVE_PROXY) {
        return "the request failed: " + errorText + " (" + hostAndPort(url) + ")";
    }
    return "the request failed: the name " + url.host + " cannot be looked up";
}

/// The URL handed to libcurl: the request's, with every byte outside ASCII in its path and query
/// percent-encoded (libcurl would encode the path's and not the query's) and no fragment.
std::string wireUrl(const HttpUrl& url) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = url.https ? "https://" : "http://";
    if (!url.userInfo.empty()) {
        out += url.userInfo + "@";
    }
    out += bracketed(url.host);
    if (url.explicitPort) {
        out += ":" + std::to_string(url.port);
    }
    for (unsigned char c : url.target) {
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

bool readable(const std::string& path, bool folder) {
    std::error_code ec;
    return folder ? std::filesystem::is_directory(path, ec)
                  : std::filesystem::is_regular_file(path, ec);
}

/// The authorities `trust` names, or the system's: the file's and the folder looked up by hash,
/// trusted certificates first and a trusted intermediate ending a chain. A part of the system's
/// store that is missing is left out; a part the environment names must read (null when not).
/// The system's bundle is not read here: parsed whole, some 140 authorities, it would hold the
/// loop tens of milliseconds before the first TLS connection. Its hashed folder holds the same
/// (the system's update of its authorities writes both) and is read a certificate at a time, as
/// chains ask for them, so it stands in for the bundle, also where the environment names a folder
/// only; `bundleLater` names the bundle, to be read when a chain is not verified without it.
X509_STORE* readAuthorities(const TlsTrust& trust, const SystemAuthorities& system,
                            std::string& bundleLater) {
    bundleLater.clear();
    X509_STORE* store = X509_STORE_new();
    bool ok = store != nullptr;
    if (ok && trust.certificateFile) {
        ok = X509_STORE_load_file(store, trust.certificateFile->c_str()) == 1;
    } else if (readable(system.bundle, false)) {
        bundleLater = system.bundle;
    }
    if (ok && trust.certificateDirectory) {
        ok = X509_STORE_load_path(store, trust.certificateDirectory->c_str()) == 1;
    }
    const bool folderServes = !trust.certificateDirectory || !trust.certificateFile;
    if (ok && folderServes && readable(system.folder, true)) {
        ok = X509_STORE_load_path(store, system.folder.c_str()) == 1;
    }
    if (ok) {
        ok =
            X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) == 1;
    }
    ERR_clear_error();
    if (!ok) {
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

/// The failure of a request that found no descriptor left for `what`, told on the console once.
std::string noDescriptor(const std::string& what, int error) {
    tellOnce(std::string("HTTP: the process has no descriptor left (") + std::strerror(error) +
             "): requests fail until some are closed");
    return "the request failed: no descriptor left for " + what + " (" + std::strerror(error) + ")";
}

/// Whether the process can have a descriptor now: 0 when it can, else why not (EMFILE or ENFILE),
/// counted as a shortage.
int noDescriptorLeft() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    const int error = errno;
    if (error != EMFILE && error != ENFILE) {
        return 0;
    }
    LookupThreads::ofProcess().ranOut(error);
    return error;
}

/// The verdict on a chain that an authority could not be read for, the process having no
/// descriptor left to read it with: the chain is refused as it is, and the request fails naming
/// the want of a descriptor, not the peer's certificate.
constexpr long kNoDescriptorForAnAuthority = X509_V_ERR_APPLICATION_VERIFICATION;

/// Whether a chain refused with `error` may lack only an authority that was not read: no issuer
/// of it found among those read.
bool authorityMissing(long error) {
    return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
           error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
           error == X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE ||
           error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
           error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN;
}

/// `text` with the user information of each URL in it left out: libcurl quotes a proxy setting
/// whole in some of its messages ("Unsupported proxy syntax in 'http://user:secret@proxy:99999'").
std::string withoutCredentials(std::string text) {
    for (std::size_t at = text.find("://"); at != std::string::npos;
         at = text.find("://", at + 3)) {
        const std::size_t start = at + 3;
        const std::size_t end = std::min(text.find_first_of("'\" \t", start), text.size());
        const std::size_t user = text.find_last_of('@', end - 1);
        if (end > start && user != std::string::npos && user >= start) {
            text.erase(start, user + 1 - start);
        }
    }
    return text;
}

/// The failure of a request whose authorities (`trust`'s) could not be read: for want of a
/// descriptor when the process had none left as they were read (`shortage`: EMFILE, ENFILE).
std::string authoritiesUnreadable(const TlsTrust& trust, int shortage) {
    if (auto problem = trust.problem()) {
        return "the request failed: the certificate authorities could not be read (" + *problem +
               ")";
    }
    if (shortage != 0) {
        return noDescriptor("the certificate authorities", shortage);
    }
    return "the request failed: the certificate authorities could not be read";
}

/// Whether `address` is `ip` (as libcurl writes it) at `port`.
bool isEndpoint(const sockaddr_storage& address, const char* ip, int port) {
    if (ip == nullptr) {
        return false;
    }
    std::string text = ip;
    text = text.substr(0, text.find('%'));
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        in_addr parsed{};
        return inet_pton(AF_INET, text.c_str(), &parsed) == 1 &&
               parsed.s_addr == v4.sin_addr.s_addr && ntohs(v4.sin_port) == port;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        in6_addr parsed{};
        return inet_pton(AF_INET6, text.c_str(), &parsed) == 1 &&
               std::memcmp(&parsed, &v6.sin6_addr, sizeof parsed) == 0 &&
               ntohs(v6.sin6_port) == port;
    }
    return false;
}

/// Whether the socket `fd` is connected from `localIp`:`localPort` to `peerIp`:`peerPort`.
bool connects(int fd, const char* localIp, int localPort, const char* peerIp, int peerPort) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
           ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
           isEndpoint(local, localIp, localPort) && isEndpoint(peer, peerIp, peerPort);
}

/// The verdict on the chain of the TLS connection of `easy` that failed verification: its proxy's,
/// else its server's.
long verdictOf(CURL* easy) {
    long verified = X509_V_OK;
    curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &verified);
    if (verified == X509_V_OK) {
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verified);
    }
    return verified;
}

bool idempotent(HttpMethod method) {
    return method != HttpMethod::Post && method != HttpMethod::Patch;
}

bool sameOrigin(const HttpUrl& a, const HttpUrl& b) {
    return a.https == b.https && a.host == b.host && a.port == b.port;
}

}  // namespace

// The authorities of one trust, read once, and what the transfers verified by them share.
struct HttpClientTransport::Authorities {
    TlsTrust trust;
    SystemAuthorities system;
    /// Null until a TLS connection needs it, to an https server or an https proxy (and while it
    /// cannot be read).
    X509_STORE* store = nullptr;
    /// The system's bundle while it is still to be read into the store; empty once it was, or
    /// where it has no part.
    std::string bundleLater;
    /// TLS sessions, kept connections and looked-up names.
    CURLSH* share = nullptr;
    /// When the store could not be read the last time, whether the process had no descriptor
    /// left then (EMFILE, ENFILE; 0 when it had).
    int unreadFor = 0;

    /// Reads the store unless it was; whether it could be (it is read again next time when not).
    bool read() {
        if (store == nullptr) {
            store = readAuthorities(trust, system, bundleLater);
            unreadFor = store == nullptr ? noDescriptorLeft() : 0;
        }
        return store != nullptr;
    }

    /// Hands a new TLS connection, to a server or a proxy, the store of authorities read once.
    static CURLcode useStore(CURL*, void* context, void* self) {
        auto& authorities = *static_cast<Authorities*>(self);
        if (!authorities.read()) {
            return CURLE_SSL_CACERT_BADFILE;
        }
        auto* tls = static_cast<SSL_CTX*>(context);
        SSL_CTX_set1_cert_store(tls, authorities.store);
        SSL_CTX_set_cert_verify_callback(tls, &Authorities::verify, self);
        return CURLE_OK;
    }

    /// Verifies a peer's chain. One that the authorities read so far do not verify is verified
    /// again once the system's bundle is read into the store too (the first time only: the store
    /// keeps it for every later chain). One refused for want of an issuer while the process has
    /// no descriptor left (an authority of the folder, or the bundle, could not be opened) is
    /// refused as kNoDescriptorForAnAuthority.
    static int verify(X509_STORE_CTX* chain, void* self) {
        auto& authorities = *static_cast<Authorities*>(self);
        int verified = X509_verify_cert(chain);
        if (verified <= 0 && !authorities.bundleLater.empty()) {
            verified = authorities.verifyWithTheBundle(chain, verified);
        }
        if (verified <= 0 && authorityMissing(X509_STORE_CTX_get_error(chain)) &&
            noDescriptorLeft() != 0) {
            X509_STORE_CTX_set_error(chain, static_cast<int>(kNoDescriptorForAnAuthority));
            // (The failures to open an authority's file, which libcurl would report in place of
            // the verdict.)
            ERR_clear_error();
        }
        return verified;
    }

    /// Verifies `chain`, refused so far (`verified`), again with the system's bundle read into the
    /// store; the verdict.
    int verifyWithTheBundle(X509_STORE_CTX* chain, int verified) {
        const std::string bundle = std::move(bundleLater);
        bundleLater.clear();
        // (A bundle that does not read adds nothing: the first verdict stands. One that could not
        // be opened for want of a descriptor is read by a later chain.)
        const bool added = X509_STORE_load_file(store, bundle.c_str()) == 1;
        ERR_clear_error();
        if (!added && noDescriptorLeft() != 0) {
            bundleLater = bundle;
        }
        X509_STORE_CTX* again = added ? X509_STORE_CTX_new() : nullptr;
        if (again == nullptr ||
            X509_STORE_CTX_init(again, X509_STORE_CTX_get0_store(chain),
                                X509_STORE_CTX_get0_cert(chain),
                                X509_STORE_CTX_get0_untrusted(chain)) != 1 ||
            X509_VERIFY_PARAM_set1(X509_STORE_CTX_get0_param(again),
                                   X509_STORE_CTX_get0_param(chain)) != 1) {
            X509_STORE_CTX_free(again);
            ERR_clear_error();
            return verified;
        }
        // The TLS connection takes the second verdict, its chain and its error, from `chain`.
        const int second = X509_verify_cert(again);
        X509_STORE_CTX_set_error(chain, X509_STORE_CTX_get_error(again));
        X509_STORE_CTX_set_error_depth(chain, X509_STORE_CTX_get_error_depth(again));
        X509_STORE_CTX_set0_verified_chain(chain, X509_STORE_CTX_get1_chain(again));
        X509_STORE_CTX_set_current_cert(chain, nullptr);
        X509_STORE_CTX_free(again);
        ERR_clear_error();
        return second;
    }

    ~Authorities() {
        if (share != nullptr) {
            curl_share_cleanup(share);
        }
        X509_STORE_free(store);
    }
};

struct HttpClientTransport::Exchange {
    /// The request of the current hop (a redirect changes it).
    TransportRequest request;
    std::function<void(TransportReply)> done;
    SteadyClock::time_point deadline;
    /// When the connect time-out of the current hop is up: the wait for a lookup counts.
    SteadyClock::time_point connectBy;
    bool started = false;
    bool ended = false;
    int redirects = 0;
    HttpUrl url;
    std::string wire;
    CURL* easy = nullptr;
    curl_slist* fields = nullptr;
    curl_slist* proxyFields = nullptr;
    /// The reply bytes read in this turn of the loop (the transport's count), and whether the
    /// transfer waits for the next turn (libcurl holds what it read meanwhile).
    std::size_t* turnBytes = nullptr;
    bool paused = false;
    /// The authorities the hop is verified against.
    TlsTrust trust;
    std::unique_ptr<ReplyReader> reader;
    /// Attempts of the hop (libcurl makes a second one on a fresh connection when a kept one was
    /// lost before any byte of the answer), and what was written before the first.
    int attempts = 0;
    curl_off_t writtenBefore = 0;
    bool resendRefused = false;
    /// The transport's sockets, and whether the one the hop's request goes on could not be told.
    Sockets* sockets = nullptr;
    bool socketUnknown = false;
    /// The names libcurl looks up for this hop (lookedUpFor), and how many sockets the hop opened:
    /// a socks proxy's connection is open before the server's name is looked up.
    LookedUp firstLookup;
    LookedUp secondLookup;
    int socketsOpened = 0;
    /// The name of the hop's last lookup and the port it is for; whether it started; what it waits
    /// for when it could not (the hop begins again once it may, or fails when its time is up), and
    /// since when news of that name for that port counts; when it could not have a descriptor, why
    /// (EMFILE, ENFILE); the same for the socket of its connection.
    std::string lookupName;
    int lookupPort = 0;
    bool lookupStarted = false;
    LookupThreads::Wait lookupWait = LookupThreads::Wait::None;
    std::uint64_t lookupWaitSince = 0;
    bool waitingForLookup = false;
    /// What the hop waited for last before it began again (None: it did not wait), and the name:
    /// a time that runs out before its connection opened ran out waiting for that lookup.
    LookupThreads::Wait waitedFor = LookupThreads::Wait::None;
    std::string waitedForName;
    int lookupDescriptors = 0;
    int socketDescriptors = 0;
    /// The process's count of descriptor shortages when this hop's lookup started.
    std::size_t shortagesAtLookup = 0;
    char errorText[CURL_ERROR_SIZE] = {};
    TransportReply reply;

    ~Exchange() { freeFields(); }

    void freeFields() {
        curl_slist_free_all(fields);
        curl_slist_free_all(proxyFields);
        fields = nullptr;
        proxyFields = nullptr;
    }

    /// The reply's framing leaves the connection out of step: it is closed after this hop.
    void closeIfOutOfStep() {
        if (!reader->reusable()) {
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
        }
    }

    static size_t onHead(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        const size_t n = size * count;
        if (!self->reader->headLine(data, n)) {
            return 0;
        }
        self->closeIfOutOfStep();
        return n;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Exchange*>(user);
        const size_t n = size * count;
        if (self->turnBytes != nullptr) {
            if (*self->turnBytes >= kTurnBytes) {
                self->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            *self->turnBytes += n;
        }
        if (!self->reader->bodyBytes(data, n)) {
            return 0;
        }
        self->closeIfOutOfStep();
        return n;
    }

    // The sockets of libcurl's connections, so that the transport can tell which kept ones are
    // out of step. A socket libcurl opens for the hop's connection (to the server, or to a proxy)
    // is the hop's own while it runs.
    static curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Exchange*>(user);
        const curl_socket_t fd =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd != CURL_SOCKET_BAD) {
            (*self->sockets)[fd] = self;
            ++self->socketsOpened;
        } else if (errno == EMFILE || errno == ENFILE) {
            self->socketDescriptors = errno;
            LookupThreads::ofProcess().ranOut(errno);
        }
        return fd;
    }

    // A connection is closed through the callback of the transfer that opened it, which may have
    // ended long before: it is given the transport's record, not the exchange.
    static int onCloseSocket(void* sockets, curl_socket_t fd) {
        static_cast<Sockets*>(sockets)->erase(fd);
        return ::close(fd);
    }

    // Called before each attempt's request is written, on the connection it goes on: a fresh one
    // of the hop's own, or a kept one, which is the hop's from now on. A second attempt of a
    // request that is not idempotent goes only when the first wrote nothing.
    static int onAttempt(void* user, char* peerIp, char* localIp, int peerPort, int localPort) {
        auto* self = static_cast<Exchange*>(user);
        self->socketUnknown = true;
        for (auto& [fd, owner] : *self->sockets) {
            if (connects(fd, localIp, localPort, peerIp, peerPort)) {
                owner = self;
                self->socketUnknown = false;
                break;
            }
        }
        curl_off_t written = 0;
        long size = 0;
        if (curl_easy_getinfo(self->easy, CURLINFO_REQUEST_SIZE, &size) == CURLE_OK) {
            written = size;
        }
        if (++self->attempts == 1) {
            self->writtenBefore = written;
            return CURL_PREREQFUNC_OK;
        }
        if (!idempotent(self->request.method) && written > self->writtenBefore) {
            self->resendRefused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    // Called before libcurl looks a name up (an address too, which needs no thread): the proxy's
    // or the server's, the server's after a socks proxy's connection (a lookup libcurl waits on
    // through that connection, which LookupThreads does not see run). A lookup that may not start
    // fails the hop; hopEnded tells why, and the hop begins again once it may (resumeLookups).
    static int onLookup(void*, void*, void* user) {
        auto* self = static_cast<Exchange*>(user);
        const LookedUp& lookup = self->socketsOpened > 0 && !self->secondLookup.name.empty()
                                     ? self->secondLookup
                                     : self->firstLookup;
        if (lookup.name.empty() || isAddress(lookup.name)) {
            return 0;
        }
        LookupThreads& lookups = LookupThreads::ofProcess();
        const LookupThreads::Start start =
            lookups.starting(lookup.name, lookup.port, kMaxLookupThreads, kMaxLookupsOfAName);
        self->lookupName = lookup.name;
        self->lookupPort = lookup.port;
        if (start.allowed) {
            self->shortagesAtLookup = lookups.shortages();
            self->lookupStarted = true;
            return 0;
        }
        self->lookupWait = start.wait;
        self->lookupWaitSince = start.at;
        self->lookupDescriptors = start.error;
        return 1;
    }
};

HttpClientTransport::HttpClientTransport()
    : HttpClientTransport(SystemAuthorities::ofThisSystem()) {}

HttpClientTransport::HttpClientTransport(SystemAuthorities system) : system_(std::move(system)) {
    initialiseLibcurl();
    multi_ = curl_multi_init();
    if (multi_ != nullptr) {
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxKeptConnections);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &onSocketWaitedOn);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, &waitedOn_);
    }
    MainLoop::main().addIoSource(this);
}

HttpClientTransport::~HttpClientTransport() {
    // From here on nothing starts: a request sent now (from a completion called below) is kept,
    // and answered as cancelled below, after the exchanges in flight, before the transport is gone;
    // or, past the bounds, dropped at once.
    closing_ = true;
    // (A completion that is being called, which destroys the transport, may return into it.)
    *destroyed_ = true;
    MainLoop::main().removeIoSource(this);
    auto exchanges = std::move(exchanges_);
    exchanges_.clear();
    maxSendsWhileClosing_ =
        kSendsForEachExchangeWhileDestroyed * std::max<std::size_t>(exchanges.size(), 1);
    closingDepth_ = 0;
    for (auto& exchange : exchanges) {
        if (exchange->easy != nullptr) {
            removeHandle(*exchange);
            curl_easy_cleanup(exchange->easy);
            exchange->easy = nullptr;
        }
        // Released here, once called: a request sent as what it holds goes is one deeper too.
        auto done = std::move(exchange->done);
        exchange->done = nullptr;
        if (done) {
            TransportReply reply;
            reply.error = kCancelled;
            done(std::move(reply));
        }
    }
    // In the order they were sent; their completions may send more, one deeper.
    while (!sentWhileClosing_.empty()) {
        SentWhileClosing sent = std::move(sentWhileClosing_.front());
        sentWhileClosing_.pop_front();
        closingDepth_ = sent.depth;
        TransportReply reply;
        reply.error = kCancelled;
        sent.done(std::move(reply));
    }
    if (const std::size_t dropped = droppedTooDeep_ + droppedPastTheBound_; dropped > 0) {
        std::string which;
        if (droppedTooDeep_ > 0) {
            which = std::to_string(droppedTooDeep_) + " sent more than " +
                    std::to_string(kDepthWhileDestroyed) + " answers deep";
        }
        if (droppedPastTheBound_ > 0) {
            which += (which.empty() ? "" : "; ") + std::to_string(droppedPastTheBound_) +
                     " past the most answered, " +
                     std::to_string(kSendsForEachExchangeWhileDestroyed) +
                     " for each exchange that was in flight";
        }
        Console::log("HTTP: " + std::to_string(keptWhileClosing_ + dropped) +
                     " requests were sent while the HTTP client was destroyed: " +
                     std::to_string(keptWhileClosing_) + " answered as cancelled, " +
                     std::to_string(dropped) + " never answered (" + which +
                     "), their completions released without a call");
    }
    if (multi_ != nullptr) {
        // Its lookups still running are given up; their threads are counted until they end.
        LookupThreads::ofProcess().forget(multi_);
        curl_multi_cleanup(multi_);
    }
    // After every easy handle: a share in use is not freed.
    authorities_.clear();
}

HttpClientTransport::Authorities& HttpClientTransport::authorities(const TlsTrust& trust) {
    std::pair key{trust.certificateFile, trust.certificateDirectory};
    auto found = authorities_.find(key);
    if (found == authorities_.end()) {
        auto made = std::make_unique<Authorities>();
        made->trust = trust;
        made->system = system_;
        made->share = curl_share_init();
        if (made->share != nullptr) {
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
            curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        }
        found = authorities_.emplace(std::move(key), std::move(made)).first;
    }
    Authorities& entry = *found->second;
    return entry;
}

void HttpClientTransport::send(TransportRequest request, std::function<void(TransportReply)> done) {
    if (closing_) {
        // (From a completion the destructor calls.) Not inside the send: the destructor answers it
        // before it returns, within the bounds; past them its completion goes here, uncalled.
        if (!done) {
            return;
        }
        const std::size_t depth = closingDepth_ + 1;
        if (depth > kDepthWhileDestroyed) {
            ++droppedTooDeep_;
            return;
        }
        if (keptWhileClosing_ >= maxSendsWhileClosing_) {
            ++droppedPastTheBound_;
            return;
        }
        ++keptWhileClosing_;
        sentWhileClosing_.push_back({std::move(done), depth});
        return;
    }
    auto exchange = std::make_unique<Exchange>();
    exchange->done = std::move(done);
    exchange->request = std::move(request);
    exchanges_.push_back(std::move(exchange));
    // It starts now when it may: the caller's saves are already kept (the session keeps them
    // before it hands a request over).
    startWaiting();
    if (!processing_ && multi_ != nullptr) {
        moveTransfers(multi_);
        LookupThreads::ofProcess().update(multi_, waitedOn_);
        // (What a lookup that libcurl took in came to is known at once: the requests waiting for
        // it go on at the next turn.)
        takeEnded();
    }
}

bool HttpClientTransport::waitingForLookup() const {
    return std::any_of(exchanges_.begin(), exchanges_.end(),
                       [](const auto& exchange) { return exchange->waitingForLookup; });
}

namespace {

/// When a request that waits for a lookup stops waiting: at its time-out, or its hop's connect
/// time-out, whichever comes first (the wait counts toward both).
SteadyClock::time_point waitEnds(SteadyClock::time_point deadline,
                                 SteadyClock::time_point connectBy) {
    return std::min(deadline, connectBy);
}

}  // namespace

void HttpClientTransport::resumeLookups() {
    if (!waitingForLookup()) {
        return;
    }
    LookupThreads& lookups = LookupThreads::ofProcess();
    // (A hop begun again starts its lookup at libcurl's next move, and only one starts then: one
    // that may start a lookup begins again in a turn.)
    bool begun = false;
    auto beginAgain = [this](Exchange& exchange) {
        exchange.waitingForLookup = false;
        exchange.waitedFor = exchange.lookupWait;
        exchange.waitedForName = exchange.lookupName;
        beginHop(exchange, false);
    };
    std::map<std::pair<std::string, int>, LookupThreads::Wait> blocked;
    auto waitFor = [&](const std::string& name, int port) {
        auto found = blocked.find({name, port});
        if (found == blocked.end()) {
            found = blocked
                        .emplace(std::make_pair(name, port),
                                 lookups.blocked(name, port, kMaxLookupThreads, kMaxLookupsOfAName))
                        .first;
        }
        return found->second;
    };
    const auto now = SteadyClock::now();
    // Iterating by index: beginning a hop never adds or removes an exchange.
    for (std::size_t i = 0; i < exchanges_.size(); ++i) {
        Exchange& exchange = *exchanges_[i];
        if (!exchange.waitingForLookup) {
            continue;
        }
        const std::string& name = exchange.lookupName;
        const int port = exchange.lookupPort;
        const std::uint64_t since = exchange.lookupWaitSince;
        // What the lookup it waited for came to serves it too: no address, or an address libcurl
        // keeps.
        if (auto failure = lookups.failedSince(name, port, since)) {
            exchange.waitingForLookup = false;
            fail(exchange,
                 noAddress(static_cast<CURLcode>(failure->result), failure->text, exchange.url));
            continue;
        }
        if (lookups.answeredSince(name, port, since)) {
            beginAgain(exchange);
            continue;
        }
        const LookupThreads::Wait wait = waitFor(name, port);
        if (now >= waitEnds(exchange.deadline, exchange.connectBy)) {
            exchange.waitingForLookup = false;
            const bool bound = wait == LookupThreads::Wait::Bound ||
                               (wait != LookupThreads::Wait::Name &&
                                exchange.lookupWait == LookupThreads::Wait::Bound);
            fail(exchange, timedOutWaiting(name, bound));
        } else if (!begun && wait == LookupThreads::Wait::None) {
            begun = true;
            beginAgain(exchange);
        }
    }
}

void HttpClientTransport::poll(long long ms) {
    std::vector<curl_waitfd> ends;
    if (waitingForLookup()) {
        LookupThreads& lookups = LookupThreads::ofProcess();
        std::set<std::pair<std::string, int>> blocked;
        for (const auto& exchange : exchanges_) {
            if (!exchange->waitingForLookup) {
                continue;
            }
            const std::string& name = exchange->lookupName;
            const int port = exchange->lookupPort;
            const std::uint64_t since = exchange->lookupWaitSince;
            if (lookups.failedSince(name, port, since) ||
                lookups.answeredSince(name, port, since) ||
                (blocked.count({name, port}) == 0 &&
                 lookups.blocked(name, port, kMaxLookupThreads, kMaxLookupsOfAName) ==
                     LookupThreads::Wait::None)) {
                return;  // it may go on now
            }
            blocked.emplace(name, port);
            ms = std::min<long long>(
                ms, std::chrono::ceil<std::chrono::milliseconds>(
                        waitEnds(exchange->deadline, exchange->connectBy) - SteadyClock::now())
                        .count());
        }
        for (int fd : lookups.descriptors()) {
            ends.push_back(curl_waitfd{fd, CURL_WAIT_POLLIN, 0});
        }
    }
    curl_multi_poll(multi_, ends.data(), static_cast<unsigned>(ends.size()),
                    static_cast<int>(std::clamp<long long>(ms, 0, kMaxPollMs)), nullptr);
    // A lookup's thread may have ended meanwhile: the next count asks the kernel again (in
    // virtual time the wait is within the loop's turn).
    LookupThreads::ofProcess().waited();
}

void HttpClientTransport::startWaiting() {
    const bool oneAtATime = Clock::isVirtual();
    // Iterating by index: starting an exchange never adds or removes one.
    for (std::size_t i = 0; i < exchanges_.size(); ++i) {
        Exchange& exchange = *exchanges_[i];
        if (!exchange.started) {
            exchange.started = true;
            // The time-out counts from the start of the exchange, not from the wait before it.
            exchange.deadline =
                SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                         std::max(exchange.request.configuration.timeout,
                                                  Duration(std::chrono::milliseconds(1))));
            auto url = parseHttpUrl(exchange.request.url);
            if (!url) {
                fail(exchange,
                     "the request failed: the URL " + exchange.request.url + " is not supported");
            } else {
                exchange.url = std::move(*url);
                beginHop(exchange, true);
            }
        }
        if (oneAtATime && !exchange.ended) {
            return;
        }
    }
}

void HttpClientTransport::beginHop(Exchange& exchange, bool afresh) {
    const auto now = SteadyClock::now();
    if (afresh) {
        exchange.connectBy = now + std::chrono::duration_cast<SteadyClock::duration>(
                                       exchange.request.configuration.connectTimeout);
        exchange.waitedFor = LookupThreads::Wait::None;
        exchange.waitedForName.clear();
    }
    const auto left = exchange.deadline - now;
    if (left <= SteadyClock::duration::zero()) {
        fail(exchange, exchange.waitedFor == LookupThreads::Wait::None
                           ? "the request timed out"
                           : timedOutWaiting(exchange.waitedForName,
                                             exchange.waitedFor == LookupThreads::Wait::Bound));
        return;
    }
    if (multi_ == nullptr) {
        fail(exchange, "the request failed: the HTTP client could not start");
        return;
    }
    const TlsTrust trust = TlsTrust::fromEnvironment();
    Authorities& authorities = this->authorities(trust);
    // An https server's authorities are read before its connection: without them it fails here.
    if (exchange.url.https && !authorities.read()) {
        fail(exchange, authoritiesUnreadable(trust, authorities.unreadFor));
        return;
    }
    if (authorities.share == nullptr) {
        fail(exchange, "the request failed: the HTTP client could not start");
        return;
    }

    // A fresh handle for every hop: one reset and used again would carry what it read of an
    // earlier reply (libcurl 7.88 continues a folded first header line into the last field of the
    // earlier reply, which it has already freed).
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        fail(exchange, "the request failed: the HTTP client could not start");
        return;
    }
    exchange.easy = easy;
    exchange.freeFields();
    exchange.reader = std::make_unique<ReplyReader>(exchange.request.method == HttpMethod::Head);
    exchange.attempts = 0;
    exchange.writtenBefore = 0;
    exchange.resendRefused = false;
    exchange.sockets = &sockets_;
    exchange.socketUnknown = false;
    exchange.wire = wireUrl(exchange.url);
    std::tie(exchange.firstLookup, exchange.secondLookup) =
        lookedUpFor(exchange.url, exchange.wire);
    exchange.socketsOpened = 0;
    exchange.lookupName.clear();
    exchange.lookupPort = 0;
    exchange.lookupStarted = false;
    exchange.lookupWait = LookupThreads::Wait::None;
    exchange.waitingForLookup = false;
    exchange.lookupDescriptors = 0;
    exchange.socketDescriptors = 0;
    exchange.shortagesAtLookup = LookupThreads::ofProcess().shortages();
    exchange.errorText[0] = '\0';
    const TransportRequest& request = exchange.request;
    const HttpHeaders& headers = request.headers;

    curl_easy_setopt(easy, CURLOPT_URL, exchange.wire.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &exchange);
    curl_easy_setopt(easy, CURLOPT_SHARE, authorities.share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.errorText);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Redirects are followed here, hop by hop, under this client's rules.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The path as the request names it ("/a/../b" stays so).
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    // The reply comes here as it came over the connection: the reader undoes its codings and
    // sees every byte the peer sent.
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::onHead);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    // In virtual time the exchange ends within the turn anyway, time standing still.
    exchange.turnBytes = Clock::isVirtual() ? nullptr : &turnBytes_;
    exchange.paused = false;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Exchange::onAttempt);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange);
    // A proxy's answer to CONNECT is not the reply.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    // Each request is written whole; it need not wait for the acknowledgement of the last.
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, kHappyEyeballsMs);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, HttpClientTransport::kMaxIdleSeconds);
    const long leftMs = static_cast<long>(
        std::max<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1));
    // (What is left of it when the hop begins again after a wait for a lookup.)
    const long connectMs = static_cast<long>(std::clamp<long long>(
        std::chrono::ceil<std::chrono::milliseconds>(exchange.connectBy - now).count(), 1, leftMs));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, leftMs);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    // A lookup given up (its time is up) is left to its thread, which ends when the resolver
    // answers: libcurl would otherwise wait for that answer inside the loop's turn.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
    // Those threads are bounded: see onLookup.
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &Exchange::onLookup);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, &exchange);

    // Verified against the store read once (libcurl reads no authorities of its own), with the
    // share of the transfers verified by the same authorities.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    // (libcurl's own cache of authorities would stand in for this store on later connections.)
    curl_easy_setopt(easy, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Authorities::useStore);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &authorities);
    exchange.trust = trust;

    // Proxies as the environment names them; loopback never goes through one.
    if (isLoopback(exchange.url.host)) {
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    }
    // A CONNECT carries its line, "Host" and the proxy's credentials; nothing else.
    exchange.proxyFields = curl_slist_append(nullptr, "Proxy-Connection:");
    curl_easy_setopt(easy, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(easy, CURLOPT_PROXYHEADER, exchange.proxyFields);

    // The method, and the body with its length.
    bool withBody = !request.body.empty();
    switch (request.method) {
        case HttpMethod::Get:
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            if (withBody) {
                curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
            }
            break;
        case HttpMethod::Head:
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            withBody = false;
            break;
        case HttpMethod::Post:
            withBody = true;  // an empty POST still says Content-Length: 0
            break;
        case HttpMethod::Put:
        case HttpMethod::Patch:
            withBody = true;
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, httpMethodName(request.method));
            break;
        default:
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, httpMethodName(request.method));
            break;
    }
    if (withBody) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }

    // The fields as given (an empty value is sent empty), and none of libcurl's choosing.
    bool closeAsked = false;
    for (const auto& field : headers) {
        const std::string& name = field.first;
        const std::string& value = field.second;
        auto is = [&name](const char* other) {
            return !CaseInsensitiveLess{}(name, other) && !CaseInsensitiveLess{}(other, name);
        };
        if (is("Content-Length") || is("Transfer-Encoding")) {
            continue;  // the length is always the body's own
        }
        if (is("Connection") && value.find("close") != std::string::npos) {
            closeAsked = true;
        }
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        exchange.fields = curl_slist_append(exchange.fields, line.c_str());
    }
    for (const char* name : {"Accept", "Expect"}) {
        if (headers.find(name) == headers.end()) {
            exchange.fields = curl_slist_append(exchange.fields, (std::string(name) + ":").c_str());
        }
    }
    if (withBody && headers.find("Content-Type") == headers.end()) {
        exchange.fields = curl_slist_append(exchange.fields, "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, exchange.fields);
    if (closeAsked) {
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }

    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Exchange::onCloseSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets_);

    dropConnectionsOutOfStep();
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        releaseHandle(exchange);
        fail(exchange, "the request failed: the HTTP client could not start");
    }
}

void HttpClientTransport::dropConnectionsOutOfStep() {
    // A socket of a running transfer may have its next bytes waiting: only idle ones are looked at,
    // and none while a transfer's socket is not known.
    for (const auto& exchange : exchanges_) {
        if (exchange->easy != nullptr && exchange->socketUnknown) {
            return;
        }
    }
    for (const auto& [fd, user] : sockets_) {
        if (user != nullptr) {
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && p.revents != 0) {
            // libcurl then finds it closed and connects afresh.
            ::shutdown(fd, SHUT_RDWR);
        }
    }
}

void HttpClientTransport::releaseHandle(Exchange& exchange) {
    if (exchange.easy == nullptr) {
        return;
    }
    curl_easy_cleanup(exchange.easy);
    exchange.easy = nullptr;
    exchange.freeFields();
}

void HttpClientTransport::removeHandle(Exchange& exchange) {
    curl_multi_remove_handle(multi_, exchange.easy);
    letGoOfSockets(exchange);
}

void HttpClientTransport::letGoOfSockets(Exchange& exchange) {
    for (auto& [fd, user] : sockets_) {
        if (user == &exchange) {
            user = nullptr;
        }
    }
    exchange.socketUnknown = false;
}

void HttpClientTransport::fail(Exchange& exchange, std::string error) {
    if (exchange.easy != nullptr) {
        removeHandle(exchange);
        releaseHandle(exchange);
    }
    exchange.reader.reset();
    exchange.reply = TransportReply{};
    exchange.reply.error = std::move(error);
    exchange.ended = true;
}

void HttpClientTransport::perform() {
    // A new turn: the transfers held back by the last one's bound go on.
    // (libcurl hands over what it held at once; a reply the reader refuses there ends as a
    // refused write would.)
    turnBytes_ = 0;
    std::vector<std::pair<Exchange*, CURLcode>> ended;
    for (const auto& exchange : exchanges_) {
        if (exchange->paused && exchange->easy != nullptr) {
            exchange->paused = false;
            if (curl_easy_pause(exchange->easy, CURLPAUSE_CONT) != CURLE_OK) {
                ended.emplace_back(exchange.get(), CURLE_WRITE_ERROR);
            }
        }
    }
    for (const auto& [exchange, result] : ended) {
        hopEnded(*exchange, result);
    }
    ended.clear();
    moveTransfers(multi_);
    LookupThreads::ofProcess().update(multi_, waitedOn_);
    takeEnded();
}

void HttpClientTransport::takeEnded() {
    std::vector<std::pair<Exchange*, CURLcode>> ended;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        char* exchange = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &exchange);
        if (exchange != nullptr) {
            // Its connection is kept idle or closed by now.
            letGoOfSockets(*reinterpret_cast<Exchange*>(exchange));
            ended.emplace_back(reinterpret_cast<Exchange*>(exchange), message->data.result);
        }
    }
    for (const auto& [exchange, result] : ended) {
        hopEnded(*exchange, result);
    }
}

void HttpClientTransport::hopEnded(Exchange& exchange, int code) {
    const auto result = static_cast<CURLcode>(code);
    CURL* easy = exchange.easy;
    removeHandle(exchange);
    ReplyReader& reader = *exchange.reader;
    const std::string server = hostAndPort(exchange.url);
    const std::string errorText = withoutCredentials(exchange.errorText);

    if (result != CURLE_OK && exchange.lookupWait != LookupThreads::Wait::None) {
        // It waits for a lookup to end (resumeLookups), within its time-out.
        releaseHandle(exchange);
        exchange.reader.reset();
        exchange.waitingForLookup = true;
        if (exchange.lookupWait == LookupThreads::Wait::Bound) {
            tellOnce("HTTP: " + lookupsAtTheBound() +
                     "; a request that needs another waits until one of them ends");
        }
        return;
    }
    if (result != CURLE_OK) {
        if (result == CURLE_OUT_OF_MEMORY && !reader.failed() && !reader.headDone()) {
            // libcurl refuses a head line longer than its own limit (100 KiB) this way.
            reader.failBound("its head is longer than " + std::to_string(kMaxReplyHeadBytes) +
                             " bytes");
        }
        std::string error;
        if (reader.failed()) {
            if (reader.boundPassed()) {
                Console::log("HTTP: a reply from " + server + " was dropped: " + reader.failure());
                error = "the reply was dropped: " + reader.failure();
            } else {
                error = "the request failed: the reply from " + server + ": " + reader.failure();
            }
        } else if (result == CURLE_SSL_CACERT_BADFILE) {
            // (An https proxy's connection, for a request that needed no authorities before.)
            error = authoritiesUnreadable(exchange.trust, authorities(exchange.trust).unreadFor);
        } else if (result == CURLE_OPERATION_TIMEDOUT) {
            // A hop begun again after a wait for a lookup whose time ran out before its connection
            // opened (in its own lookup, or before it could start one) ran out waiting for it; one
            // whose own lookup of its proxy's name ran still, waiting for that lookup.
            if (exchange.waitedFor != LookupThreads::Wait::None && exchange.socketsOpened == 0) {
                error = timedOutWaiting(exchange.waitedForName,
                                        exchange.waitedFor == LookupThreads::Wait::Bound);
            } else if (exchange.lookupStarted && exchange.socketsOpened == 0 &&
                       exchange.firstLookup.proxy) {
                error = timedOutWaiting(exchange.lookupName, false);
            } else {
                error = "the request timed out";
            }
        } else if (exchange.resendRefused) {
            error = "the request failed: the connection to " + server +
                    " was lost before the answer, and a " +
                    httpMethodName(exchange.request.method) + " that was written is not sent again";
        } else if (result == CURLE_PEER_FAILED_VERIFICATION &&
                   verdictOf(easy) == kNoDescriptorForAnAuthority) {
            error = noDescriptor("the certificate authorities",
                                 LookupThreads::ofProcess().lastShortage());
        } else if (result == CURLE_PEER_FAILED_VERIFICATION) {
            // The server's certificate, or an https proxy's.
            std::string who = server;
            long verified = X509_V_OK;
            curl_easy_getinfo(easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &verified);
            if (verified != X509_V_OK) {
                char* address = nullptr;
                long port = 0;
                curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &address);
                curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
                const std::string ip = address != nullptr ? address : "";
                who = "the proxy " + bracketed(ip) + ":" + std::to_string(port);
            } else {
                curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verified);
            }
            // libcurl checks the host name itself and leaves the result unspecified when the
            // certificate names another: its error text names the mismatch.
            const bool textSays =
                verified == X509_V_OK || (verified == X509_V_ERR_UNSPECIFIED && !errorText.empty());
            std::string why = textSays ? errorText : X509_verify_cert_error_string(verified);
            for (const char* prefix : {"SSL: ", "SSL certificate problem: "}) {
                if (why.rfind(prefix, 0) == 0) {
                    why.erase(0, std::strlen(prefix));
                }
            }
            if (why.empty()) {
                why = curl_easy_strerror(result);
            }
            tellOnce("HTTP: the certificate of " + who + " was refused: " + why);
            error = std::string("the request failed: the ") + (who == server ? "server" : "proxy") +
                    "'s certificate was not accepted: " + why;
        } else if (errorText.rfind("Unsupported proxy scheme for '", 0) == 0) {
            // "Unsupported proxy scheme for 'socks6://proxy:1080'"
            std::string proxy = errorText.substr(30);
            proxy = proxy.substr(0, proxy.rfind('\''));
            tellOnce("HTTP: the proxy " + proxy +
                     " cannot be used: its scheme is not one of http, https, socks4, socks4a, "
                     "socks5, socks5h");
            error = "the request failed: the proxy " + proxy + " is not supported";
        } else if (result == CURLE_GOT_NOTHING) {
            error = "the request failed: the reply from " + server +
                    ": the connection closed without a reply";
        } else if (result == CURLE_PARTIAL_FILE ||
                   (result == CURLE_RECV_ERROR && reader.started())) {
            error = "the request failed: the reply from " + server +
                    ": the connection closed before the reply was complete";
        } else if (result == CURLE_WEIRD_SERVER_REPLY || result == CURLE_UNSUPPORTED_PROTOCOL ||
                   (result == CURLE_BAD_FUNCTION_ARGUMENT && reader.started())) {
            // (libcurl refuses a folded line that continues no field as a bad argument.)
            error = "the request failed: the reply from " + server +
                    ": it is not an HTTP/1.x reply" +
                    (errorText.empty() ? std::string() : " (" + errorText + ")");
        } else if (exchange.socketDescriptors != 0) {
            error = noDescriptor("a connection to " + server, exchange.socketDescriptors);
        } else if (result == CURLE_COULDNT_CONNECT) {
            error = "the request failed: no connection to " + server +
                    (errorText.empty() ? std::string() : " (" + errorText + ")");
        } else if (exchange.lookupDescriptors != 0) {
            // (The server's name, or its proxy's.)
            error = noDescriptor("a name lookup", exchange.lookupDescriptors);
        } else if (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY) {
            // The lookup's thread, or the resolver on it, may have found no descriptor either: the
            // process has no room for a lookup now, or found none while the lookup ran.
            LookupThreads& lookups = LookupThreads::ofProcess();
            if (const int runOut = lookups.roomForALookup()) {
                error = noDescriptor("a name lookup", runOut);
            } else if (lookups.shortages() != exchange.shortagesAtLookup) {
                error = noDescriptor("a name lookup", lookups.lastShortage());
            } else if (errorText.find("thread failed to start") != std::string::npos) {
                error = "the request failed: no name lookup could start (" + errorText + ")";
            } else {
                error = noAddress(result, errorText, exchange.url);
                if (exchange.lookupStarted) {
                    // The requests that waited for this lookup fail so too.
                    LookupThreads::ofProcess().failed(exchange.lookupName, exchange.lookupPort,
                                                      {static_cast<int>(result), errorText});
                }
            }
        } else {
            error = "the request failed: " +
                    (errorText.empty() ? std::string(curl_easy_strerror(result)) : errorText) +
                    " (" + server + ")";
        }
        fail(exchange, std::move(error));
        return;
    }
    if (!reader.finish()) {
        fail(exchange, "the request failed: the reply from " + server + ": " + reader.failure());
        return;
    }
    releaseHandle(exchange);

    const int status = reader.status();
    const std::string* location = nullptr;
    if (auto it = reader.headers().find("Location"); it != reader.headers().end()) {
        location = &it->second;
    }
    const bool redirect =
        (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        location != nullptr && !location->empty();
    if (!redirect) {
        exchange.reply = TransportReply{};
        exchange.reply.status = status;
        exchange.reply.statusLine = reader.statusLine();
        exchange.reply.headers = reader.headers();
        exchange.reply.body = std::move(reader.body());
        exchange.reader.reset();
        exchange.ended = true;
        return;
    }
    const std::string next = resolveUrlReference(exchange.request.url, *location);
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
    // Credentials stay with the origin they were meant for.
    if (!sameOrigin(*nextUrl, exchange.url)) {
        current.headers.erase("Authorization");
        current.headers.erase("Cookie");
    }
    current.url = next;
    exchange.url = std::move(*nextUrl);
    ++exchange.redirects;
    beginHop(exchange, true);
}

void HttpClientTransport::waitForIo(Duration maxWait) {
    if (exchanges_.empty() || multi_ == nullptr) {
        return;
    }
    for (const auto& exchange : exchanges_) {
        if (exchange->ended || exchange->paused) {
            return;  // to be answered, or to go on, at once
        }
    }
    poll(std::chrono::ceil<std::chrono::milliseconds>(maxWait).count());
}

namespace {

/// Sets a flag of the transport for a call that calls completions, and clears it at the end
/// unless a completion destroyed the transport meanwhile (`destroyed` tells).
class FlagWhile {
public:
    FlagWhile(bool& flag, std::shared_ptr<const bool> destroyed)
        : flag_(flag), destroyed_(std::move(destroyed)) {
        flag_ = true;
    }
    ~FlagWhile() {
        if (!*destroyed_) {
            flag_ = false;
        }
    }
    FlagWhile(const FlagWhile&) = delete;
    FlagWhile& operator=(const FlagWhile&) = delete;

    bool destroyed() const { return *destroyed_; }

private:
    bool& flag_;
    std::shared_ptr<const bool> destroyed_;
};

}  // namespace

bool HttpClientTransport::answer(std::size_t index) {
    std::unique_ptr<Exchange> exchange = std::move(exchanges_[index]);
    exchanges_.erase(exchanges_.begin() + static_cast<std::ptrdiff_t>(index));
    const FlagWhile answering(answering_, destroyed_);
    if (exchange->done) {
        exchange->done(std::move(exchange->reply));
    }
    return !answering.destroyed();
}

void HttpClientTransport::processIo() {
    if (processing_ || answering_ || exchanges_.empty() || multi_ == nullptr) {
        return;
    }
    // A completion may destroy the transport: nothing of it is touched after one did.
    const FlagWhile processing(processing_, destroyed_);

    if (!Clock::isVirtual()) {
        startWaiting();
        perform();
        resumeLookups();
        for (std::size_t i = 0; i < exchanges_.size();) {
            if (exchanges_[i]->ended) {
                if (!answer(i)) {
                    return;
                }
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
        startWaiting();
        if (!exchanges_.front()->ended) {
            perform();
            resumeLookups();
        }
        if (exchanges_.front()->ended) {
            if (answer(0)) {
                startWaiting();
            }
            return;
        }
        poll(kMaxPollMs);
    }
}

}  // namespace quorvel::platform
