#pragma once
// The threads of libcurl's name lookups, counted for the whole process: a thread outlives the
// transfer, and the transport, that started it. libcurl's threaded resolver looks each name up on
// a thread of its own; a lookup whose time is up is left to its thread, which ends only when the
// system's resolver answers or gives up (on a name server that never answers, after its
// time-outs: 10 s with the C library's defaults). While a lookup runs, libcurl waits for its
// answer on one end of a socket pair whose other end the lookup's thread holds until it ends; a
// copy of the first end, taken while libcurl waits on it, tells when the thread has ended (the
// other end closed), whether libcurl still waits on it or gave the lookup up. A lookup is counted
// from the moment it is let start: the descriptor its copy will be is set aside then, so that
// taking the copy needs no descriptor more. (A libcurl that waits on something other than a socket
// pair is not counted, nor a descriptor numbered beyond FD_SETSIZE.) The copy of a lookup given
// up on is closed by a turn of the main loop soon after its thread ended, whether or not another
// lookup starts or a client is left. Used on the main loop's thread; a child process forked from
// it starts with none.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "platform/mainloop/MainLoop.h"

namespace quorvel::platform {

class LookupThreads {
public:
    /// The lookups of this process.
    static LookupThreads& ofProcess();

    struct Start {
        /// Whether the lookup may start.
        bool allowed = false;
        /// Why not: 0 when `most` lookups run; EMFILE or ENFILE when a descriptor it needs
        /// cannot be had.
        int error = 0;
    };
    /// A lookup is about to start (libcurl's transfers move next): it may while fewer than `most`
    /// run and the process has the descriptors it needs (its pair of sockets, the resolver's
    /// socket and the copy).
    Start starting(std::size_t most);
    /// After libcurl moved the transfers of `multi` (a CURLM): keeps a copy of the descriptor of
    /// each lookup that started, and notes which ones libcurl no longer waits on.
    void update(void* multi);
    /// `multi` is about to be cleaned up: the lookups it waits on are given up.
    void forget(void* multi);
    /// The lookup threads that have not ended: those libcurl waits on, those it gave up on, and
    /// those let start since the last update.
    std::size_t running();
    /// The copies: a wait on them (for reading) ends when a lookup's thread does.
    std::vector<int> descriptors() const;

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
    /// given up on whose threads ended. A source of the loop only while there are lookups given
    /// up on; the loop never waits for it, and it holds no virtual time.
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
    };
    /// By the inode of the socket.
    std::map<ino_t, Copy> copies_;
    /// The descriptors set aside for the copies of the lookups let start since the last update.
    std::vector<int> reserved_;
    /// Lookups let start since the last update without a descriptor set aside.
    std::size_t unreserved_ = 0;
    std::size_t shortages_ = 0;
    int lastShortage_ = 0;
    Closer closer_{*this};
    /// Whether `closer_` is a source of the main loop.
    bool closing_ = false;
};

}  // namespace quorvel::platform
