#pragma once
// Test support: every test gets a fresh platform: virtual time at a fixed instant, an empty
// Documents folder of its own, the console captured. After each test the process state is reset
// (the loop, the clock, the stores, the singletons), so tests also pass one after another in one
// process (tests/main/TestMain.cpp says when an executable gives each test a child of its own).
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/bundle/Bundle.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/ProcessState.h"

namespace quorvel::test {

/// 2026-03-02T09:00:00Z, a Monday: the instant every test's virtual clock starts at.
platform::TimePoint defaultStartTime();

/// Sets up the platform for one test: virtual clock, UTC time zone, fresh Documents folder,
/// console captured and muted (set QUORVEL_TEST_CONSOLE=1 to see it), the network reported up
/// whatever the machine has, and an HTTP transport that answers every request with no reply on
/// the next loop turn (support/NetworkGuard.h).
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    const std::string& documents() const { return documents_; }
    /// Gives the host application an Info.plist with `entries` (a bundle folder of the test's
    /// own, outside Documents). Calling it again replaces the file, as a host update would.
    void setHostInfoPlist(const platform::PlistValue::Dictionary& entries);

private:
    std::string documents_;
    std::string hostBundle_;
    /// The trust variables as the test found them, put back when it ends.
    std::optional<std::string> certificateFile_;
    std::optional<std::string> certificateDirectory_;
};

/// Makes the HTTP client trust the authorities of the PEM file `caFile` (the backend emulator's)
/// the way a host does: through SSL_CERT_FILE. PlatformTest puts the variable back.
void trustCertificateFile(const std::string& caFile);

/// Whether a check that cannot run on this machine fails rather than is skipped (a CI run, where
/// a skip would hide a fault).
bool everyCheckMustRun();

/// Makes a fresh temporary directory and answers its path.
std::string makeTempDirectory(const std::string& prefix = "quorvel-test");
/// Removes a directory tree.
void removeTree(const std::string& path);
/// The bytes of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

/// What a forked child process did: how it ended, the expectations that failed in it (each with
/// its file and line), and the value it sent back (runInChildFor).
struct ChildRun {
    /// The exit code when the child exited; -1 when a signal ended it.
    int status = -1;
    /// The signal that ended the child (a kill, an abort), if one did.
    std::optional<int> signal;
    /// The failed expectations of the child, one "file:line: message" entry per line; an
    /// exception escaping the body is one of them.
    std::string failures;
    /// The value the body answered (runInChildFor), null when it answered none.
    nlohmann::json value;
    /// True when the child ran its body to the end with no failed expectation.
    bool passed() const { return !signal && status == 0 && failures.empty(); }
};

/// Collects the failed assertions of a forked child, one "file:line: message" line each, so that
/// the parent can report them as its own instead of an exit code alone.
class FailureCollector : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override;
    std::string text;
};

/// Runs `body` in a forked child process (a separate launch over the same files, keeping the
/// objects the parent had built) and answers how it ended. The body asserts with EXPECT/ASSERT:
/// each failed expectation of the child is reported as a failure of the calling test with its
/// file, line and message, and is also kept in ChildRun::failures.
ChildRun runInChild(const std::function<void()>& body);

namespace detail {
/// Runs `body` in a child; `answered` tells whether it answered a value (ChildRun::value).
ChildRun runInChildSending(const std::function<nlohmann::json()>& body, bool& answered);

template <typename T>
struct ChildValue {
    static nlohmann::json write(const T& value) { return nlohmann::json(value); }
    static T read(const nlohmann::json& value) { return value.get<T>(); }
};
template <typename T>
struct ChildValue<std::optional<T>> {
    static nlohmann::json write(const std::optional<T>& value) {
        return value ? ChildValue<T>::write(*value) : nlohmann::json();
    }
    static std::optional<T> read(const nlohmann::json& value) {
        return value.is_null() ? std::nullopt : std::optional<T>(ChildValue<T>::read(value));
    }
};
}  // namespace detail

/// Runs `body` in a forked child process as runInChild does and answers the value the body
/// answered there. A child that ended without answering (a crash, a kill, a failed assertion)
/// fails the calling test and answers `T{}`.
template <typename T>
T runInChildFor(const std::function<T()>& body) {
    bool answered = false;
    ChildRun run = detail::runInChildSending(
        [&body]() -> nlohmann::json { return detail::ChildValue<T>::write(body()); }, answered);
    if (run.signal || run.status != 0) {
        ADD_FAILURE() << "the child ended without answering ("
                      << (run.signal ? "signal " + std::to_string(*run.signal)
                                     : "exit code " + std::to_string(run.status))
                      << ")";
        return T{};
    }
    if (!answered) {
        ADD_FAILURE() << "the child did not answer";
        return T{};
    }
    return detail::ChildValue<T>::read(run.value);
}

/// A record of what the host heard (a recorder of host classes the framework builds by name),
/// empty again when the next test starts: `static auto& calls =
/// recordOfEachTest<std::vector<Call>>();`.
template <typename T>
T& recordOfEachTest() {
    auto* record = new T{};
    platform::atEveryProcessReset([record](platform::ResetDepth) { *record = T{}; });
    return *record;
}

/// Path of a file under tests/data.
std::string testDataPath(const std::string& name);
/// Path of a recorded track under the shared data folder.
std::string trackPath(const std::string& name);

}  // namespace quorvel::test
