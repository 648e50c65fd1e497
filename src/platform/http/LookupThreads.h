#pragma once
// The threads of libcurl's name lookups, counted for the whole process and for each name: a thread
// outlives the transfer, and the transport, that started it. libcurl's threaded resolver looks
// each name up on a thread of its own; a lookup whose time is up is left to its thread, which ends
// only when the system's resolver answers or gives up (on a name server that never answers, after
// its time-outs: 10 s with the C library's defaults). While a lookup runs, libcurl waits for its
// answer on one end of a socket pair whose other end the lookup's thread holds until it ends; a
// copy of the first end, taken while libcurl waits on it, tells when the thread has ended (the
// other end closed), whether libcurl still waits on it or gave the lookup up. Which sockets libcurl
// waits on, the lookups' among them, its socket callback tells the transport, whatever their
// numbers (none is left out for being numbered past what select() takes). A lookup is counted
// from the moment it is let start: the descriptor its copy will be is set aside then, so that
// taking the copy needs no descriptor more. (A libcurl that waits on something other than a socket
// pair is not counted; libcurl 7.88 waits for the lookup of a server's name behind a socks4 or
// socks5 proxy on the proxy's connection, so that lookup is not counted either once it started.)
// The copy of a lookup given up on is closed by a turn of the main loop soon after its thread
// ended, whether or not another lookup starts or a client is left. Used on the main loop's thread;
// a child process forked from it starts with none.
//
// A name is looked up once at a time for each port: libcurl keeps the addresses it found by name
// and port (a name written with its trailing dot apart from the name without), and looks a name up
// again for another port. While libcurl waits on a lookup of a name for a port, another lookup of
// the same name for that port does not start, and its transfer waits for that answer (a transfer
// that begins again after it finds the address); a lookup for another port starts beside it. Each
// name has at most a few lookup threads for each port, those given up on included, so that a name
// whose name server never answers leaves the others room (a name with its trailing dot and without
// counts as one). At most one lookup starts between two updates, so that each copy is known to be
// the lookup of the name that was let start.
//
// The kernel is asked about the lookups' threads once a turn of the main loop (a poll of every
// copy), at the first count the turn needs; each name's count in the turn comes from that answer
// and from the lookups let start since (and once more in an update where libcurl let go of a
// lookup whose end the turn did not see, about those alone: answered or given up on). A thread
// that ends after that answer counts as running until the next turn, which its end begins: the
// loop's wait is on the copies.
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

class LookupThreads {
public:
    /// The lookups of this process.
    static LookupThreads& ofProcess();

    /// What a lookup that may not start now waits for.
    enum class Wait {
        /// Nothing: it may start.
        None,
        /// One of the `most` lookups that run to end.
        Bound,
        /// The lookup of the same name for the same port that runs (its answer serves this one
        /// too), or one of the lookups of that name for that port, as many as may run, to end.
        Name,
        /// libcurl's next move: another lookup started since the last update.
        Turn,
    };
    struct Start {
        /// Whether the lookup may start.
        bool allowed = false;
        /// Why not: what it waits for, or, when it waits for nothing, EMFILE or ENFILE in `error`:
        /// a descriptor it needs cannot be had.
        Wait wait = Wait::None;
        int error = 0;
        /// What happened to the names' lookups until now: what happens later is news to a
        /// transfer that waits (answeredSince, failedSince).
        std::uint64_t at = 0;
    };
    /// A lookup of `name` for a connection to `port` (as libcurl looks it up: the name as written,
    /// its trailing dot kept) is about to start (libcurl's transfers move next): it may while no
    /// lookup of that name for that port is waited on, fewer than `mostOfName` of its threads for
    /// that port and `most` in all run, no other lookup started since the last update, and the
    /// process has the descriptors it needs (its pair of sockets, the resolver's socket and the
    /// copy) and one for each lookup that started less than kSettle ago (the resolver's socket its
    /// thread opens once it runs, which a lookup started in the meantime must not take; a lookup
    /// that runs longer holds its socket already, among the descriptors taken).
    Start starting(const std::string& name, int port, std::size_t most, std::size_t mostOfName);
    /// What a lookup of `name` for `port` would wait for now.
    Wait blocked(const std::string& name, int port, std::size_t most, std::size_t mostOfName);
    /// Whether a lookup of `name` for `port` that libcurl waited on ended after `since`
    /// (Start::at): libcurl took its answer in, and keeps the address it found for that port.
    bool answeredSince(const std::string& name, int port, std::uint64_t since) const;

    /// A lookup of `name` that found no address: the failure (libcurl's result and its error
    /// text) of the transfer that waited on it.
    struct Failure {
        int result = 0;
        std::string text;
    };
    /// The lookup of `name` for `port` that the transfer waited on found no address.
    void failed(const std::string& name, int port, Failure failure);
    /// The failure of a lookup of `name` for `port` that ended after `since` (Start::at), if one
    /// did.
    std::optional<Failure> failedSince(const std::string& name, int port,
                                       std::uint64_t since) const;

    /// After libcurl moved the transfers of `multi` (a CURLM), which now wait on the sockets
    /// `waitedOn` (as libcurl's socket callback told them, every one whatever its number): keeps a
    /// copy of the descriptor of each lookup that started, and notes which ones libcurl no longer
    /// waits on.
    void update(void* multi, const std::set<int>& waitedOn);
    /// `multi` is about to be cleaned up: the lookups it waits on are given up.
    void forget(void* multi);
    /// The copies: a wait on them (for reading) ends when a lookup's thread does.
    std::vector<int> descriptors() const;
    /// The main loop waited, within its turn (a wait a lookup's end may have ended): the next
    /// count asks the kernel again.
    void waited() { askedAt_ = kNotAsked; }
    /// How often the kernel was asked about the lookups' threads so far.
    std::uint64_t polls() const { return polls_; }

    /// How long after its start a lookup's thread may still be about to open its socket to the
    /// name server (it does within moments, unless the machine is starved): while it may, the
    /// lookups that start keep a descriptor for it.
    static constexpr std::chrono::seconds kSettle{1};

    /// Whether the process has room now for what `starting` asks of a lookup: 0 when it has, else
    /// why not (EMFILE or ENFILE), counted as a shortage. A lookup that found no address while the
    /// process has none may have failed for want of a descriptor on its thread, which libcurl
    /// does not tell apart.
    int roomForALookup();

    /// The process found no descriptor left (`error`: EMFILE or ENFILE) for a lookup or a
    /// connection.
    void ranOut(int error) {
        ++shortages_;
        lastShortage_ = error;
    }
    /// How often the process found no descriptor left, and why the last time: a lookup that fails
    /// while the count grows may have found none for its thread either.
    std::size_t shortages() const { return shortages_; }
    int lastShortage() const { return lastShortage_; }

    LookupThreads(const LookupThreads&) = delete;
    LookupThreads& operator=(const LookupThreads&) = delete;

private:
    /// At the turns of the main loop (10 ms apart at least), closes the copies of the lookups
    /// given up on whose threads ended: it asks the kernel unless a count did in the turn. A
    /// source of the loop only while there are lookups given up on; the loop never waits for it,
    /// and it holds no virtual time.
    class Closer : public IoSource {
    public:
        explicit Closer(LookupThreads& lookups) : lookups_(lookups) {}
        bool hasPendingIo() const override { return false; }
        void waitForIo(Duration) override {}
        void processIo() override;

    private:
        LookupThreads& lookups_;
        /// Not before then.
        std::chrono::steady_clock::time_point next_;
    };

    LookupThreads() = default;
    /// Forgets the lookups of the parent (a child process has none of its threads).
    void clearInChild();
    /// Has the loop's turns close the copies of the lookups given up on while there are any.
    void watchGivenUp();

    struct Copy {
        int fd = -1;
        /// The transfers whose lookup it is.
        void* multi = nullptr;
        /// Whether libcurl waited on the lookup at the last update.
        bool waitedOn = true;
        /// The name and port looked up (nameKey); empty when not known.
        std::string name;
        /// Whether its thread had ended when the kernel was last asked.
        bool ended = false;
        /// When it was let start.
        std::chrono::steady_clock::time_point started;
    };
    /// By the inode of the socket.
    std::map<ino_t, Copy> copies_;
    /// The lookup let start since the last update: its name and port (nameKey), the descriptor set
    /// aside for its copy (-1: none could be, it is counted all the same), and when.
    struct Starting {
        std::string name;
        int reserved = -1;
        std::chrono::steady_clock::time_point at;
    };
    std::optional<Starting> starting_;
    /// What the lookups of each name and port (nameKey) came to: the moment (a count of such
    /// events) the last one libcurl waited on ended, and the last one that found no address.
    struct Name {
        std::uint64_t answered = 0;
        std::uint64_t failed = 0;
        Failure failure;
        std::chrono::steady_clock::time_point last;
    };
    std::map<std::string, Name> names_;
    std::uint64_t events_ = 0;
    /// Not before then.
    std::chrono::steady_clock::time_point nextForget_;
    /// The threads running in all and of the name and port `key` (nameKey; its trailing dot left
    /// out), those of them that started less than kSettle ago, and whether libcurl waits on a
    /// lookup of `key`.
    struct Count {
        std::size_t all = 0;
        std::size_t ofName = 0;
        std::size_t settling = 0;
        bool waitedOn = false;
    };
    Count count(const std::string& key);
    /// What a lookup would wait for, its name's count and the process's being `now`.
    Wait waitFor(const Count& now, std::size_t most, std::size_t mostOfName) const;
    /// Asks the kernel which lookup threads ended, unless it was asked this turn of the main loop
    /// (and the loop did not wait since); closes the copies of those given up on that ended.
    void ask();
    /// Polls `polled` (counted); false when the poll fails.
    bool poll(std::vector<pollfd>& polled);
    /// Closes and forgets the copies of the lookups given up on whose threads ended.
    void closeEnded();
    /// Forgets what the lookups of names none of whose threads runs came to a while ago.
    void forgetOldNames();
    std::size_t shortages_ = 0;
    int lastShortage_ = 0;
    /// The turn of the main loop the kernel was last asked in, and how often in all.
    static constexpr std::uint64_t kNotAsked = ~std::uint64_t{0};
    std::uint64_t askedAt_ = kNotAsked;
    std::uint64_t polls_ = 0;
    Closer closer_{*this};
    /// Whether `closer_` is a source of the main loop.
    bool closing_ = false;
};

}  // namespace quorvel::platform
