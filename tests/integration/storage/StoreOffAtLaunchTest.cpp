// A store that cannot be opened when the app launches, whatever the cause (another process holds
// it locked, no access, a read-only folder, a missing folder, a -wal or -shm file it may not
// write, a -wal or -shm file that is not a regular file, a link in the store file's place, a full
// disk, a fresh install on a full disk, no descriptor left, a disk that cannot be read): the
// launch goes on without it until it ends, even once the cause is gone, asks the backend nothing
// and says why once, naming the store where a launch would say whether it is enabled, and says
// nothing of enabling the tracking. Nothing is moved aside and nothing the file holds is lost:
// the next launch uploads the positions it holds, as the one device. A cause that stays keeps
// every launch off, each told.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "consents/ConsentsStatus.h"
#include "facade/Quorvel.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "platform/coredata/CoreData.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "positions/PositionModel.h"
#include "registration_model/ModuleKeys.h"
#include "storage/CoreDataController.h"
#include "support/ConsoleLines.h"
#include "support/FakeHttpTransport.h"
#include "support/StoreLockHolder.h"
#include "visits/LocationUploaderEngine.h"

// Named: the test files of this folder may be built as one translation unit.
namespace quorvel::test::storeoff {

using emulator::BackendContract;
using emulator::BackendEmulator;
using platform::FileRefusal;

enum class Cause {
    Locked,
    NoAccess,
    ReadOnlyFolder,
    // The launch before was killed: its -wal (holding what it stored) and -shm files are there.
    UnwritableWal,
    UnopenableShm,
    // The same, but the -shm is gone and the folder takes no new file.
    ShmInReadOnlyFolder,
    MissingFolder,
    // Not regular files beside the store, or a link in its place (to the store file itself,
    // moved elsewhere).
    WalFolder,
    ShmFifo,
    LinkInTheStoresPlace,
    FullDisk,
    FreshInstallOnFullDisk,
    // The launch before was killed; the -shm cannot be opened for want of a descriptor.
    NoDescriptorLeft,
    UnreadableDisk
};

struct CauseCase {
    const char* name;
    Cause cause;
    /// How the console line names the cause.
    const char* named;
    /// What the line says becomes of the launches after this one.
    const char* then;
};

/// Positions the first launch queued and could not upload (no network).
const std::vector<std::string> kQueued = {"2026-03-02T08:40:00Z", "2026-03-02T08:45:00Z",
                                          "2026-03-02T08:50:00Z"};

std::vector<std::shared_ptr<PositionModel>> positionsAt(const std::vector<std::string>& times) {
    std::vector<std::shared_ptr<PositionModel>> positions;
    for (std::size_t i = 0; i < times.size(); ++i) {
        positions.push_back(std::make_shared<PositionModel>(
            PositionModel::fromJson({{"timestamp", times[i]},
                                     {"confirmedAt", times[i]},
                                     {"lat", 45.0 + 0.01 * static_cast<double>(i)},
                                     {"lng", 9.19},
                                     {"accuracy", 12.5},
                                     {"motionActivity", "walking"},
                                     {"isLast", false}})));
    }
    return positions;
}

class StoreOffAtLaunchTest : public FrameworkBackendTest,
                             public ::testing::WithParamInterface<CauseCase> {
protected:
    StoreOffAtLaunchTest() : FrameworkBackendTest(false) {}

    bool fresh() const { return GetParam().cause == Cause::FreshInstallOnFullDisk; }
    // The launch before left its -wal and -shm files, as a killed launch does.
    bool killedBefore() const {
        const Cause cause = GetParam().cause;
        return cause == Cause::UnwritableWal || cause == Cause::UnopenableShm ||
               cause == Cause::ShmInReadOnlyFolder || cause == Cause::NoDescriptorLeft;
    }

    // The launches before the test's, each in a process of its own before the emulator starts.
    void beforeBackend() override {
        setHost();
        const std::string path = CoreDataController::storePath();
        if (!fresh()) {
            // An enrolled device, with consent, queues three positions it cannot upload yet.
            ASSERT_TRUE(runInChild([] {
                            registerDevice();
                            ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
                            LocationUploaderEngine::shared().newPositionsArrived(
                                positionsAt(kQueued), "test");
                            platform::MainLoop::main().runUntilIdle();
                            EXPECT_EQ(LocationUploaderEngine::shared().getInternalQueue().size(),
                                      kQueued.size());
                        }).passed());
            if (killedBefore()) {
                ASSERT_TRUE(platform::Files::exists(path + "-wal"));
                ASSERT_TRUE(platform::Files::exists(path + "-shm"));
            } else {
                // The store is closed cleanly, as when the app ends: its write-ahead log is
                // written into the file and goes, with the shared-memory file.
                sqlite3* db = nullptr;
                ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
                EXPECT_EQ(
                    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                    SQLITE_OK);
                sqlite3_close(db);
                ASSERT_FALSE(platform::Files::exists(path + "-wal"));
                ASSERT_FALSE(platform::Files::exists(path + "-shm"));
            }
        }
        std::unique_ptr<StoreLockHolder> other;
        FileRefusal refusal = FileRefusal::None;
        // The files refused: every file of the store, or the one named.
        std::string refused = path;
        const std::string folder = documents();
        const std::string away = folder + ".away";
        const std::string moved = folder + "/elsewhere.sqlite";
        // What stands in the way until it is removed, in the launch's first half hour.
        std::function<void()> removeObstacle = [] {};
        switch (GetParam().cause) {
            case Cause::Locked:
                other = std::make_unique<StoreLockHolder>(
                    path, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;");
                ASSERT_TRUE(other->lock());
                break;
            case Cause::NoAccess:
                refusal = FileRefusal::NoAccess;
                break;
            case Cause::ReadOnlyFolder:
                refusal = FileRefusal::ReadOnlyFolder;
                break;
            case Cause::UnwritableWal:
                refusal = FileRefusal::ReadOnlyFile;
                refused = path + "-wal";
                break;
            case Cause::UnopenableShm:
                refusal = FileRefusal::NoAccess;
                refused = path + "-shm";
                break;
            case Cause::ShmInReadOnlyFolder:
                ASSERT_EQ(::unlink((path + "-shm").c_str()), 0);
                refusal = FileRefusal::ReadOnlyFolder;
                break;
            case Cause::MissingFolder:
                // Moved away for the launch, and back once it ended.
                ASSERT_EQ(::rename(folder.c_str(), away.c_str()), 0);
                break;
            case Cause::WalFolder:
                ASSERT_EQ(::mkdir((path + "-wal").c_str(), 0700), 0);
                removeObstacle = [path] { ASSERT_EQ(::rmdir((path + "-wal").c_str()), 0); };
                break;
            case Cause::ShmFifo:
                ASSERT_EQ(::mkfifo((path + "-shm").c_str(), 0600), 0);
                removeObstacle = [path] { ASSERT_EQ(::unlink((path + "-shm").c_str()), 0); };
                break;
            case Cause::LinkInTheStoresPlace:
                ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
                ASSERT_EQ(::symlink(moved.c_str(), path.c_str()), 0);
                removeObstacle = [path, moved] {
                    ASSERT_EQ(::unlink(path.c_str()), 0);
                    ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
                };
                break;
            case Cause::FullDisk:
            case Cause::FreshInstallOnFullDisk:
                refusal = FileRefusal::FullDisk;
                break;
            case Cause::NoDescriptorLeft:
                refusal = FileRefusal::NoDescriptorLeft;
                refused = path + "-shm";
                break;
            case Cause::UnreadableDisk:
                refusal = FileRefusal::UnreadableDisk;
                break;
        }
        // The launch under test: half an hour with the cause, then an hour without it.
        const std::string named = GetParam().named;
        EXPECT_TRUE(runInChild([&] {
                        setBackendHosts(kOperationsApi, kAuthServer, kPublicApi);
                        auto fake = std::make_shared<platform::FakeHttpTransport>();
                        platform::HttpSession::shared().setTransport(fake);
                        fake->on(platform::HttpMethod::Post, kAuthServer + "/oauth2/token",
                                 platform::FakeReply::json(200, tokenReply()));
                        platform::CoreDataFaults::refuseFiles(refused, refusal);
                        auto quorvel = Quorvel::sharedInstance();
                        // Where a launch says whether the framework is enabled, this one says
                        // that it goes on without its store.
                        EXPECT_EQ(consoleLinesEqualTo(
                                      "[Quorvel]: Quorvel tracks nothing in this launch: its "
                                      "stored data in " +
                                      path + " cannot be opened"),
                                  1u);
                        EXPECT_EQ(consoleLinesContaining("is disabled, call enable method"), 0u);
                        quorvel->enable();
                        platform::MainLoop::main().runFor(std::chrono::minutes(30));

                        if (other) {
                            ASSERT_TRUE(other->release());
                        }
                        platform::CoreDataFaults::refuseFiles(refused, FileRefusal::None);
                        removeObstacle();
                        if (GetParam().cause == Cause::MissingFolder) {
                            ASSERT_EQ(::rename(away.c_str(), folder.c_str()), 0);
                        }
                        // The framework is handed a position to upload and the host enables it
                        // again: nothing of it reaches the file.
                        LocationUploaderEngine::shared().newPositionsArrived(
                            positionsAt({"2026-03-02T09:40:00Z"}), "test");
                        quorvel->enable();
                        EXPECT_FALSE(quorvel->getDeviceId().has_value());
                        platform::MainLoop::main().runFor(std::chrono::hours(1));

                        EXPECT_FALSE(CoreDataController::shared().addedPersistentStoreCorrectly());
                        EXPECT_EQ(fake->requestsMatching(platform::HttpMethod::Post,
                                                         kAuthServer + "/oauth2/token")
                                      .size(),
                                  0u);
                        EXPECT_EQ(fake->requests().size(), 0u);
                        // One line for the host, naming the cause.
                        EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"), 1u);
                        EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data in " + path +
                                                           " cannot be opened: " + named + " ("),
                                  1u);
                        EXPECT_EQ(consoleLinesEndingWith("): this launch goes on without it, " +
                                                         std::string(GetParam().then)),
                                  2u)
                            << "the host's line and the error channel's";
                        // Enabling the tracking is not said to do what it cannot.
                        EXPECT_EQ(consoleLinesEqualTo("[Quorvel]: Enable the tracking"), 0u);
                        EXPECT_EQ(consoleLinesEqualTo("[Quorvel]: The tracking is not enabled: "
                                                      "this launch goes on without its stored "
                                                      "data"),
                                  2u);
                        // Nor is a lock that this launch keeps nobody off of.
                        EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: Other processes"), 0u);
                        EXPECT_EQ(consoleLinesContaining("Error loading store in reload"), 0u);
                        EXPECT_EQ(consoleLinesContaining("retrying later"), 0u);
                        EXPECT_EQ(consoleLinesContaining("not yet registered"), 0u);
                    }).passed());
        if (GetParam().cause == Cause::MissingFolder && !platform::Files::exists(folder)) {
            ASSERT_EQ(::rename(away.c_str(), folder.c_str()), 0);
        }
    }
};

TEST_P(StoreOffAtLaunchTest, TheLaunchGoesOnWithoutItUntilItEndsAndTheNextOneLosesNothing) {
    for (const auto& name : platform::Files::list(documents())) {
        EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
    }
    // The next launch uploads what the file holds, as the device it holds (or enrols one on a
    // fresh install).
    auto quorvel = Quorvel::sharedInstance();
    quorvel->enable();
    ASSERT_TRUE(runUntil(
        [&] {
            const auto id = ModuleKeys().getModuleId();
            return registered() && id && backend.positions(*id).size() >= (fresh() ? 0 : 3);
        },
        std::chrono::hours(3)));
    const std::string device = ModuleKeys().getModuleId().value_or("");
    if (!fresh()) {
        EXPECT_EQ(device, kDeviceId);
    }
    std::vector<std::string> uploaded;
    for (const auto& item : backend.positions(device)) {
        uploaded.push_back(item.value("timestamp", ""));
    }
    std::sort(uploaded.begin(), uploaded.end());
    EXPECT_EQ(uploaded, fresh() ? std::vector<std::string>{} : kQueued);
    EXPECT_EQ(received("POST", BackendContract::kModulesPath), fresh() ? 1u : 0u);
    for (const auto& name : platform::Files::list(documents())) {
        EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, StoreOffAtLaunchTest,
    ::testing::Values(
        CauseCase{"Locked", Cause::Locked, "it is locked by another process",
                  "the next one opens it again once that process lets it go"},
        CauseCase{"NoAccess", Cause::NoAccess, "this application has no access to it",
                  "and so does every launch until this application has access to it"},
        CauseCase{"ReadOnlyFolder", Cause::ReadOnlyFolder, "its folder is read-only",
                  "and so does every launch until its folder takes writes again"},
        CauseCase{"UnwritableWal", Cause::UnwritableWal,
                  "its -wal file cannot be opened for writing",
                  "and so does every launch until this application may write its -wal file"},
        CauseCase{"UnopenableShm", Cause::UnopenableShm,
                  "its -shm file cannot be opened for writing",
                  "and so does every launch until this application may write its -shm file"},
        CauseCase{"ShmInReadOnlyFolder", Cause::ShmInReadOnlyFolder, "its folder is read-only",
                  "and so does every launch until its folder takes writes again"},
        CauseCase{"MissingFolder", Cause::MissingFolder, "its folder does not exist",
                  "and so does every launch until its folder is there again"},
        CauseCase{"WalFolder", Cause::WalFolder, "its -wal file is a folder",
                  "and so does every launch until its -wal file is removed"},
        CauseCase{"ShmFifo", Cause::ShmFifo, "its -shm file is a named pipe",
                  "and so does every launch until its -shm file is removed"},
        CauseCase{"LinkInTheStoresPlace", Cause::LinkInTheStoresPlace, "it is a symbolic link",
                  "and so does every launch until the link is removed"},
        CauseCase{"FullDisk", Cause::FullDisk, "the disk is full",
                  "the next one opens it again once the disk has room"},
        CauseCase{"FreshInstallOnFullDisk", Cause::FreshInstallOnFullDisk, "the disk is full",
                  "the next one opens it again once the disk has room"},
        CauseCase{"NoDescriptorLeft", Cause::NoDescriptorLeft,
                  "this process has too many files open", "the next one opens it again"},
        CauseCase{"UnreadableDisk", Cause::UnreadableDisk, "the disk reports an input/output error",
                  "the next one tries it again"}),
    [](const ::testing::TestParamInfo<CauseCase>& info) { return info.param.name; });

// A folder at the -wal path that nobody removes: where a fresh store used to replace the store
// (a second device), every launch now goes on without it, and each one tells the host; the file
// is left as it is, and the first launch after the folder goes opens it as the one device.
class ObstacleThatStaysTest : public FrameworkBackendTest {
protected:
    ObstacleThatStaysTest() : FrameworkBackendTest(false) {}

    void beforeBackend() override {
        setHost();
        const std::string path = CoreDataController::storePath();
        ASSERT_TRUE(runInChild([] {
                        registerDevice();
                        ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
                        LocationUploaderEngine::shared().newPositionsArrived(positionsAt(kQueued),
                                                                             "test");
                        platform::MainLoop::main().runUntilIdle();
                    }).passed());
        // Closed cleanly, as when the app ends: the log is in the file and goes.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        ASSERT_FALSE(platform::Files::exists(path + "-wal"));
        ASSERT_EQ(::mkdir((path + "-wal").c_str(), 0700), 0);
        const auto stored = platform::Files::readWhole(path);
        ASSERT_TRUE(stored);
        for (int launch = 0; launch < 3; ++launch) {
            SCOPED_TRACE(launch);
            EXPECT_TRUE(runInChild([&] {
                            setBackendHosts(kOperationsApi, kAuthServer, kPublicApi);
                            auto fake = std::make_shared<platform::FakeHttpTransport>();
                            platform::HttpSession::shared().setTransport(fake);
                            auto quorvel = Quorvel::sharedInstance();
                            quorvel->enable();
                            platform::MainLoop::main().runFor(std::chrono::hours(1));
                            EXPECT_TRUE(CoreDataController::shared().keptOff());
                            EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"), 1u);
                            EXPECT_EQ(consoleLinesStartingWith(
                                          "[Quorvel]: The stored data in " + path +
                                          " cannot be opened: its -wal file is a folder ("),
                                      1u);
                            EXPECT_EQ(consoleLinesEndingWith(
                                          "): this launch goes on without it, and so does every "
                                          "launch until its -wal file is removed"),
                                      2u);
                            EXPECT_EQ(fake->requests().size(), 0u);
                        }).passed());
            struct stat st {};
            ASSERT_EQ(::lstat((path + "-wal").c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(platform::Files::readWhole(path), stored);
            for (const auto& name : platform::Files::list(documents())) {
                EXPECT_EQ(name.find(".damaged-"), std::string::npos) << name;
            }
        }
        ASSERT_EQ(::rmdir((path + "-wal").c_str()), 0);
    }
};

TEST_F(ObstacleThatStaysTest, EveryLaunchGoesOnWithoutTheStoreAndTheFirstOneAfterLosesNothing) {
    auto quorvel = Quorvel::sharedInstance();
    quorvel->enable();
    ASSERT_TRUE(runUntil(
        [&] {
            const auto id = ModuleKeys().getModuleId();
            return registered() && id && backend.positions(*id).size() >= kQueued.size();
        },
        std::chrono::hours(3)));
    EXPECT_EQ(ModuleKeys().getModuleId().value_or(""), kDeviceId);
    std::vector<std::string> uploaded;
    for (const auto& item : backend.positions(kDeviceId)) {
        uploaded.push_back(item.value("timestamp", ""));
    }
    std::sort(uploaded.begin(), uploaded.end());
    EXPECT_EQ(uploaded, kQueued);
    EXPECT_EQ(received("POST", BackendContract::kModulesPath), 0u);
}

}  // namespace quorvel::test::storeoff
