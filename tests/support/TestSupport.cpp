/*
 * Implements the per-test platform fixture and the helpers around it. SetUp saves the certificate
 * variables, starts virtual time, makes a fresh Documents folder and routes HTTP to a transport
 * that never replies. TearDown resets the process objects first, then restores the variables,
 * deletes the test's folders and finally resets everything else. runInChild and runInChildFor
 * share one forking routine: it runs a body in a child, collects the child's failed expectations
 * through a gtest listener, and sends them with any answer back to the parent as one JSON report
 * over a pipe.
 */
#include "support/TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "platform/runtime/ProcessState.h"
#include "support/NetworkGuard.h"

namespace quorvel::test {

platform::TimePoint defaultStartTime() {
    return platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0);
}

namespace {

std::optional<std::string> environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    // Keeps an unset variable distinct from an empty one, so that restoring can unset it again.
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void restoreEnvironmentVariable(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

void trustCertificateFile(const std::string& caFile) {
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

void PlatformTest::SetUp() {
    // Saved before the test body runs, since trustCertificateFile overwrites SSL_CERT_FILE.
    certificateFile_ = environmentVariable("SSL_CERT_FILE");
    certificateDirectory_ = environmentVariable("SSL_CERT_DIR");
    platform::Clock::useVirtual(defaultStartTime());
    platform::Clock::setTimeZone("UTC");
    // makeTempDirectory answers an empty path when mkdtemp fails; TearDown then skips removing it.
    documents_ = makeTempDirectory();
    platform::Files::setDocumentsDirectory(documents_);
    platform::Console::setCapture(true);
    const char* show = std::getenv("QUORVEL_TEST_CONSOLE");
    // The console is muted unless the variable is exactly "1"; a value such as "true" still mutes
    // it.
    platform::Console::setMuted(show == nullptr || std::string(show) != "1");
    // No test leaves the machine, and none depends on whether the machine has a network: the
    // network counts as up, and every request gets no reply unless the test installs a transport
    // of its own.
    platform::Reachability::setOverride(true);
    platform::HttpSession::shared().setTransport(std::make_shared<NoNetworkTransport>());
}

void PlatformTest::TearDown() {
    // The launch ends before its files go: the store is closed, nothing of it runs later.
    platform::resetProcessState(platform::ResetDepth::Objects);
    restoreEnvironmentVariable("SSL_CERT_FILE", certificateFile_);
    restoreEnvironmentVariable("SSL_CERT_DIR", certificateDirectory_);
    // Any value of QUORVEL_KEEP_TEST_FILES, even an empty one, keeps the folders for inspection.
    if (std::getenv("QUORVEL_KEEP_TEST_FILES") == nullptr) {
        if (!documents_.empty()) {
            removeTree(documents_);
        }
        if (!hostBundle_.empty()) {
            removeTree(hostBundle_);
        }
    }
    // The next test in this process starts as a fresh process would. (Not in SetUp: the
    // fixture's members are built before it, and they belong to the test.)
    platform::resetProcessState(platform::ResetDepth::Everything);
}

void PlatformTest::setHostInfoPlist(const platform::PlistValue::Dictionary& entries) {
    if (hostBundle_.empty()) {
        // The folder is made once per test, so a second call rewrites Info.plist in the same
        // folder.
        hostBundle_ = makeTempDirectory("quorvel-host");
    }
    // On failure ASSERT_TRUE returns from this function, so the main bundle's path is not set.
    ASSERT_TRUE(
        platform::Files::writeWhole(hostBundle_ + "/Info.plist",
                                    platform::writePropertyListXml(platform::PlistValue(entries))));
    platform::Bundle::main().setPath(hostBundle_);
}

bool everyCheckMustRun() {
    const char* ci = std::getenv("CI");
    // A set, non-empty CI other than "false" or "0" counts, so "true", "1" and "yes" all do.
    return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

std::string makeTempDirectory(const std::string& prefix) {
    // mkdtemp replaces the six trailing X characters in place, which needs the writable buffer
    // that tmpl.data() gives.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    return made != nullptr ? std::string(made) : std::string();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that could not be opened gives an empty text rather than an exception.
    text << in.rdbuf();
    return text.str();
}

void removeTree(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports failures into ec instead of throwing, and ec is ignored, so
    // a missing path is no error.
    std::filesystem::remove_all(path, ec);
}

void FailureCollector::OnTestPartResult(const ::testing::TestPartResult& result) {
    // Only failures are kept, one line each; a result with no file name shows "?" in its place.
    if (result.failed()) {
        std::ostringstream line;
        line << (result.file_name() != nullptr ? result.file_name() : "?") << ":"
             << result.line_number() << ": " << result.summary() << "\n";
        text += line.str();
    }
}

namespace {

void writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        // Gives up on the first error or zero-length write; a partial write continues from where
        // it stopped.
        if (n <= 0) {
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

}  // namespace

namespace detail {

ChildRun runInChildSending(const std::function<nlohmann::json()>& body, bool& answered) {
    answered = false;
    ChildRun run;
    // Flushes every C stream before forking, so that output still buffered is not written twice,
    // once by each process.
    std::fflush(nullptr);
    int pipeFds[2] = {-1, -1};
    if (::pipe(pipeFds) != 0) {
        ADD_FAILURE() << "no pipe for the child process";
        run.failures = "no pipe for the child process\n";
        return run;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        // From here on each failed expectation in the child reaches the collector; the parent's
        // own results are never touched.
        auto* collector = new FailureCollector;
        ::testing::UnitTest::GetInstance()->listeners().Append(collector);
        nlohmann::json report = nlohmann::json::object();
        // Only a body that returns sets answered; an exception becomes a failure line instead.
        try {
            report["answer"] = body();
            report["answered"] = true;
        } catch (const std::exception& e) {
            collector->text += std::string("the child threw: ") + e.what() + "\n";
        } catch (...) {
            collector->text += "the child threw a non-standard exception\n";
        }
        report["failures"] = collector->text;
        std::fflush(nullptr);
        // Compact JSON; invalid UTF-8 in a failure text is replaced rather than making dump throw.
        writeAll(pipeFds[1], report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        ::_exit(collector->text.empty() ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reads until end of file, which comes once the child's write end closes as it exits; the
    // parent closed its own write end above, or the read would never end.
    while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // status keeps -1 when a signal ended the child, and signal stays empty when the child exited.
    if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    // An empty report, as from a child killed before writing, leaves failures empty; the status or
    // signal then tells what happened.
    if (!text.empty()) {
        // Parsing without exceptions yields a non-object for a truncated report, which is then
        // kept whole as the failure text.
        nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
        if (report.is_object()) {
            run.failures = report.value("failures", std::string());
            answered = report.value("answered", false);
            if (answered) {
                run.value = report["answer"];
            }
        } else {
            run.failures = "the child's report could not be read: " + text + "\n";
        }
    }
    if (!run.failures.empty()) {
        // The child's failures are raised again as one failure of the calling test, since the
        // child's own results never reach the parent.
        ADD_FAILURE() << "in the child process:\n" << run.failures;
    }
    return run;
}

}  // namespace detail

ChildRun runInChild(const std::function<void()>& body) {
    bool answered = false;
    // answered is not read afterwards: runInChild only reports how the child ended.
    return detail::runInChildSending(
        [&body]() -> nlohmann::json {
            body();
            return nlohmann::json();
        },
        answered);
}

std::string testDataPath(const std::string& name) {
    // An absolute name replaces the base directory when joined by operator/, so only a relative
    // name lands under the data folder.
    return (std::filesystem::path(QUORVEL_TEST_DATA_DIR) / name).string();
}
std::string trackPath(const std::string& name) {
    return (std::filesystem::path(QUORVEL_TRACKS_DIR) / name).string();
}

}  // namespace quorvel::test
