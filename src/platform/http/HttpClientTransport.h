#pragma once
// The real transport: libcurl's multi interface (TLS by OpenSSL), registered with the main loop as
// an I/O source. The loop drives it: each turn lets libcurl move every transfer as far as it goes
// without waiting, and the loop's wait for I/O is libcurl's wait on its sockets and its timers.
// It starts no thread of its own; a host name that is no address is looked up by libcurl's
// threaded resolver, a short-lived thread of libcurl's for each lookup, whose answers libcurl
// keeps for a minute; a lookup whose time is up is left to its thread, which ends when the
// resolver answers, so that a resolver that never answers holds neither the loop nor other
// requests. The name looked up is the proxy's when the request goes through one (the one libcurl
// takes from the environment, for the host as libcurl reads it). libcurl keeps the addresses it
// found by name and port, so a name is looked up once at a time for each port: a request that
// needs a name being looked up for its port waits for that lookup and takes what it found (the
// address libcurl keeps, or that there is none); a request for another port of the name looks it
// up beside it. At most 32 lookup threads run at once in the process, those waited on and those
// given up on alike, whatever the numbers of their descriptors (each with at most four;
// LookupThreads.h), and at most two of one name for one port (with its trailing dot or without),
// so that a name whose name server never answers leaves room for the others: a request that needs
// another waits until one of them ends. (The lookup of a server's name behind a socks4 or socks5
// proxy, which libcurl waits for on the proxy's connection, is not counted once it started.) The
// kernel is asked about the lookups' threads once a turn of the loop. The wait counts toward the
// request's connect time-out and its time-out; when one is up, the request fails naming the name
// it waited to look up (and the bound when it waited for that), also when it is up as the request
// begins again after the wait, or in its own lookup of its proxy's name; the console says the
// bound, once. A lookup starts only with a descriptor left for the name server's socket of each
// lookup that may not hold its own yet. A lookup, a connection, or the reading of the certificate
// authorities that finds no descriptor left fails saying so. Each reply is answered on the loop.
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
// time-out bounds each connection's set-up (the lookup, TCP, a proxy's tunnel, TLS). Of a name's
// addresses the next is tried when one does not answer within 200 ms (happy eyeballs). A reply is
// read within the bounds of HttpWire.h; one beyond a bound counts as no reply, and the console
// names the bound. HTTP/1.1 only. Connections set TCP_NODELAY, and a write to a connection the
// peer closed never raises SIGPIPE. A request carries its line, "Host", the fields it was given
// (the session's defaults and the caller's), "Content-Length" when it has a body (or is a POST,
// PUT or PATCH) and the body; nothing else (no "Accept", "Expect" or "User-Agent" of libcurl's).
//
// TLS peers are always verified, the chain against the authorities of TlsTrust (the system's
// store unless SSL_CERT_FILE or SSL_CERT_DIR names others) and the host name against the
// certificate; a certificate refused is told on the console, once for each server and reason (one
// that does not name the host asked for says so).
// The authorities are read once into a store that every connection verified by them shares. The
// system's are read from its hashed folder a certificate at a time, as chains ask for them, so
// that the first TLS connection does not hold the loop while some 140 authorities are parsed; its
// bundle, which may hold an authority more (one added without the folder rehashed), is parsed
// whole the first time a chain is not verified by what was read, and the chain is verified again:
// once for each transport, by a peer the bundle alone verifies or by one that is refused (a server
// that leaves out its intermediate certificate among them).
// The system's paths are the transport's to be given (SystemAuthorities). Transfers verified by
// the same authorities share TLS sessions (a new connection resumes one), kept connections and
// looked-up names. At most 8 idle connections are kept for the next request, none longer than
// 30 s idle, and one the server closed or sent bytes on after its reply is not used; only idle
// ones are ever looked at, never one an exchange is using. A request that a kept
// connection lost before any byte of its answer goes once more on a fresh connection, unless it
// is not idempotent (POST, PATCH) and was written: the server may have acted on it. Redirects are
// followed up to five times, never from https to http, without Authorization and Cookie to
// another origin (scheme, host, port). The proxies of http_proxy, https_proxy, all_proxy and
// no_proxy are used as libcurl reads them (http, https, socks4, socks4a, socks5, socks5h), never
// for loopback; a proxy of another scheme is named on the console and the request fails.
//
// The transport is the main thread's: it is made, sent to and destroyed there, as its completions
// are called there. Destroying it answers every exchange still in flight as cancelled, and then,
// in the order they were sent, the requests sent meanwhile (from those answers, or from theirs):
// nothing starts any more, and every answer is given before the destructor returns, never inside
// a send, so that a completion may reach an owner destroyed with the transport and send again
// through it. A request sent from the answer to one sent from an answer is one deeper: those up to
// 16 deep are answered (a chain of 16 retries of each exchange that was in flight), 32 for each
// exchange at most (completions that send several from an answer). One past either bound (a
// completion that sends again from every answer reaches it) is never answered: its completion is
// released without a call, before the destructor returns, and the console says how many were,
// once. Nothing is called once the destructor returned.
// It may be destroyed inside any call it or another transport makes (a completion, its own or
// another's, or a task a completion runs the loop for): the exchanges in flight are then answered
// as cancelled inside that call, then what their completions sent, within the same bounds, before
// the destructor returns; the exchange whose completion destroyed it is not answered again, and
// nothing of the transport is touched once its destructor returned.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/HttpTransport.h"
#include "platform/http/TlsTrust.h"
#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

class HttpClientTransport : public HttpTransport, public IoSource {
public:
    /// Verifies TLS peers against the system's authorities where the trust asks for them.
    HttpClientTransport();
    /// ... against `system` instead, the folder and bundle of another system (a test's).
    explicit HttpClientTransport(SystemAuthorities system);
    ~HttpClientTransport() override;

    void send(TransportRequest request, std::function<void(TransportReply)> done) override;
    std::size_t inFlightCount() const override { return exchanges_.size(); }

    bool hasPendingIo() const override { return !exchanges_.empty() && !answering_; }
    /// Waits until a transfer can move, one of libcurl's timers is due, or `maxWait` passed.
    void waitForIo(Duration maxWait) override;
    /// Moves every transfer as far as it goes without waiting and answers those that ended (the
    /// real clock); in virtual time it finishes the oldest exchange and answers it.
    void processIo() override;

    HttpClientTransport(const HttpClientTransport&) = delete;
    HttpClientTransport& operator=(const HttpClientTransport&) = delete;

    /// How long a connection may stay unused and still carry a next request.
    static constexpr long kMaxIdleSeconds = 30;

private:
    struct Exchange;
    struct Authorities;
    /// The sockets libcurl opened and has not closed yet, each with the exchange whose hop uses
    /// it: the hop that opened it, or the hop whose request goes on it as a kept connection, until
    /// the hop ends. None: a kept connection that is idle.
    using Sockets = std::map<int, const Exchange*>;

    /// Starts the exchanges that may go now: all with the real clock, the oldest in virtual time.
    void startWaiting();
    /// Begins again the hops that wait for a name lookup while fewer lookups run than may, and
    /// fails those whose time is up.
    void resumeLookups();
    /// Whether an exchange waits for a name lookup to end.
    bool waitingForLookup() const;
    /// Waits at most `ms` for libcurl's sockets and timers, and for a lookup's end while a hop
    /// waits for one (until its time is up at the latest).
    void poll(long long ms);
    /// Begins a hop of `exchange` (the request or a redirect) on an easy handle of the multi:
    /// `afresh`, or again after a wait for a lookup (its connect time-out counts from the first).
    void beginHop(Exchange& exchange, bool afresh);
    /// Lets libcurl move its transfers and takes in the hops that ended.
    void perform();
    /// Takes in the hops that ended when libcurl last moved its transfers.
    void takeEnded();
    /// The hop of `exchange` ended with `result`: a redirect begins the next hop; otherwise the
    /// exchange ends.
    void hopEnded(Exchange& exchange, int result);
    void fail(Exchange& exchange, std::string error);
    /// Frees the easy handle of `exchange` (and the fields it was given).
    void releaseHandle(Exchange& exchange);
    /// Takes the easy handle of `exchange` out of the multi.
    void removeHandle(Exchange& exchange);
    /// The hop of `exchange` holds no connection any longer.
    void letGoOfSockets(Exchange& exchange);
    /// Hands the finished exchange at `index` back to its caller. False when its completion
    /// destroyed the transport: nothing of it may be touched then.
    bool answer(std::size_t index);
    /// The authorities (and the share of what their transfers have in common) of `trust`.
    Authorities& authorities(const TlsTrust& trust);
    /// Closes every idle kept connection that has something to read: bytes a server sent after its
    /// reply, or its close. libcurl would use such a connection again, and the next reply would
    /// begin with those bytes. (libcurl's own check finds only a closed one.)
    void dropConnectionsOutOfStep();

    void* multi_ = nullptr;
    Sockets sockets_;
    /// The sockets libcurl's transfers wait on, as its socket callback tells them (connections and
    /// the lookups' ends alike), whatever their numbers.
    std::set<int> waitedOn_;
    /// The reply bytes read in the current turn of the loop (real clock).
    std::size_t turnBytes_ = 0;
    std::deque<std::unique_ptr<Exchange>> exchanges_;
    std::map<std::pair<std::optional<std::string>, std::optional<std::string>>,
             std::unique_ptr<Authorities>>
        authorities_;
    SystemAuthorities system_;
    bool answering_ = false;
    bool processing_ = false;
    /// Set once the transport is being destroyed.
    bool closing_ = false;
    /// Set by the destructor; held by each call that calls a completion, which may destroy the
    /// transport, to tell after it returned whether it did.
    std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
    /// A request sent meanwhile, to be answered before the destructor returns: its completion,
    /// and how deep it was sent (1 from the answer to an exchange that was in flight).
    struct SentWhileClosing {
        std::function<void(TransportReply)> done;
        std::size_t depth = 0;
    };
    std::deque<SentWhileClosing> sentWhileClosing_;
    /// How deep the completion the destructor calls now was sent (0: an exchange in flight).
    std::size_t closingDepth_ = 0;
    /// Of the requests sent meanwhile: how many may be kept, how many were kept, and how many were
    /// dropped unanswered, too deep or past that bound.
    std::size_t maxSendsWhileClosing_ = 0;
    std::size_t keptWhileClosing_ = 0;
    std::size_t droppedTooDeep_ = 0;
    std::size_t droppedPastTheBound_ = 0;
};

}  // namespace quorvel::platform
