#pragma once
// The real transport: an HTTP/1.1 client (cpp-httplib's, over OpenSSL), registered with the main
// loop as an I/O source. No thread: the loop performs the requests one after the other, in the
// order they were sent, when it turns while any is waiting (with virtual time frozen), and each
// reply is answered on the loop.
//
// TLS peers are always verified, the chain against the authorities of TlsTrust (the system's
// store unless SSL_CERT_FILE or SSL_CERT_DIR names others) and the host name against the
// certificate. The authorities are read once into a store that every connection verified by them
// shares, read again only when the environment names others. One client per scheme, host and port
// is kept for the process; it keeps its connection open while the server does. A request that a
// reused connection could not write is sent once more on a fresh one; one written and then lost
// before its answer is not sent again (the server may have acted on it). Redirects
// are followed up to five times, never from https to http. The proxy of http_proxy, https_proxy
// or all_proxy is used, never for loopback.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/HttpTransport.h"
#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

struct TlsTrust;
struct HttpUrl;

class HttpClientTransport : public HttpTransport, public IoSource {
public:
    HttpClientTransport();
    ~HttpClientTransport() override;

    void send(TransportRequest request, std::function<void(TransportReply)> done) override;
    std::size_t inFlightCount() const override { return waiting_.size(); }

    bool hasPendingIo() const override { return !waiting_.empty() && !performing_; }
    void waitForIo(Duration) override {}
    /// Performs the oldest waiting request and answers it.
    void processIo() override;

    HttpClientTransport(const HttpClientTransport&) = delete;
    HttpClientTransport& operator=(const HttpClientTransport&) = delete;

private:
    struct Waiting {
        TransportRequest request;
        std::function<void(TransportReply)> done;
    };
    struct Connection;
    struct Exchange;

    TransportReply perform(TransportRequest& request);
    /// One request and its answer, sent again once on a fresh connection when a reused one could
    /// not take it.
    Exchange exchange(const HttpUrl& url, const TransportRequest& request,
                      std::chrono::steady_clock::time_point deadline, std::string* failure);
    /// The kept client for `url`, made or made again when its proxy or authorities changed.
    /// Nothing, with `failure` set, when the proxy or the authorities cannot serve.
    Connection* connection(const HttpUrl& url, std::string* failure);
    /// `trust`'s authorities (the system's where it names none), read on first use; null when a
    /// part cannot be read.
    void* authorities(const TlsTrust& trust);

    std::deque<Waiting> waiting_;
    bool performing_ = false;
    std::map<std::string, std::unique_ptr<Connection>> connections_;
    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, void*> authorities_;
};

}  // namespace quorvel::platform
