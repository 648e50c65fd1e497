// Another process holds the store's write lock (an open write transaction) while a launch runs,
// taken before the launch or while it runs: the launch goes on with its store, reads beside the
// lock, tells the host once that another process holds the stored data and that what it stores
// is kept in memory until the lock goes, and within seconds of the lock going all of it is in the
// file, whether or not the launch hears anything more, and the host is told so. A launch that
// ends (killed) after that has lost nothing and leaves nothing to send again; one that ends while
// the lock lasts leaves the file as it was when the lock began.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "consents/ConsentsStatus.h"
#include "facade/Quorvel.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "platform/coredata/CoreData.h"
#include "platform/http/HttpSession.h"
#include "positions/PositionModel.h"
#include "registration_model/ModuleKeys.h"
#include "storage/CoreDataController.h"
#include "support/ConsoleLines.h"
#include "support/FakeHttpTransport.h"
#include "support/StoreLockHolder.h"
#include "visits/LocationUploaderEngine.h"

// Named: the test files of this folder may be built as one translation unit.
namespace quorvel::test::storelocked {

using emulator::BackendContract;

struct LockCase {
    const char* name;
    // The lock is taken before the launch opens the store, else once it heard two positions.
    bool fromTheOpen;
    // The backend takes the positions the launch sends (else it refuses them).
    bool backendTakes;
    // The lock goes before the launch ends (else the launch ends while it lasts).
    bool goesBeforeTheEnd;
    // Once the lock went, the launch hears one more position (else nothing more happens before
    // it ends, 27 s after the lock went).
    bool hearsAfter = true;
};

// The positions the launch hears, five minutes apart; the last one only after the lock went, when
// it hears one more.
const std::vector<std::string> kHeard = {
    "2026-03-02T09:01:00Z", "2026-03-02T09:06:00Z", "2026-03-02T09:11:00Z", "2026-03-02T09:16:00Z",
    "2026-03-02T09:21:00Z", "2026-03-02T09:26:00Z", "2026-03-02T09:31:00Z"};
constexpr std::size_t kBeforeTheLock = 2;

std::vector<std::shared_ptr<PositionModel>> heardAt(const std::string& time, double latitude) {
    return {std::make_shared<PositionModel>(PositionModel::fromJson({{"timestamp", time},
                                                                     {"confirmedAt", time},
                                                                     {"lat", latitude},
                                                                     {"lng", 9.19},
                                                                     {"accuracy", 12.5},
                                                                     {"motionActivity", "walking"},
                                                                     {"isLast", false}}))};
}

std::vector<std::string> sorted(std::vector<std::string> times) {
    std::sort(times.begin(), times.end());
    return times;
}

class StoreLockedWhileRunningTest : public FrameworkBackendTest,
                                    public ::testing::WithParamInterface<LockCase> {
protected:
    StoreLockedWhileRunningTest() : FrameworkBackendTest(false) {}

    // The launches before the test's, each in a process of its own before the emulator starts.
    void beforeBackend() override {
        setHost();
        ASSERT_TRUE(runInChild([] {
                        registerDevice();
                        ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
                        platform::MainLoop::main().runUntilIdle();
                    }).passed());
        // Another process, with a connection of its own; it takes the lock when asked.
        other =
            std::make_unique<StoreLockHolder>(CoreDataController::storePath(), "BEGIN IMMEDIATE;");
        const LockCase c = GetParam();
        const std::string path = CoreDataController::storePath();
        deliveredBefore = runInChildFor<std::vector<std::string>>([&] {
            setBackendHosts(kOperationsApi, kAuthServer, kPublicApi);
            auto fake = std::make_shared<platform::FakeHttpTransport>();
            platform::HttpSession::shared().setTransport(fake);
            fake->on(platform::HttpMethod::Post, kAuthServer + "/oauth2/token",
                     platform::FakeReply::json(200, tokenReply()));
            const std::string positions = kModules + "/" + kDeviceId + "/positions";
            std::vector<std::string> taken;
            if (c.backendTakes) {
                // Stored as sent, each with an id of its own.
                fake->on(platform::HttpMethod::Post, positions, [&taken](const auto& r) {
                    auto items = nlohmann::json::parse(r.body)["items"];
                    for (auto& item : items) {
                        item["id"] = "pos-" + std::to_string(taken.size());
                        taken.push_back(item.value("timestamp", ""));
                    }
                    return platform::FakeReply::json(201, {{"items", items}});
                });
            } else {
                fake->on(platform::HttpMethod::Post, positions, platform::FakeReply::empty(503));
            }
            int lockWaits = 0;
            platform::CoreDataFaults::setLockWaitHook([&lockWaits] { ++lockWaits; });
            if (c.fromTheOpen) {
                EXPECT_TRUE(other->lock());
            }
            auto quorvel = Quorvel::sharedInstance();
            quorvel->enable();
            auto& loop = platform::MainLoop::main();
            loop.runFor(std::chrono::minutes(1));
            auto hear = [&loop](std::size_t i) {
                loop.post([i] {
                    LocationUploaderEngine::shared().newPositionsArrived(
                        heardAt(kHeard[i], 45.0 + 0.01 * static_cast<double>(i)), "test");
                });
                loop.runFor(std::chrono::minutes(5));
            };
            for (std::size_t i = 0; i + 1 < kHeard.size(); ++i) {
                if (!c.fromTheOpen && i == kBeforeTheLock) {
                    EXPECT_TRUE(other->lock());
                }
                hear(i);
            }
            // The launch goes on with its store, and every position heard is there to upload.
            EXPECT_TRUE(CoreDataController::shared().addedPersistentStoreCorrectly());
            EXPECT_EQ(quorvel->getDeviceId(), kDeviceId);
            // One line for the host: the lock, and what the launch keeps meanwhile. One wait in
            // all.
            EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"), 1u);
            EXPECT_EQ(consoleLinesEqualTo("[Quorvel]: The stored data in " + path +
                                          " cannot be saved: another process holds it locked "
                                          "(SQLite error 5: database is locked): what this launch "
                                          "stores is kept in memory and saved once the lock goes; "
                                          "if the app ends before, it is lost and the "
                                          "next launch may send again what was uploaded "
                                          "meanwhile"),
                      1u);
            EXPECT_EQ(lockWaits, 1);
            const std::string savedAgain = "[Quorvel]: The stored data in " + path +
                                           " is saved again: what this launch kept in memory is "
                                           "in the file";
            if (c.goesBeforeTheEnd) {
                EXPECT_TRUE(other->release());
                if (c.hearsAfter) {
                    hear(kHeard.size() - 1);
                } else {
                    loop.runFor(std::chrono::seconds(27));
                }
            }
            // The host hears when what waited is in the file.
            EXPECT_EQ(consoleLinesEqualTo(savedAgain), c.goesBeforeTheEnd ? 1u : 0u);
            EXPECT_EQ(consoleLinesStartingWith("[Quorvel]: The stored data"),
                      c.goesBeforeTheEnd ? 2u : 1u);
            EXPECT_EQ(lockWaits, 1);
            // The launch ends here as a killed one does: nothing more is saved.
            return taken;
        });
        if (!c.goesBeforeTheEnd) {
            ASSERT_TRUE(other->release());
        }
    }

    std::unique_ptr<StoreLockHolder> other;
    // What the backend took from the locked launch.
    std::vector<std::string> deliveredBefore;
};

TEST_P(StoreLockedWhileRunningTest, TheLaunchSaysItOnceAndLosesNothingOnceTheLockIsGone) {
    const LockCase c = GetParam();
    // What the next launch finds queued in the file.
    std::vector<std::string> queued;
    for (const auto& position : LocationUploaderEngine::shared().getInternalQueue()) {
        queued.push_back(position.values().value("timestamp", ""));
    }
    if (c.goesBeforeTheEnd) {
        // Every position heard is either in the file or taken by the backend, never both.
        std::vector<std::string> both = deliveredBefore;
        both.insert(both.end(), queued.begin(), queued.end());
        EXPECT_EQ(sorted(both),
                  std::vector<std::string>(kHeard.begin(), kHeard.end() - (c.hearsAfter ? 0 : 1)));
        EXPECT_EQ(deliveredBefore.empty(), !c.backendTakes);
    } else {
        // Ended while the lock lasted: the file is as it was when the lock began, with what was
        // heard before it; what was heard under the lock is lost, as under a full disk.
        EXPECT_EQ(sorted(queued),
                  std::vector<std::string>(kHeard.begin(), kHeard.begin() + kBeforeTheLock));
    }
    // The next launch, the same device, uploads what the file holds: nothing the backend took
    // goes again.
    auto quorvel = Quorvel::sharedInstance();
    quorvel->enable();
    if (!c.backendTakes) {
        ASSERT_TRUE(runUntil([&] { return backend.positions(kDeviceId).size() >= queued.size(); },
                             std::chrono::hours(3)));
    }
    EXPECT_EQ(ModuleKeys().getModuleId().value_or(""), kDeviceId);
    EXPECT_EQ(received("POST", BackendContract::kModulesPath), 0u);
    for (const auto& item : backend.positions(kDeviceId)) {
        const std::string time = item.value("timestamp", "");
        EXPECT_NE(std::find(queued.begin(), queued.end(), time), queued.end()) << time;
    }
    if (!c.backendTakes) {
        EXPECT_EQ(backend.positions(kDeviceId).size(), queued.size());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Locks, StoreLockedWhileRunningTest,
    ::testing::Values(LockCase{"FromTheOpen", true, false, true},
                      LockCase{"TakenWhileRunning", false, false, true},
                      LockCase{"WhileTheBackendTakesPositions", true, true, true},
                      LockCase{"LastingToTheEnd", false, false, false},
                      LockCase{"GoneWithNothingHeardAfter", false, false, true, false}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return info.param.name; });

}  // namespace quorvel::test::storelocked
