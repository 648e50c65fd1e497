#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "diagnostics/ReaderWriterPlist.h"
#include "platform/files/Files.h"
#include "support/TestSupport.h"

using namespace quorvel;
using platform::Clock;
using platform::Files;
using platform::PlistValue;

namespace {

class RetentionTest : public test::PlatformTest {
protected:
    // Creates an entry that the file system reports as created `ageSeconds` before now.
    void makeFile(const std::string& name, double ageSeconds) {
        ASSERT_TRUE(Files::writeWhole(path(name), "content of " + name));
        Files::setCreationTimeOverride(path(name), Clock::now() - platform::seconds(ageSeconds));
    }
    std::string path(const std::string& name) const { return documents() + "/" + name; }
    std::vector<std::string> entries() const {
        auto names = Files::list(documents());
        std::sort(names.begin(), names.end());
        return names;
    }
};

constexpr double kDay = 86400;

}  // namespace

TEST_F(RetentionTest, OnlyOurOwnOldLogFilesAreDeleted) {
    setHostInfoPlist({});
    const double old = 30 * kDay;
    // Ours, old: removed. Ours, recent: kept.
    makeFile("Quorvel-2026-01-01-LogErrors.txt", old);
    makeFile("Quorvel-2026-01-01-GenericQVLogFile.txt", old);
    makeFile("Quorvel-2026-01-01-ManagementTask.txt", old);
    makeFile("Quorvel-2026-03-01-LogBehaviour.txt", 1 * kDay);
    // The host's, with names close to ours: all kept, however old.
    const std::vector<std::string> hostFiles = {
        "Quorvel.txt",
        "Quorvel-notes.txt.bak",
        "Quorvel-export.txt",
        "quorvel-2026-01-01-LogErrors.txt",
        "Quorvel-2026-01-01-LogErrors.txt.bak",
        "Quorvel-2026-01-01-Unknown.txt",
        "Quorvel-2026-1-01-LogErrors.txt",
        "XQuorvel-2026-01-01-LogErrors.txt",
        ".Quorvel-2026-01-01-LogErrors.txt",
        "QVLogs.log",
        "QuorvelPersistency-1.2.sqlite",
    };
    for (const auto& name : hostFiles) {
        makeFile(name, old);
    }
    // A host folder with exactly our name, with a file inside, and a link with our name.
    ASSERT_TRUE(Files::createDirectories(path("Quorvel-2026-01-02-LogErrors.txt")));
    ASSERT_TRUE(
        Files::writeWhole(path("Quorvel-2026-01-02-LogErrors.txt/inside.txt"), "host data"));
    Files::setCreationTimeOverride(path("Quorvel-2026-01-02-LogErrors.txt"),
                                   Clock::now() - platform::seconds(old));
    ASSERT_EQ(
        ::symlink(path("QVLogs.log").c_str(), path("Quorvel-2026-01-03-LogErrors.txt").c_str()), 0);
    Files::setCreationTimeOverride(path("Quorvel-2026-01-03-LogErrors.txt"),
                                   Clock::now() - platform::seconds(old));

    ReaderWriterPlist::checkandDeleteLogFiles();

    std::vector<std::string> expected = hostFiles;
    expected.push_back("Quorvel-2026-03-01-LogBehaviour.txt");
    expected.push_back("Quorvel-2026-01-02-LogErrors.txt");
    expected.push_back("Quorvel-2026-01-03-LogErrors.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(Files::readWhole(path("Quorvel-2026-01-02-LogErrors.txt/inside.txt")),
              std::string("host data"));
    EXPECT_EQ(Files::readWhole(path("QVLogs.log")), std::string("content of QVLogs.log"));
}

TEST_F(RetentionTest, RetentionPeriodAndBoundaryAges) {
    struct Case {
        const char* name;
        std::optional<PlistValue> retention;
        double age;  // seconds
        bool removed;
    };
    const std::int64_t huge = std::numeric_limits<std::int64_t>::max() / 86400 + 1;
    const std::vector<Case> cases = {
        {"default, exactly 7 days", std::nullopt, 7 * kDay, false},
        {"default, 7 days and a second", std::nullopt, 7 * kDay + 1, true},
        {"default, a bit more than 7 days", std::nullopt, 7 * kDay + 0.001, true},
        {"text value means 7", PlistValue("3"), 6 * kDay, false},
        {"real value means 7", PlistValue(2.5), 6 * kDay, false},
        {"3 days, exactly", PlistValue(3), 3 * kDay, false},
        {"3 days and a second", PlistValue(3), 3 * kDay + 1, true},
        {"whole real 3.0", PlistValue(3.0), 3 * kDay + 1, true},
        {"0 removes today's files", PlistValue(0), 1, true},
        {"0 keeps a file created this instant", PlistValue(0), 0, false},
        {"negative removes every file", PlistValue(-2), 0, true},
        {"overflowing period removes nothing", PlistValue(huge), 1e12, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::PlistValue::Dictionary info;
        if (c.retention) {
            info["QVLogRetention"] = *c.retention;
        }
        setHostInfoPlist(info);
        const std::string name =
            "Quorvel-2026-02-" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "-module.txt";
        ++n;
        makeFile(name, c.age);
        ReaderWriterPlist::checkandDeleteLogFiles();
        EXPECT_EQ(!Files::exists(path(name)), c.removed);
        ::unlink(path(name).c_str());
    }
}

TEST_F(RetentionTest, LogFileNamesAreRecognisedExactly) {
    for (const char* name :
         {"Quorvel-2019-06-20-LogErrors.txt", "Quorvel-2019-06-20-LogBehaviour.txt",
          "Quorvel-2019-06-20-logLocationsTracked.txt", "Quorvel-2019-06-20-logAdaptivity2.txt",
          "Quorvel-2019-06-20-newVisitEngine.txt", "Quorvel-2019-06-20-ManagementTask.txt"}) {
        EXPECT_TRUE(ReaderWriterPlist::isLogFileName(name)) << name;
    }
    for (const char* name :
         {"Quorvel-2019-06-20-LogErrors.TXT", "Quorvel-2019-06-20-logLocationsTracker.txt",
          "Quorvel-2019-06-20", "Quorvel-20190620-LogErrors.txt",
          "Quorvel-2019-06-2x-LogErrors.txt", "Quorvel-2019-06-20-LogErrors.txt/",
          "Quorvel-2019-06-20--LogErrors.txt"}) {
        EXPECT_FALSE(ReaderWriterPlist::isLogFileName(name)) << name;
    }
}

TEST_F(RetentionTest, WriterAppendsOneEntryPerCallAndRefusesPaths) {
    testing::internal::CaptureStdout();
    ReaderWriterPlist::storeLog("one", "Quorvel-2026-03-02-group.txt");
    ReaderWriterPlist::storeLog("two\n", "Quorvel-2026-03-02-group.txt");
    ReaderWriterPlist::storeLog("escape", "../outside.txt");
    ReaderWriterPlist::storeLog("escape", "");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Files::readWhole(path("Quorvel-2026-03-02-group.txt")), std::string("one\ntwo\n\n"));
    EXPECT_EQ(out, "FILE NOT AVAILABLE\nFILE PATH NOT AVAILABLE\nFILE PATH NOT AVAILABLE\n");
    EXPECT_FALSE(Files::exists(documents() + "/../outside.txt"));
}
