#pragma once
// The threads of the name lookups libcurl gave up on. libcurl's threaded resolver looks each name
// up on a thread of its own; a lookup whose time is up is left to its thread, which ends only when
// the system's resolver answers or gives up (on a name server that never answers, after its
// time-outs: 10 s with the C library's defaults), holding two descriptors until then. While a
// lookup runs, libcurl waits for its answer on one end of a socket pair whose other end the
// lookup's thread holds until it ends; a copy of the first end, taken while libcurl waits on it,
// tells when the thread has ended (the other end closed), whether libcurl still waits on it or
// gave the lookup up. (A libcurl that waits on something other than a socket pair is not counted,
// nor a descriptor numbered beyond FD_SETSIZE.)
#include <sys/types.h>

#include <cstddef>
#include <map>

namespace quorvel::platform {

class LookupThreads {
public:
    LookupThreads() = default;
    ~LookupThreads();
    LookupThreads(const LookupThreads&) = delete;
    LookupThreads& operator=(const LookupThreads&) = delete;

    /// A lookup is about to start (libcurl's transfers move next).
    void starting() { starting_ = true; }
    /// After libcurl moved the transfers of `multi` (a CURLM): keeps a copy of the descriptor of
    /// each lookup that started, and notes which ones libcurl no longer waits on.
    void update(void* multi);
    /// The lookups libcurl gave up on whose threads have not ended.
    std::size_t abandoned();

private:
    struct Copy {
        int fd = -1;
        /// Whether libcurl waited on the lookup at the last update.
        bool waitedOn = true;
    };
    /// By the inode of the socket.
    std::map<ino_t, Copy> copies_;
    bool starting_ = false;
};

}  // namespace quorvel::platform
