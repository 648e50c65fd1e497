/*
 * Runs the lock holder as a forked process driven over a Unix socket pair. The parent writes one
 * command byte, 'L' to open the file and run the lock statement or 'R' to run the release
 * statement and close it, and reads back one answer byte, '1' or '0'. The child keeps at most one
 * connection, so 'L' while it is open, or 'R' while it is closed, answers '0'. Closing the
 * parent's end makes the child's read fail, which ends the child, and the destructor then waits
 * for it.
 */
#include "support/StoreLockHolder.h"

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::test {

namespace {

// Retries a receive cut short by a signal; a zero return (the peer closed) or any other error
// answers false.
bool readByte(int fd, char* c) {
    ssize_t n = 0;
    do {
        n = ::recv(fd, c, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

bool writeByte(int fd, char c) {
    ssize_t n = 0;
    do {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would end the process.
        n = ::send(fd, &c, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

// The other process: answers '1' (done) or '0' (failed) to each command, ends at end of input.
[[noreturn]] void serve(const std::string& path, const std::string& lockSql,
                        const std::string& releaseSql, int fd) {
    sqlite3* db = nullptr;
    char command = 0;
    while (readByte(fd, &command)) {
        bool done = false;
        if (command == 'L' && db == nullptr) {
            // The busy timeout (10000 ms, 10 seconds) lets the lock statement wait for a lock the
            // launch under test holds instead of failing at once.
            done =
                sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_busy_timeout(db, 10000) == SQLITE_OK &&
                sqlite3_exec(db, lockSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        } else if (command == 'R' && db != nullptr) {
            done = sqlite3_exec(db, releaseSql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            // The file is closed even when the release statement failed, and '1' is answered only
            // when both steps succeeded.
            done = sqlite3_close(db) == SQLITE_OK && done;
            db = nullptr;
        }
        if (!writeByte(fd, done ? '1' : '0')) {
            break;
        }
    }
    ::_exit(0);
}

}  // namespace

StoreLockHolder::StoreLockHolder(std::string path, std::string lockSql, std::string releaseSql) {
    int channel[2] = {-1, -1};
    // SOCK_CLOEXEC keeps the channel out of any program a process later executes; on failure pid_
    // stays -1, so lock() and release() answer false and the destructor does nothing.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(channel[0]);
        // serve never returns, so the child never runs the parent's code below.
        serve(path, lockSql, releaseSql, channel[1]);
    }
    ::close(channel[1]);
    // A failed fork leaves pid_ negative, which ask() and the destructor both check.
    if (pid_ < 0) {
        ::close(channel[0]);
        return;
    }
    fd_ = channel[0];
}

StoreLockHolder::~StoreLockHolder() {
    if (pid_ <= 0) {
        return;
    }
    ::close(fd_);  // the other process ends at the end of its input
    int status = 0;
    // Reaps the child so that it leaves no zombie, retrying when a signal interrupts the wait.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool StoreLockHolder::ask(char command) {
    char answer = 0;
    // A failed write or read, or any answer other than '1', counts as not done.
    return pid_ > 0 && writeByte(fd_, command) && readByte(fd_, &answer) && answer == '1';
}

bool StoreLockHolder::lock() {
    return ask('L');
}

bool StoreLockHolder::release() {
    return ask('R');
}

}  // namespace quorvel::test
