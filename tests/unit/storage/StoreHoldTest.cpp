// The file beside the store whose lock keeps other processes off it, when something else stands
// at its path (a folder, a FIFO, a link) or it cannot be opened: the launch is neither held up nor
// kept off its store, leaves that thing as it is, and the host's console says once that other
// processes are not kept off (as one error line does under the development switch).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "storage/CoreDataController.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"

// Named: the test files of this folder may be built as one translation unit.
namespace quorvel::test::storehold {

enum class Occupant { Folder, Fifo, Link, NoAccess };

struct OccupantCase {
    const char* name;
    Occupant occupant;
    /// What the lines say is wrong with the lock file.
    const char* why;
    /// The development switch.
    bool development;
};

class StoreHoldTest : public PlatformTest, public ::testing::WithParamInterface<OccupantCase> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", GetParam().development}});
    }
};

TEST_P(StoreHoldTest, AnUnusableLockFileNeitherHoldsUpNorKeepsOffTheLaunchAndTheHostIsTold) {
    const std::string lock = platform::storeLockPath(CoreDataController::storePath());
    const std::string target = documents() + "/elsewhere.txt";
    switch (GetParam().occupant) {
        case Occupant::Folder:
            ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
            break;
        case Occupant::Fifo:
            // Opened for reading as it is, it would wait for a writer forever.
            ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
            break;
        case Occupant::Link:
            ASSERT_TRUE(platform::Files::writeWhole(target, "not the store's"));
            ASSERT_EQ(::symlink(target.c_str(), lock.c_str()), 0);
            break;
        case Occupant::NoAccess:
            ASSERT_TRUE(platform::Files::writeWhole(lock, ""));
            platform::CoreDataFaults::refuseFiles(lock, platform::FileRefusal::NoAccess);
            break;
    }
    auto& store = PersistentManager::shared();
    store.storeString("k", "kept");
    EXPECT_EQ(store.readString("k"), std::string("kept"));
    EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
    EXPECT_FALSE(CoreDataController::shared().keptOff());
    const std::string unusable =
        "The store's lock file " + lock + " cannot be used: " + GetParam().why;
    EXPECT_EQ(consoleLinesEqualTo("[Quorvel]: Other processes running the framework over the "
                                  "same Documents folder are not kept off the stored data in " +
                                  CoreDataController::storePath() + " while this launch uses it (" +
                                  unusable + ")"),
              1u);
    EXPECT_EQ(consoleLinesContaining("are not kept off"), GetParam().development ? 2u : 1u);
    EXPECT_EQ(consoleLinesEqualTo("[QV-logErrors] - ERROR - " + unusable +
                                  ": other processes are not kept off the store"),
              GetParam().development ? 1u : 0u);
    EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"), 0u);

    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    switch (GetParam().occupant) {
        case Occupant::Folder:
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            break;
        case Occupant::Fifo:
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            break;
        case Occupant::Link:
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(platform::Files::readWhole(target), std::string("not the store's"));
            break;
        case Occupant::NoAccess:
            EXPECT_TRUE(S_ISREG(st.st_mode));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, StoreHoldTest,
    ::testing::Values(OccupantCase{"Folder", Occupant::Folder, "it is a folder", true},
                      OccupantCase{"Fifo", Occupant::Fifo, "it is a named pipe", true},
                      OccupantCase{"Link", Occupant::Link, "it is a symbolic link", true},
                      // The line the host sees by default.
                      OccupantCase{"FolderSwitchOff", Occupant::Folder, "it is a folder", false},
                      OccupantCase{"NoAccessSwitchOff", Occupant::NoAccess, "Permission denied",
                                   false}),
    [](const ::testing::TestParamInfo<OccupantCase>& info) { return info.param.name; });

}  // namespace quorvel::test::storehold
