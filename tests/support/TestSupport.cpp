#include "support/TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/files/Files.h"
#include "platform/runtime/Console.h"

namespace quorvel::test {

platform::TimePoint defaultStartTime() {
    return platform::Clock::fromUtc(2026, 3, 2, 9, 0, 0);
}

void PlatformTest::SetUp() {
    platform::Clock::useVirtual(defaultStartTime());
    platform::Clock::setTimeZone("UTC");
    documents_ = makeTempDirectory();
    platform::Files::setDocumentsDirectory(documents_);
    platform::Console::setCapture(true);
    const char* show = std::getenv("QUORVEL_TEST_CONSOLE");
    platform::Console::setMuted(show == nullptr || std::string(show) != "1");
}

void PlatformTest::TearDown() {
    if (std::getenv("QUORVEL_KEEP_TEST_FILES") == nullptr) {
        if (!documents_.empty()) {
            removeTree(documents_);
        }
        if (!hostBundle_.empty()) {
            removeTree(hostBundle_);
        }
    }
}

void PlatformTest::setHostInfoPlist(const platform::PlistValue::Dictionary& entries) {
    if (hostBundle_.empty()) {
        hostBundle_ = makeTempDirectory("quorvel-host");
    }
    ASSERT_TRUE(
        platform::Files::writeWhole(hostBundle_ + "/Info.plist",
                                    platform::writePropertyListXml(platform::PlistValue(entries))));
    platform::Bundle::main().setPath(hostBundle_);
}

std::string makeTempDirectory(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    return made != nullptr ? std::string(made) : std::string();
}

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

int runInChildProcess(const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 99;
        }
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

std::string testDataPath(const std::string& name) {
    return std::string(QUORVEL_TEST_DATA_DIR) + "/" + name;
}
std::string trackPath(const std::string& name) {
    return std::string(QUORVEL_TRACKS_DIR) + "/" + name;
}

}  // namespace quorvel::test
