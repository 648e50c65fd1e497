// A store file that another process holds locked when the app launches: the launch waits for it a
// bounded time once, tells the host, and goes on without it, never waiting again; nothing in the
// file is lost, and the next launch, the lock gone, uploads the positions the file holds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consents/ConsentsStatus.h"
#include "facade/Quorvel.h"
#include "platform/coredata/CoreData.h"
#include "platform/mainloop/MainLoop.h"
#include "positions/PositionModel.h"
#include "storage/CoreDataController.h"
#include "support/ConsoleLines.h"
#include "support/StoreLockHolder.h"
#include "unit/facade/FacadeFixture.h"
#include "visits/LocationUploaderEngine.h"
#include "visits/NewVisitEngine.h"

// Named: the test files of this folder may be built as one translation unit.
namespace quorvel::test::lockedstore {

const std::vector<std::string> kQueued = {"2026-03-02T08:40:00Z", "2026-03-02T08:45:00Z",
                                          "2026-03-02T08:50:00Z"};

std::shared_ptr<PositionModel> positionAt(const std::string& time, double latitude) {
    return std::make_shared<PositionModel>(
        PositionModel::fromJson({{"timestamp", time},
                                 {"confirmedAt", time},
                                 {"lat", latitude},
                                 {"lng", 9.0},
                                 {"accuracy", 10.0},
                                 {"motionActivity", "walking"}}));
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class LockedStoreTest : public FacadeTest {};

TEST_F(LockedStoreTest, ALaunchGoesOnWithoutItAndTheNextUploadsWhatTheFileHeld) {
    const std::string positionsUrl = kModules + "/" + kDeviceId + "/positions";
    // A launch queues three positions for upload, which the backend refuses for now.
    ASSERT_TRUE(
        runInChild([&] {
            useFakeBackend();
            fake->on(platform::HttpMethod::Post, positionsUrl, platform::FakeReply::empty(503));
            enrol();
            Quorvel::sharedInstance();
            ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
            runUntilIdle();
            std::vector<std::shared_ptr<PositionModel>> positions;
            for (std::size_t i = 0; i < kQueued.size(); ++i) {
                positions.push_back(positionAt(kQueued[i], 45.0 + 0.01 * i));
            }
            LocationUploaderEngine::shared().newPositionsArrived(positions, "test");
            runUntilIdle();
            EXPECT_EQ(fake->requestsMatching(platform::HttpMethod::Post, positionsUrl).size(), 1u);
            EXPECT_EQ(LocationUploaderEngine::shared().getInternalQueue().size(), 3u);
        }).passed());

    // Another process holds the file locked, every other connection kept out.
    StoreLockHolder lock(CoreDataController::storePath(),
                         "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;");
    ASSERT_TRUE(lock.lock());
    const double bound = std::chrono::duration<double>(platform::kStoreLockWait).count();
    const std::string lockedLine = "[Quorvel]: The stored data in " +
                                   CoreDataController::storePath() +
                                   " cannot be opened: it is locked by another process (";
    // The next launch, while the other process holds the file.
    EXPECT_TRUE(runInChild([&] {
                    useFakeBackend();
                    int lockWaits = 0;
                    platform::CoreDataFaults::setLockWaitHook([&lockWaits] { ++lockWaits; });
                    const auto start = std::chrono::steady_clock::now();
                    auto quorvel = Quorvel::sharedInstance();
                    runUntilIdle();
                    EXPECT_LT(secondsSince(start), 2 * bound) << "one bounded wait";
                    EXPECT_EQ(lockWaits, 1);
                    EXPECT_EQ(consoleLinesStartingWith(lockedLine), 1u);
                    // It goes on, an hour with positions, without waiting for the store again.
                    quorvel->setConsentStatusWithIsGranted(true);
                    for (int i = 0; i < 12; ++i) {
                        platform::MainLoop::main().post([i] {
                            NewVisitEngine::shared().handlerPositionReception(
                                positionAt("2026-03-02T09:0" + std::to_string(i % 10) + ":00Z",
                                           46.0 + 0.01 * i));
                        });
                        platform::MainLoop::main().runFor(std::chrono::minutes(5));
                    }
                    EXPECT_EQ(lockWaits, 1) << "the store was waited for again";
                }).passed());
    ASSERT_TRUE(lock.release());

    // The lock gone, the next launch (an hour later, when the refused upload's guard has run out)
    // finds the queue as it was and uploads it.
    platform::MainLoop::main().runFor(std::chrono::hours(1));
    useFakeBackend();
    Quorvel::sharedInstance();
    platform::MainLoop::main().runFor(std::chrono::minutes(1));
    std::vector<std::string> uploaded;
    for (const auto& request : fake->requestsMatching(platform::HttpMethod::Post, positionsUrl)) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        for (const auto& item : body.value("items", nlohmann::json::array())) {
            uploaded.push_back(item.value("timestamp", ""));
        }
    }
    EXPECT_EQ(uploaded, kQueued);
}

}  // namespace quorvel::test::lockedstore
