#pragma once
// The real transport: an HTTP/1.1 client over non-blocking sockets (TLS by OpenSSL), registered
// with the main loop as an I/O source. It starts no thread of its own (a host name that is no
// address is looked up by the C library's asynchronous resolver, getaddrinfo_a): each exchange
// moves whenever the loop turns or waits for I/O, beside the loop's tasks, and each reply is
// answered on the loop.
//
// With the real clock every exchange goes at once and is answered when it ends, so timers, fixes
// and tasks run meanwhile and a slow server holds only its own requests. In virtual time the
// exchanges go one after the other in the order they were sent, and the loop finishes the oldest
// one (time standing still) before it runs its next task, so a replay is repeatable byte for
// byte: the server sees the requests in the same order, and each reply is answered at the same
// point of the loop.
//
// The configuration's time-out bounds the whole exchange, from the name lookup and the connection
// to the last byte of the reply, redirects included, however slowly the peer sends; the connect
// time-out bounds each connection's set-up (TCP, a proxy's tunnel, TLS). A reply is read within
// the bounds of HttpWire.h; one beyond a bound counts as no reply, and the console names the bound.
// Connections set TCP_NODELAY. A request is written as one piece: its line, "Host", the fields
// it was given (the session's defaults and the caller's), "Content-Length" and the body; nothing
// else.
//
// TLS peers are always verified, the chain against the authorities of TlsTrust (the system's
// store unless SSL_CERT_FILE or SSL_CERT_DIR names others) and the host name against the
// certificate. The authorities are read once into a store that every connection verified by them
// shares, read again only when the environment names others. Connections are kept for the next
// request to the same server while the server keeps them open; one found closed is not used. A
// request that a reused connection could not write is sent once more on a fresh one; one written
// and then lost before its answer is not sent again (the server may have acted on it). Redirects
// are followed up to five times, never from https to http. The proxy of http_proxy, https_proxy
// or all_proxy is used (a tunnel for https), never for loopback. A write to a connection the peer
// closed never raises SIGPIPE.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/HttpTransport.h"
#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

struct TlsTrust;

class HttpClientTransport : public HttpTransport, public IoSource {
public:
    HttpClientTransport();
    ~HttpClientTransport() override;

    void send(TransportRequest request, std::function<void(TransportReply)> done) override;
    std::size_t inFlightCount() const override { return exchanges_.size(); }

    bool hasPendingIo() const override { return !exchanges_.empty() && !answering_; }
    /// Waits until a connection in use can move, an exchange's time is up, or `maxWait` passed.
    void waitForIo(Duration maxWait) override;
    /// Moves every exchange as far as it goes without waiting and answers those that ended (the
    /// real clock); in virtual time it finishes the oldest exchange and answers it.
    void processIo() override;

    HttpClientTransport(const HttpClientTransport&) = delete;
    HttpClientTransport& operator=(const HttpClientTransport&) = delete;

private:
    struct Connection;
    struct Lookup;
    struct Exchange;
    struct TlsContext;

    /// Starts the exchanges that may go now: all with the real clock, the oldest in virtual time.
    void startWaiting();
    /// Moves `exchange` until it would wait or has ended.
    void advance(Exchange& exchange);
    /// Begins a hop (the request or a redirect): a kept connection, or the set-up of a new one.
    void beginHop(Exchange& exchange);
    void beginConnection(Exchange& exchange);
    void connectNext(Exchange& exchange);
    /// The reply of a hop is complete: a redirect begins the next hop; otherwise the exchange ends.
    void hopDone(Exchange& exchange);
    void fail(Exchange& exchange, std::string error);
    /// Ends the exchange's use of its connection: kept for the next request when `keep`.
    void release(Exchange& exchange, bool keep);
    /// A kept connection for `key` that is still open, or nothing.
    std::unique_ptr<Connection> takeKept(const std::string& key);
    /// Waits at most `timeout` until a connection of a running exchange can move or an exchange's
    /// time is up.
    void poll(std::chrono::milliseconds timeout);
    /// Hands the finished exchange at `index` back to its caller.
    void answer(std::size_t index);
    /// The TLS context verifying against `trust`'s authorities (the system's where it names
    /// none), made on first use; null, with `failure` set, when they cannot be read.
    TlsContext* tlsContext(const TlsTrust& trust, std::string* failure);

    std::deque<std::unique_ptr<Exchange>> exchanges_;
    std::map<std::string, std::deque<std::unique_ptr<Connection>>> kept_;
    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>,
             std::unique_ptr<TlsContext>>
        contexts_;
    /// Name lookups given up while still running, freed once they end.
    std::vector<std::unique_ptr<Lookup>> abandoned_;
    std::vector<char> buffer_;
    bool answering_ = false;
    bool processing_ = false;
};

}  // namespace quorvel::platform
