#pragma once
// Test support: every test gets a fresh platform: virtual time at a fixed instant, an empty
// Documents folder of its own, the console captured. Each test runs in its own process (ctest
// runs one test per process; a test executable started directly does the same through its main),
// so process-wide singletons start fresh.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/bundle/Bundle.h"
#include "platform/clock/Clock.h"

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

/// Makes a fresh temporary directory and answers its path.
std::string makeTempDirectory(const std::string& prefix = "quorvel-test");
/// Removes a directory tree.
void removeTree(const std::string& path);

/// Runs `body` in a forked child process (a separate launch over the same files) and answers the
/// child's exit status (the value passed to exit, or 128 + signal when it was killed). Assertions
/// that fail in the child, and an exception escaping `body`, are reported as failures of the
/// calling test, with their file, line and message.
int runInChildProcess(const std::function<int()>& body);

/// Path of a file under tests/data.
std::string testDataPath(const std::string& name);
/// Path of a recorded track under the shared data folder.
std::string trackPath(const std::string& name);

}  // namespace quorvel::test
