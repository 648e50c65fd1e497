// The file beside the store whose lock keeps other processes off it, when something else stands
// at its path (a folder, a FIFO, a link): the launch is neither held up nor kept off its store,
// leaves that thing as it is, and one error line says that other processes are not kept off.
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

enum class Occupant { Folder, Fifo, Link };

struct OccupantCase {
    const char* name;
    Occupant occupant;
};

class StoreHoldTest : public PlatformTest, public ::testing::WithParamInterface<OccupantCase> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    }
};

TEST_P(StoreHoldTest, SomethingElseAtTheLockFilesPathNeitherHoldsUpNorKeepsOffTheLaunch) {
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
    }
    auto& store = PersistentManager::shared();
    store.storeString("k", "kept");
    EXPECT_EQ(store.readString("k"), std::string("kept"));
    EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
    EXPECT_FALSE(CoreDataController::shared().keptOff());
    EXPECT_EQ(consoleLinesStartingWith("[QV-logErrors] - ERROR - The store's lock file " + lock +
                                       " cannot be used: "),
              1u);
    EXPECT_EQ(consoleLinesEndingWith(": other processes are not kept off the store"), 1u);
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
    }
}

INSTANTIATE_TEST_SUITE_P(Occupants, StoreHoldTest,
                         ::testing::Values(OccupantCase{"Folder", Occupant::Folder},
                                           OccupantCase{"Fifo", Occupant::Fifo},
                                           OccupantCase{"Link", Occupant::Link}),
                         [](const ::testing::TestParamInfo<OccupantCase>& info) {
                             return info.param.name;
                         });

}  // namespace quorvel::test::storehold
