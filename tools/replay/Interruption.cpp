#include "Interruption.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::replay::interruption {

namespace {

std::atomic<int> stopSignal{0};
/// The outputs are complete: a stop no longer ends the replay.
std::atomic<bool> complete{false};
std::mutex childrenLock;
std::vector<pid_t> children;
/// Told when a stop is recorded.
std::condition_variable stopRecorded;

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    return set;
}

/// Records the stop `signal` asks for (the first one asked stays) and kills the child processes.
void record(int signal) {
    std::lock_guard<std::mutex> lock(childrenLock);
    if (stopSignal.load() == 0) {
        stopSignal = signal;
    }
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
    }
    stopRecorded.notify_all();
}

}  // namespace

void watch() {
    static std::once_flag once;
    std::call_once(once, [] {
        const sigset_t set = watchedSignals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            int signal = 0;
            while (::sigwait(&set, &signal) != 0 || signal == 0) {
            }
            record(signal);
        }).detach();
    });
}

int requested() {
    return complete.load() ? 0 : stopSignal.load();
}

void outputsComplete() {
    complete = true;
}

int spawn(pid_t* pid, const char* path, char* const argv[], char* const envp[]) {
    posix_spawnattr_t attributes;
    int rc = ::posix_spawnattr_init(&attributes);
    if (rc != 0) {
        return rc;
    }
    // Blocked from the child's first instruction: a signal that comes before the child's handler
    // waits for it (a SIGQUIT at its default would dump core).
    const sigset_t blocked = watchedSignals();
    const sigset_t defaults = watchedSignals();
    rc = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigmask(&attributes, &blocked);
    }
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(&attributes, &defaults);
    }
    if (rc == 0) {
        // Started and listed under the lock: a stop either finds the process or comes first.
        std::lock_guard<std::mutex> lock(childrenLock);
        if (stopSignal.load() != 0) {
            rc = ECANCELED;
        } else {
            rc = ::posix_spawn(pid, path, nullptr, &attributes, argv, envp);
            if (rc == 0) {
                children.push_back(*pid);
            }
        }
    }
    ::posix_spawnattr_destroy(&attributes);
    return rc;
}

void ended(pid_t pid, int status) {
    std::unique_lock<std::mutex> lock(childrenLock);
    children.erase(std::remove(children.begin(), children.end(), pid), children.end());
    const sigset_t watched = watchedSignals();
    if (!WIFSIGNALED(status) || ::sigismember(&watched, WTERMSIG(status)) != 1 ||
        stopSignal.load() != 0) {
        return;
    }
    // A stop signal ended the child. Sent to the replay's process group (Ctrl-C), it reached this
    // process too, and the stop is recorded before the caller takes the child's end for a
    // failure: here when it still waits, else by the thread that took it, at once.
    const int signal = WTERMSIG(status);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    const timespec now{};
    lock.unlock();
    if (::sigtimedwait(&only, nullptr, &now) == signal) {
        record(signal);
        return;
    }
    // Else the thread that waits for the signals took it and records it at once; or it was sent
    // to the child alone, no stop comes, and the child's end is a failure of its own.
    lock.lock();
    stopRecorded.wait_for(lock, std::chrono::seconds(2), [] { return stopSignal.load() != 0; });
}

void endIfRequested() {
    const int signal = requested();
    if (signal == 0) {
        return;
    }
    // A stop asked for is no crash: SIGQUIT, whose default is to dump core, leaves none.
    ::prctl(PR_SET_DUMPABLE, 0);
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // not reached: the signal ends the process
}

void quitWithoutCoreDump() {
    struct sigaction action {};
    action.sa_handler = [](int signal) {
        ::prctl(PR_SET_DUMPABLE, 0);
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGQUIT, &action, nullptr);
    const sigset_t set = watchedSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void holdIfAsked(const char* point) {
    const char* folder = std::getenv(kTestHoldVariable);
    if (folder == nullptr || *folder == '\0') {
        return;
    }
    // Only at a point the test asked for: a variable set by chance holds nothing.
    const std::string asked = std::string(folder) + "/" + point;
    struct stat file {};
    if (::stat(asked.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        return;
    }
    const std::string marker = asked + "-" + std::to_string(static_cast<long>(::getpid()));
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    ::close(fd);
    const std::string said = std::string("quorvel-replay: held at \"") + point + "\" by " +
                             kTestHoldVariable + ", a test hook, until " + marker +
                             " is removed or " + std::to_string(kTestHoldLimitSeconds) +
                             " s have passed\n";
    (void)!::write(2, said.data(), said.size());
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(kTestHoldLimitSeconds);
    while (::access(marker.c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
            ::unlink(marker.c_str());
            break;
        }
        ::usleep(10000);
    }
}

}  // namespace quorvel::replay::interruption
