#include "platform/http/LookupThreads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace quorvel::platform {

LookupThreads::~LookupThreads() {
    for (const auto& [inode, copy] : copies_) {
        ::close(copy.fd);
    }
}

void LookupThreads::update(void* multi) {
    const bool waiting = std::any_of(copies_.begin(), copies_.end(),
                                     [](const auto& entry) { return entry.second.waitedOn; });
    if (!starting_ && !waiting) {
        return;
    }
    starting_ = false;
    fd_set read;
    fd_set write;
    fd_set error;
    FD_ZERO(&read);
    FD_ZERO(&write);
    FD_ZERO(&error);
    int most = -1;
    if (curl_multi_fdset(static_cast<CURLM*>(multi), &read, &write, &error, &most) != CURLM_OK) {
        return;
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
        if (copies_.count(about.st_ino) == 0) {
            const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) {
                copies_[about.st_ino] = Copy{copy, true};
            }
        }
    }
    for (auto& [inode, copy] : copies_) {
        copy.waitedOn = seen.count(inode) != 0;
    }
    abandoned();  // forgets those that ended
}

std::size_t LookupThreads::abandoned() {
    std::size_t count = 0;
    for (auto it = copies_.begin(); it != copies_.end();) {
        if (it->second.waitedOn) {
            ++it;
            continue;
        }
        pollfd p{it->second.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            ::close(it->second.fd);
            it = copies_.erase(it);
            continue;
        }
        ++count;
        ++it;
    }
    return count;
}

}  // namespace quorvel::platform
