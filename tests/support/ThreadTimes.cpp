/*
 * Reads the calling thread's processor time from the thread CPU clock and its run-queue wait from
 * the second field of /proc/thread-self/schedstat, both converted from nanoseconds to seconds.
 */
#include "support/ThreadTimes.h"

#include <time.h>

#include <fstream>

namespace quorvel::test {

double threadCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double runQueueSeconds() {
    std::ifstream in("/proc/thread-self/schedstat");
    unsigned long long running = 0;
    unsigned long long waiting = 0;
    if (!(in >> running >> waiting)) {
        return 0;
    }
    return static_cast<double>(waiting) / 1e9;
}

}  // namespace quorvel::test
