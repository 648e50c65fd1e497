// The main of every test executable.
//
// The framework keeps process-wide services (the store, the upload engine, the visit engine, the
// location controller), built on first use, exactly as a host process would; the test base
// forgets them after each test (see platform/runtime/ProcessState.h), and this main forgets the
// process state again after every test, a plain TEST's included, so tests run one after the
// other in one process, in any order (`--gtest_shuffle`). A unit executable started directly (from
// an IDE, a debugger, or build/tests/unit_transport with or without a filter) therefore runs as
// gtest's own main would
// (`--gtest_repeat=N` works). An integration executable forks, kills and relaunches the
// framework, so started directly it lists the selected tests and runs each in a child process of
// its own, a few at a time, then prints one line per test and a closing "N passed, N failed" line.
//
// QUORVEL_TEST_IN_PROCESS=1 in the environment runs any executable in this process, =0 gives each
// test a child process of its own. A run that names exactly one test, or a listing, always runs
// here. ctest runs each test by its full name (see tests/CMakeLists.txt).
//
// The process that runs the tests has a temporary folder of its own (TMPDIR), made in the caller's
// and removed at its end. What a test leaves there (a folder of a child it killed, say) is named
// and removed, and fails the run: no run of the tests leaves files behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/Files.h"
#include "platform/runtime/ProcessState.h"

namespace {

constexpr const char* kInProcess = "QUORVEL_TEST_IN_PROCESS";

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

/// True when the filter names one test and nothing else (ctest's way of running a test).
bool namesOneTest(const std::string& filter) {
    return !filter.empty() && filter.find_first_of("*?:-") == std::string::npos;
}

std::string selfPath(const char* argv0) {
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0) {
        return argv0;
    }
    buffer[length] = '\0';
    return buffer;
}

struct Child {
    std::string test;
    pid_t pid = -1;
    std::string outputPath;
    std::chrono::steady_clock::time_point started;
};

/// Starts the executable with `args` in the in-process mode, its output going to `outputPath`.
pid_t spawn(const std::string& exe, const std::vector<std::string>& args,
            const std::string& outputPath) {
    pid_t pid = ::fork();
    if (pid != 0) {
        return pid;
    }
    int fd = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ::setenv(kInProcess, "1", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    std::perror("exec");
    ::_exit(127);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) {
        return "exit code " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return std::string("signal ") + ::strsignal(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

/// Full names of the tests the filter selects, from the executable's own listing.
bool listTests(const std::string& exe, const std::vector<std::string>& passThrough,
               const std::string& scratch, std::vector<std::string>& tests) {
    std::vector<std::string> args = passThrough;
    args.push_back("--gtest_list_tests");
    const std::string listing = scratch + "/listing.txt";
    pid_t pid = spawn(exe, args, listing);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::cerr << "Could not list the tests (" << describeStatus(status) << "):\n"
                  << readFile(listing);
        return false;
    }
    const bool withDisabled = GTEST_FLAG_GET(also_run_disabled_tests);
    std::istringstream in(readFile(listing));
    std::string line;
    std::string suite;
    while (std::getline(in, line)) {
        std::string name = line.substr(0, line.find("  #"));
        while (!name.empty() && name.back() == ' ') {
            name.pop_back();
        }
        if (name.empty()) {
            continue;
        }
        if (name[0] != ' ') {
            suite = name;
            continue;
        }
        name = name.substr(name.find_first_not_of(' '));
        if (!withDisabled && (startsWith(suite, "DISABLED_") || startsWith(name, "DISABLED_"))) {
            continue;
        }
        tests.push_back(suite + name);
    }
    return true;
}

int runIsolated(int argc, char** argv, const std::vector<std::string>& originalArgs) {
    (void)argc;
    const std::string exe = selfPath(argv[0]);
    std::vector<std::string> passThrough;
    for (const auto& arg : originalArgs) {
        if (!startsWith(arg, "--gtest_output") && !startsWith(arg, "--gtest_list_tests")) {
            passThrough.push_back(arg);
        }
    }
    char scratchTemplate[] = "/tmp/quorvel-tests-XXXXXX";
    const char* scratchDir = ::mkdtemp(scratchTemplate);
    if (scratchDir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string scratch = scratchDir;

    std::vector<std::string> tests;
    if (!listTests(exe, passThrough, scratch, tests)) {
        return 1;
    }
    std::vector<std::string> childArgs;
    for (const auto& arg : passThrough) {
        if (!startsWith(arg, "--gtest_filter")) {
            childArgs.push_back(arg);
        }
    }

    unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
    if (const char* text = std::getenv("QUORVEL_TEST_JOBS")) {
        jobs = static_cast<unsigned>(std::max(1, std::atoi(text)));
    }
    int timeoutSeconds = 600;
    if (const char* text = std::getenv("QUORVEL_TEST_TIMEOUT")) {
        timeoutSeconds = std::max(1, std::atoi(text));
    }

    std::cout << "[==========] Running " << tests.size() << " tests, each in a process of its own ("
              << jobs << " at a time)\n"
              << std::flush;
    std::vector<Child> running;
    std::vector<std::string> failed;
    std::size_t next = 0;
    std::size_t passed = 0;
    while (next < tests.size() || !running.empty()) {
        while (next < tests.size() && running.size() < jobs) {
            Child child;
            child.test = tests[next];
            child.outputPath = scratch + "/test-" + std::to_string(next) + ".txt";
            std::vector<std::string> args = childArgs;
            args.push_back("--gtest_filter=" + child.test);
            child.pid = spawn(exe, args, child.outputPath);
            child.started = std::chrono::steady_clock::now();
            running.push_back(child);
            ++next;
        }
        bool reaped = false;
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            pid_t done = ::waitpid(it->pid, &status, WNOHANG);
            auto elapsed = std::chrono::steady_clock::now() - it->started;
            bool timedOut = done == 0 && elapsed > std::chrono::seconds(timeoutSeconds);
            if (timedOut) {
                ::kill(it->pid, SIGKILL);
                ::waitpid(it->pid, &status, 0);
            }
            if (done == 0 && !timedOut) {
                ++it;
                continue;
            }
            reaped = true;
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            std::string output = readFile(it->outputPath);
            bool skipped = output.find("[  SKIPPED ] 1 test") != std::string::npos;
            bool ok = !timedOut && done == it->pid && WIFEXITED(status) &&
                      WEXITSTATUS(status) == 0 &&
                      (output.find("[  PASSED  ] 1 test") != std::string::npos || skipped);
            if (ok) {
                ++passed;
                std::cout << (skipped ? "[  SKIPPED ] " : "[       OK ] ") << it->test << " (" << ms
                          << " ms)\n";
            } else {
                failed.push_back(it->test);
                std::cout << output << "[  FAILED  ] " << it->test << " ("
                          << (timedOut ? "timed out" : describeStatus(status)) << ", " << ms
                          << " ms)\n";
            }
            std::cout << std::flush;
            ::unlink(it->outputPath.c_str());
            it = running.erase(it);
        }
        if (!reaped) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::unlink((scratch + "/listing.txt").c_str());
    ::rmdir(scratch.c_str());

    std::cout << "[==========] " << tests.size() << " tests ran.\n";
    for (const auto& name : failed) {
        std::cout << "[  FAILED  ] " << name << "\n";
    }
    std::cout << passed << " passed, " << failed.size() << " failed\n";
    return failed.empty() ? 0 : 1;
}

/// After every test the process is as a fresh one: what a test left (a setting changed by a plain
/// TEST, whose class has no TearDown that forgets it) never reaches the next one.
class ProcessStateReset : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override {
        quorvel::platform::resetProcessState(quorvel::platform::ResetDepth::Everything);
    }
};

/// The tests' temporary folder: what a test leaves there is named after it, removed, and fails the
/// run.
class TemporaryFolderCheck : public ::testing::EmptyTestEventListener {
public:
    explicit TemporaryFolderCheck(std::string folder) : folder_(std::move(folder)) {}
    void OnTestEnd(const ::testing::TestInfo& test) override {
        std::error_code ignored;
        std::string left;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored)) {
            left += " " + entry.path().filename().string();
            std::filesystem::remove_all(entry.path(), ignored);
        }
        if (!left.empty()) {
            std::cout << "[  LEFT    ] " << test.test_suite_name() << "." << test.name()
                      << " left in its temporary folder:" << left << std::endl;
            failed_ = true;
        }
    }
    bool failed() const { return failed_; }

private:
    std::string folder_;
    bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> originalArgs(argv + 1, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
#ifdef QUORVEL_TEST_ISOLATED_BY_DEFAULT
    bool inProcess = false;
#else
    bool inProcess = true;
#endif
    if (const char* value = std::getenv(kInProcess)) {
        inProcess = std::string(value) != "0";
    }
    inProcess = inProcess || GTEST_FLAG_GET(list_tests) || namesOneTest(GTEST_FLAG_GET(filter));
    if (inProcess && GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    if (inProcess) {
        std::string error;
        const auto temporary = quorvel::platform::Files::makeTemporaryDirectory(
            "quorvel-tests-tmp", "the tests", &error);
        if (!temporary) {
            std::cerr << error << "\n";
            return 1;
        }
        ::setenv("TMPDIR", temporary->c_str(), 1);
        auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
        listeners.Append(new ProcessStateReset);
        auto* check = new TemporaryFolderCheck(*temporary);
        listeners.Append(check);
        const int status = RUN_ALL_TESTS();
        const bool left = check->failed();
        std::error_code ignored;
        std::filesystem::remove_all(*temporary, ignored);
        if (left) {
            std::cout << "[  FAILED  ] files left in the temporary folder (LEFT above)"
                      << std::endl;
        }
        return status != 0 || left ? 1 : 0;
    }
    return runIsolated(argc, argv, originalArgs);
}
