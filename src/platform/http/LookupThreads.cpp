#include "platform/http/LookupThreads.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>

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

/// Whether `count` descriptors (3 at least) can be had at once now, besides those held: 0 when
/// they can, else why not (EMFILE or ENFILE; 0 for another error). A pair of sockets and a socket,
/// as a lookup opens, and copies of that socket for the rest.
int lacking(std::size_t count) {
    std::vector<int> held;
    held.reserve(count);
    int error = 0;
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = errno;
    } else {
        held = {pair[0], pair[1]};
        const int third = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (third < 0) {
            error = errno;
        } else {
            held.push_back(third);
        }
        while (error == 0 && held.size() < count) {
            const int more = ::fcntl(third, F_DUPFD_CLOEXEC, 0);
            if (more < 0) {
                error = errno;
            } else {
                held.push_back(more);
            }
        }
    }
    for (int fd : held) {
        ::close(fd);
    }
    return outOfDescriptors(error) ? error : 0;
}

/// How often the main loop's turns look for the lookups given up on that ended, at most: a loop
/// that turns fast (virtual time) asks the system no more often.
constexpr auto kCloseEvery = std::chrono::milliseconds(10);

/// How long what the lookups of a name came to is kept once none of its threads runs: a
/// transfer that waits for the name looks at it within a turn of the loop.
constexpr auto kKeepNames = std::chrono::minutes(1);
/// How often the names are looked over for those to forget, at most.
constexpr auto kForgetEvery = std::chrono::seconds(1);

/// The name and port of a lookup as libcurl keeps the addresses it found: the name lower-case, a
/// trailing dot kept ("host.test.:443" apart from "host.test:443").
std::string nameKey(std::string name, int port) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name + ":" + std::to_string(port);
}

/// The name and port `key` (nameKey) as the bound on the threads of a name counts it: one name
/// with its trailing dot and without.
std::string boundKey(const std::string& key) {
    const std::size_t colon = key.rfind(':');
    if (colon != std::string::npos && colon > 0 && key[colon - 1] == '.') {
        return key.substr(0, colon - 1) + key.substr(colon);
    }
    return key;
}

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
    if (starting_ && starting_->reserved >= 0) {
        ::close(starting_->reserved);
    }
    copies_.clear();
    starting_.reset();
    names_.clear();
}

bool LookupThreads::poll(std::vector<pollfd>& polled) {
    ++polls_;
    return ::poll(polled.data(), polled.size(), 0) >= 0;
}

void LookupThreads::ask() {
    const std::uint64_t turn = MainLoop::main().turns();
    if (askedAt_ == turn) {
        return;
    }
    askedAt_ = turn;
    if (copies_.empty()) {
        return;
    }
    // The copies in their order in `copies_`, asked at once (none ended when the poll fails).
    std::vector<pollfd> polled;
    polled.reserve(copies_.size());
    for (const auto& [inode, copy] : copies_) {
        polled.push_back(pollfd{copy.fd, POLLIN, 0});
    }
    if (!poll(polled)) {
        return;
    }
    std::size_t at = 0;
    for (auto& [inode, copy] : copies_) {
        copy.ended = copy.ended || ended(polled[at++]);
    }
    closeEnded();
}

void LookupThreads::closeEnded() {
    for (auto it = copies_.begin(); it != copies_.end();) {
        if (it->second.ended && !it->second.waitedOn) {
            ::close(it->second.fd);
            it = copies_.erase(it);
        } else {
            // Running, or ended while libcurl waits on it: it takes the answer in at its next
            // turn.
            ++it;
        }
    }
}

LookupThreads::Count LookupThreads::count(const std::string& key) {
    ask();
    Count count;
    const std::string bound = boundKey(key);
    const auto settledBefore = std::chrono::steady_clock::now() - kSettle;
    if (starting_) {
        ++count.all;
        ++count.settling;
        count.ofName += boundKey(starting_->name) == bound ? 1 : 0;
        count.waitedOn = starting_->name == key;
    }
    for (const auto& [inode, copy] : copies_) {
        if (copy.name == key) {
            count.waitedOn = count.waitedOn || copy.waitedOn;
        }
        if (!copy.ended) {
            ++count.all;
            count.ofName += boundKey(copy.name) == bound ? 1 : 0;
            count.settling += copy.started > settledBefore ? 1 : 0;
        }
    }
    return count;
}

LookupThreads::Wait LookupThreads::waitFor(const Count& now, std::size_t most,
                                           std::size_t mostOfName) const {
    if (now.waitedOn || now.ofName >= mostOfName) {
        return Wait::Name;
    }
    if (now.all >= most) {
        return Wait::Bound;
    }
    return starting_ ? Wait::Turn : Wait::None;
}

LookupThreads::Wait LookupThreads::blocked(const std::string& name, int port, std::size_t most,
                                           std::size_t mostOfName) {
    return waitFor(count(nameKey(name, port)), most, mostOfName);
}

LookupThreads::Start LookupThreads::starting(const std::string& name, int port, std::size_t most,
                                             std::size_t mostOfName) {
    Start start;
    start.at = events_;
    const Count now = count(nameKey(name, port));
    start.wait = waitFor(now, most, mostOfName);
    if (start.wait != Wait::None) {
        return start;
    }
    // The descriptor the copy will be, kept; then room for the lookup's own (its pair of sockets
    // and the resolver's socket to the name server) and for the resolver's socket of each lookup
    // that may not hold its own yet: a thread opens it a moment after its lookup started, maybe
    // after others started since, which leave it one. A lookup that runs longer holds it (the
    // descriptors it holds are among those taken): it is not counted twice.
    const auto at = std::chrono::steady_clock::now();
    const int copy = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (copy < 0) {
        const int error = errno;
        if (outOfDescriptors(error)) {
            ranOut(error);
            start.error = error;
            return start;
        }
        // (Counted all the same; its copy is taken as it comes.)
        starting_ = Starting{nameKey(name, port), -1, at};
        start.allowed = true;
        return start;
    }
    if (const int error = lacking(3 + now.settling)) {
        ::close(copy);
        ranOut(error);
        start.error = error;
        return start;
    }
    starting_ = Starting{nameKey(name, port), copy, at};
    names_[starting_->name].last = std::chrono::steady_clock::now();
    start.allowed = true;
    return start;
}

int LookupThreads::roomForALookup() {
    // Its copy, its pair of sockets and its resolver's socket, and the resolver's socket of each
    // lookup that may not hold its own yet.
    if (const int error = lacking(4 + count(std::string()).settling)) {
        ranOut(error);
        return error;
    }
    return 0;
}

bool LookupThreads::answeredSince(const std::string& name, int port, std::uint64_t since) const {
    const auto found = names_.find(nameKey(name, port));
    return found != names_.end() && found->second.answered > since;
}

void LookupThreads::failed(const std::string& name, int port, Failure failure) {
    Name& entry = names_[nameKey(name, port)];
    entry.failed = ++events_;
    entry.failure = std::move(failure);
    entry.last = std::chrono::steady_clock::now();
}

std::optional<LookupThreads::Failure> LookupThreads::failedSince(const std::string& name, int port,
                                                                 std::uint64_t since) const {
    const auto found = names_.find(nameKey(name, port));
    if (found == names_.end() || found->second.failed <= since) {
        return std::nullopt;
    }
    return found->second.failure;
}

void LookupThreads::update(void* multi, const std::set<int>& waitedOn) {
    const bool waiting = std::any_of(copies_.begin(), copies_.end(), [multi](const auto& entry) {
        return entry.second.multi == multi && entry.second.waitedOn;
    });
    if (!starting_ && !waiting) {
        return;
    }
    std::optional<Starting> started = std::move(starting_);
    starting_.reset();
    // A lookup's descriptor is the only one of a local socket: connections are TCP.
    std::set<ino_t> seen;
    bool startedSeen = false;
    for (int fd : waitedOn) {
        struct stat about {};
        int domain = 0;
        socklen_t length = sizeof domain;
        if (::fstat(fd, &about) != 0 || !S_ISSOCK(about.st_mode) ||
            ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
            continue;
        }
        seen.insert(about.st_ino);
        if (copies_.count(about.st_ino) != 0) {
            continue;
        }
        // A lookup libcurl waits on that is not known yet: the one let start since the last
        // update (at most one starts in between).
        int copy = -1;
        if (started && started->reserved >= 0) {
            // In place of the descriptor set aside: this takes none more.
            copy = ::dup3(fd, started->reserved, O_CLOEXEC);
            if (copy >= 0) {
                started->reserved = -1;
            }
        }
        if (copy < 0) {
            copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        }
        if (copy >= 0) {
            Copy& entry = copies_[about.st_ino];
            entry.fd = copy;
            entry.multi = multi;
            entry.name = started ? started->name : "";
            entry.started = started ? started->at : std::chrono::steady_clock::now();
            startedSeen = startedSeen || started.has_value();
        }
    }
    // The lookups libcurl no longer waits on: those whose threads ended were answered (libcurl
    // took the answer in); the others are given up on. The kernel is asked about those whose end
    // the turn did not see.
    std::vector<Copy*> leftOff;
    std::vector<pollfd> unseen;
    for (auto& [inode, copy] : copies_) {
        if (copy.multi != multi) {
            continue;
        }
        const bool waitedOn = seen.count(inode) != 0;
        if (copy.waitedOn && !waitedOn && !copy.name.empty()) {
            leftOff.push_back(&copy);
            if (!copy.ended) {
                unseen.push_back(pollfd{copy.fd, POLLIN, 0});
            }
        }
        copy.waitedOn = waitedOn;
    }
    if (!unseen.empty() && poll(unseen)) {
        std::size_t at = 0;
        for (Copy* copy : leftOff) {
            if (!copy->ended) {
                copy->ended = ended(unseen[at++]);
            }
        }
    }
    for (const Copy* copy : leftOff) {
        if (copy->ended) {
            Name& entry = names_[copy->name];
            entry.answered = ++events_;
            entry.last = std::chrono::steady_clock::now();
        }
    }
    if (started) {
        if (!startedSeen && !started->name.empty()) {
            // The lookup ended at once, or libcurl waits on something this does not count.
            Name& entry = names_[started->name];
            entry.answered = ++events_;
            entry.last = std::chrono::steady_clock::now();
        }
        if (started->reserved >= 0) {
            ::close(started->reserved);
        }
    }
    closeEnded();
    watchGivenUp();
    forgetOldNames();
}

void LookupThreads::forgetOldNames() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextForget_) {
        return;
    }
    nextForget_ = now + kForgetEvery;
    const auto before = now - kKeepNames;
    for (auto it = names_.begin(); it != names_.end();) {
        const bool running = std::any_of(copies_.begin(), copies_.end(), [&it](const auto& entry) {
            return entry.second.name == it->first;
        });
        if (!running && it->second.last < before) {
            it = names_.erase(it);
        } else {
            ++it;
        }
    }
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
    lookups_.ask();  // closes the copies of those given up on that ended
    lookups_.watchGivenUp();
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
