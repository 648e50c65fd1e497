#include "platform/http/LookupThreads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

namespace quorvel::platform {
namespace {

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

/// Whether the thread of the lookup whose copy was polled (`polled`) has ended: the other end of
/// its pair is closed.
bool ended(const pollfd& polled) {
    return (polled.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

/// How often the main loop's turns look for the lookups given up on that ended, at most: a loop
/// that turns fast (virtual time) asks the system no more often.
constexpr auto kCloseEvery = std::chrono::milliseconds(10);

}  // namespace

LookupThreads& LookupThreads::ofProcess() {
    static LookupThreads* lookups = [] {
        auto* made = new LookupThreads;
        ::pthread_atfork(nullptr, nullptr, [] { ofProcess().clearInChild(); });
        return made;
    }();
    return *lookups;
}

void LookupThreads::clearInChild() {
    for (const auto& [inode, copy] : copies_) {
        ::close(copy.fd);
    }
    for (int fd : reserved_) {
        ::close(fd);
    }
    copies_.clear();
    reserved_.clear();
    unreserved_ = 0;
}

LookupThreads::Start LookupThreads::starting(std::size_t most) {
    if (running() >= most) {
        return Start{false, 0};
    }
    // The descriptor the copy will be, kept; then room for the lookup's own: its pair of sockets
    // and the resolver's socket to the name server.
    const int copy = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (copy < 0) {
        const int error = errno;
        if (outOfDescriptors(error)) {
            ranOut(error);
            return Start{false, error};
        }
        ++unreserved_;  // (counted all the same; its copy is taken as it comes)
        return Start{true, 0};
    }
    int pair[2] = {-1, -1};
    int error = 0;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = errno;
    } else {
        const int third = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        error = third < 0 ? errno : 0;
        if (third >= 0) {
            ::close(third);
        }
        ::close(pair[0]);
        ::close(pair[1]);
    }
    if (outOfDescriptors(error)) {
        ::close(copy);
        ranOut(error);
        return Start{false, error};
    }
    reserved_.push_back(copy);
    return Start{true, 0};
}

void LookupThreads::update(void* multi) {
    const bool waiting = std::any_of(copies_.begin(), copies_.end(), [multi](const auto& entry) {
        return entry.second.multi == multi && entry.second.waitedOn;
    });
    if (reserved_.empty() && unreserved_ == 0 && !waiting) {
        return;
    }
    unreserved_ = 0;
    fd_set read;
    fd_set write;
    fd_set error;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&error);
    int most = -1;
    if (curl_multi_fdset(static_cast<CURLM*>(multi), &read, &write, &error, &most) != CURLM_OK) {
        most = -1;
    }
    // A lookup's descriptor is the only one of a local socket: connections are TCP.
    std::set<ino_t> seen;
    for (int fd = 0; fd <= most; ++fd) {
        struct stat about {};
        int domain = 0;
        socklen_t length = sizeof domain;
        if (!FD_ISSET(fd, &read) || ::fstat(fd, &about) != 0 || !S_ISSOCK(about.st_mode) ||
            ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
            continue;
        }
        seen.insert(about.st_ino);
        if (copies_.count(about.st_ino) != 0) {
            continue;
        }
        int copy = -1;
        if (!reserved_.empty()) {
            // In place of the descriptor set aside: this takes none more.
            copy = ::dup3(fd, reserved_.back(), O_CLOEXEC);
            if (copy >= 0) {
                reserved_.pop_back();
            }
        }
        if (copy < 0) {
            copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
        if (copy >= 0) {
            copies_[about.st_ino] = Copy{copy, multi, true};
        }
    }
    for (auto& [inode, copy] : copies_) {
        if (copy.multi == multi) {
            copy.waitedOn = seen.count(inode) != 0;
        }
    }
    // The lookups let start that libcurl does not wait on have ended already (or never began).
    for (int fd : reserved_) {
        ::close(fd);
    }
    reserved_.clear();
    running();  // forgets those that ended
    watchGivenUp();
}

void LookupThreads::forget(void* multi) {
    for (auto& [inode, copy] : copies_) {
        if (copy.multi == multi) {
            copy.waitedOn = false;
            copy.multi = nullptr;
        }
    }
    watchGivenUp();
}

void LookupThreads::watchGivenUp() {
    const bool givenUp = std::any_of(copies_.begin(), copies_.end(),
                                     [](const auto& entry) { return !entry.second.waitedOn; });
    if (givenUp == closing_) {
        return;
    }
    closing_ = givenUp;
    if (givenUp) {
        MainLoop::main().addIoSource(&closer_);
    } else {
        MainLoop::main().removeIoSource(&closer_);
    }
}

void LookupThreads::Closer::processIo() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
        return;
    }
    next_ = now + kCloseEvery;
    lookups_.running();  // closes the copies of those given up on that ended
    lookups_.watchGivenUp();
}

std::size_t LookupThreads::running() {
    std::size_t count = reserved_.size() + unreserved_;
    // The copies in their order in `copies_`, asked at once (none ended when the poll fails).
    std::vector<pollfd> polled;
    polled.reserve(copies_.size());
    for (const auto& [inode, copy] : copies_) {
        polled.push_back(pollfd{copy.fd, POLLIN, 0});
    }
    if (!polled.empty() && ::poll(polled.data(), polled.size(), 0) < 0) {
        for (pollfd& p : polled) {
            p.revents = 0;
        }
    }
    std::size_t at = 0;
    for (auto it = copies_.begin(); it != copies_.end(); ++at) {
        if (!ended(polled[at])) {
            ++count;
            ++it;
        } else if (!it->second.waitedOn) {
            ::close(it->second.fd);
            it = copies_.erase(it);
        } else {
            // Ended; libcurl takes in its answer at its next turn.
            ++it;
        }
    }
    return count;
}

std::vector<int> LookupThreads::descriptors() const {
    std::vector<int> fds;
    fds.reserve(copies_.size());
    for (const auto& [inode, copy] : copies_) {
        fds.push_back(copy.fd);
    }
    return fds;
}

}  // namespace quorvel::platform
