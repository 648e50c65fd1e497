/*
 * Checks the file helpers against the fixture's documents directory: line appends, whole-file
 * writes, listing, removal, creation-time lookup, and appends through files kept open between
 * calls. Each check reads the result back with readWhole and mode, so both the bytes written and
 * the owner-only 0600 permission are tested. Creation time is tested two ways: through
 * detail::creationTimeFromStatx with hand-built statx records, and on a real file with an
 * override. The kept-open tests use removeFile and closeKeptFiles to force a file to be reopened.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/files/Files.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::PlatformTest;

namespace {
// Adds nothing to PlatformTest; every test here takes its setup from that base.
class FilesTest : public PlatformTest {};
}  // namespace

TEST_F(FilesTest, AppendLineCreatesAnOwnerOnlyFileAndAppendsWholeLines) {
    EXPECT_EQ(Files::documentsDirectory(), documents());
    std::string path = Files::documentsPath("Quorvel-2026-03-02.txt");
    ASSERT_TRUE(Files::appendLine(path, "first"));
    ASSERT_TRUE(Files::appendLine(path, "second\n"));
    EXPECT_EQ(Files::mode(path), 0600u);
    // appendLine adds a newline even when the line already ends in one, so "second\n" is stored as
    // "second\n\n".
    EXPECT_EQ(Files::readWhole(path), "first\nsecond\n\n");

    std::string whole = Files::documentsPath("QVLogs.log");
    ASSERT_TRUE(Files::writeWhole(whole, "one"));
    // The second write replaces the file, so the result is "two", not "onetwo".
    ASSERT_TRUE(Files::writeWhole(whole, "two"));
    EXPECT_EQ(Files::mode(whole), 0600u);
    EXPECT_EQ(Files::readWhole(whole), "two");

    auto names = Files::list(documents());
    std::sort(names.begin(), names.end());
    // list returns bare names rather than paths, and in no promised order, hence the sort.
    EXPECT_EQ(names, (std::vector<std::string>{"QVLogs.log", "Quorvel-2026-03-02.txt"}));
    // appendLine creates no parent folders, so a missing folder makes it return false.
    EXPECT_FALSE(Files::appendLine(documents() + "/missing-folder/file.txt", "x"));
}

TEST_F(FilesTest, RemoveFileRemovesRegularFilesOnlyAndRefusesDirectories) {
    std::string file = Files::documentsPath("Quorvel-old.txt");
    // The folder's name ends in ".txt", so removeFile has to judge by file type, not by extension.
    std::string folder = Files::documentsPath("Quorvel-folder.txt");
    ASSERT_TRUE(Files::appendLine(file, "x"));
    ASSERT_TRUE(Files::createDirectories(folder));
    ASSERT_TRUE(Files::appendLine(folder + "/inside.txt", "kept"));

    EXPECT_TRUE(Files::removeFile(file));
    EXPECT_FALSE(Files::exists(file));
    // A file that is already gone counts as removed.
    EXPECT_TRUE(Files::removeFile(file));  // already gone: the file is gone
    EXPECT_FALSE(Files::removeFile(folder));
    EXPECT_TRUE(Files::isDirectory(folder));
    EXPECT_EQ(Files::readWhole(folder + "/inside.txt"), "kept\n");
}

TEST_F(FilesTest, CreationTimePrefersBirthTimeAndFallsBackToStatusChangeTime) {
    struct Case {
        const char* name;
        unsigned mask;
        long long birth;
        long long change;
        long long expected;
    };
    // The mask tells which fields are valid; a zero birth time is treated as missing even when
    // STATX_BTIME is set.
    const std::vector<Case> cases = {
        {"birth time kept", STATX_BTIME | STATX_CTIME, 1700000000, 1800000000, 1700000000},
        {"no birth time", STATX_CTIME, 0, 1800000000, 1800000000},
        {"zero birth time counts as none", STATX_BTIME | STATX_CTIME, 0, 1800000000, 1800000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct statx record {};
        record.stx_mask = c.mask;
        record.stx_btime.tv_sec = c.birth;
        record.stx_ctime.tv_sec = c.change;
        record.stx_ctime.tv_nsec = 250000000;
        // Only ctime carries 250 ms of nanoseconds, so 250 ms is added only when ctime is the
        // expected source. Example: the "no birth time" case expects 1800000000 s plus 250 ms.
        Duration extra = c.expected == c.change ? std::chrono::milliseconds(250) : Duration::zero();
        EXPECT_EQ(detail::creationTimeFromStatx(record),
                  fromEpochSeconds(static_cast<double>(c.expected)) + extra);
    }

    // A real file: its creation time is the wall-clock time it was made (whichever source the
    // file system offers), an override wins while the file exists, nothing for a missing file.
    std::string path = Files::documentsPath("made.txt");
    // Allows the stored time to differ from now() by up to two seconds either way.
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    ASSERT_TRUE(Files::appendLine(path, "x"));
    auto after = std::chrono::system_clock::now() + std::chrono::seconds(2);
    auto created = Files::creationTime(path);
    ASSERT_TRUE(created.has_value());
    EXPECT_GE(*created, std::chrono::time_point_cast<Duration>(before));
    EXPECT_LE(*created, std::chrono::time_point_cast<Duration>(after));

    TimePoint old = Clock::fromUtc(2026, 2, 1);
    // The override takes priority while the file exists. Once the file is removed, creationTime
    // returns nullopt even though the override was set.
    Files::setCreationTimeOverride(path, old);
    EXPECT_EQ(Files::creationTime(path), old);
    Files::removeFile(path);
    EXPECT_EQ(Files::creationTime(path), std::nullopt);
    EXPECT_EQ(Files::creationTime(Files::documentsPath("never-made.txt")), std::nullopt);
}

TEST_F(FilesTest, AFileKeptOpenForAppendsIsCreatedAfreshOnceRemoved) {
    const std::string path = Files::documentsPath("Quorvel-2026-03-02-LogErrors.txt");
    bool created = false;
    // created reports whether this call made the file.
    ASSERT_TRUE(Files::appendLineKeepingOpen(path, "first", &created));
    EXPECT_TRUE(created);
    ASSERT_TRUE(Files::appendLineKeepingOpen(path, "second", &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(Files::mode(path), 0600u);
    // The content can be read as soon as the call returns, so each append reaches disk before
    // returning.
    EXPECT_EQ(Files::readWhole(path), "first\nsecond\n") << "on disk when the call returns";

    // Once the file is removed, the kept handle must not be reused: "third" goes into a new file,
    // and created turns true again.
    ASSERT_TRUE(Files::removeFile(path));
    ASSERT_TRUE(Files::appendLineKeepingOpen(path, "third", &created));
    EXPECT_TRUE(created);
    EXPECT_EQ(Files::readWhole(path), "third\n");

    // More files than stay open at a time: each still gets its lines, in order.
    for (int round = 0; round < 2; ++round) {
        // Forty distinct files, appended to over two rounds; each file must still end with both
        // lines in round order.
        for (int i = 0; i < 40; ++i) {
            ASSERT_TRUE(
                Files::appendLineKeepingOpen(Files::documentsPath("file-" + std::to_string(i)),
                                             "line " + std::to_string(round)));
        }
    }
    EXPECT_EQ(Files::readWhole(Files::documentsPath("file-0")), "line 0\nline 1\n");
    EXPECT_EQ(Files::readWhole(Files::documentsPath("file-39")), "line 0\nline 1\n");
    // After closeKeptFiles the next append reopens the existing file. It does not recreate it, so
    // created stays false and "fourth" follows "third".
    Files::closeKeptFiles();
    ASSERT_TRUE(Files::appendLineKeepingOpen(path, "fourth", &created));
    EXPECT_FALSE(created);
    EXPECT_EQ(Files::readWhole(path), "third\nfourth\n");
    // The kept-open path also fails when the parent folder is missing.
    EXPECT_FALSE(Files::appendLineKeepingOpen(documents() + "/missing-folder/file.txt", "x"));
}
