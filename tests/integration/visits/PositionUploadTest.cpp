// Accepted positions on their way to the backend's positions resource: batches of at most 25,
// positions leaving the queue only on success, the upload in flight that holds the next one back
// for 600 s, and no upload without consent.
#include <string>
#include <vector>

#include "consents/ConsentsStatus.h"
#include "facade/Core.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "storage/PersistentManager.h"
#include "storage/QVDateFormatter.h"
#include "support/ConsoleLines.h"
#include "visits/LocationUploaderEngine.h"
#include "visits/NewVisitEngine.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

const std::string kPositionsPath = BackendContract::kModulesPath + "/" + kDeviceId + "/positions";

class PositionUploadTest : public FrameworkBackendTest {
protected:
    void SetUp() override {
        FrameworkBackendTest::SetUp();
        // Core and its tracking controller, settled, before the positions arrive.
        buildCoreSettled();
    }

    /// Built on first use, inside the test's platform.
    static LocationUploaderEngine& uploader() { return LocationUploaderEngine::shared(); }

    /// The visit engine accepts `count` positions, a minute apart from `firstMinute` on.
    void accept(int count, int firstMinute = 0) {
        for (int i = 0; i < count; ++i) {
            const auto time = defaultStartTime() + std::chrono::minutes(firstMinute + i);
            NewVisitEngine::shared().handlerPositionReception(std::make_shared<PositionModel>(
                position(QVDateFormatter::stringFromDate(time), 45.0 + 0.001 * (firstMinute + i))));
        }
    }
    static std::int64_t pending() {
        return PersistentManager::shared().readInt(LocationUploaderEngine::keyIntDateLastSending);
    }
    std::vector<std::size_t> batchSizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& r : emulator.requestsTo("POST", kPositionsPath)) {
            sizes.push_back(r.json().at("items").size());
        }
        return sizes;
    }
    std::vector<std::string> timestampsAtBackend() const {
        std::vector<std::string> times;
        for (const auto& p : backend.positions(kDeviceId)) {
            times.push_back(p.value("timestamp", ""));
        }
        return times;
    }
};

TEST_F(PositionUploadTest, QueuedPositionsReachTheBackendInBatchesOfAtMost25InOrder) {
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    // Not registered yet: the positions wait in the queue.
    accept(30);
    runUntil([] { return false; }, std::chrono::seconds(5));
    EXPECT_EQ(uploader().getInternalQueue().size(), 30u);
    EXPECT_EQ(PersistentManager::shared().readListString("keyPositionQueue")->size(), 30u);
    EXPECT_EQ(received("POST", kPositionsPath), 0u);

    registerDevice();
    uploader().sendToServer(SendToServerFrom::CoreStartTracking);
    ASSERT_TRUE(runUntil([] { return uploader().getInternalQueue().empty() && pending() == 0; }));
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{25, 5}));
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        expected.push_back(
            QVDateFormatter::stringFromDate(defaultStartTime() + std::chrono::minutes(i)));
    }
    EXPECT_EQ(timestampsAtBackend(), expected);
    EXPECT_EQ(PersistentManager::shared().readListString("keyPositionQueue"),
              std::vector<std::string>{});

    // A newly accepted position goes at once.
    accept(1, 30);
    ASSERT_TRUE(runUntil([this] { return received("POST", kPositionsPath) == 3; }));
    runUntil([this] { return pending() == 0; });
    EXPECT_EQ(backend.positions(kDeviceId).size(), 31u);
    EXPECT_EQ(emulator.requestsTo("POST", kPositionsPath)[2].tokenKind, TokenKind::Client);
}

TEST_F(PositionUploadTest, AFailedUploadKeepsThePositionsAndTheNextTryWaits600Seconds) {
    ConsentsStatus::shared().setValue(true, ConsentItem::customization);
    registerDevice();
    const std::vector<Fault> faults = {Fault::withStatus(503), Fault::noReply(),
                                       Fault::withStatus(400)};
    int accepted = 0;
    for (const auto& fault : faults) {
        emulator.injectFault("POST", kPositionsPath, fault);
        const std::size_t before = received("POST", kPositionsPath);
        accept(2, accepted);
        accepted += 2;
        ASSERT_TRUE(runUntil([&] { return received("POST", kPositionsPath) == before + 1; }));
        EXPECT_EQ(uploader().getInternalQueue().size(), static_cast<std::size_t>(accepted));
        EXPECT_NE(pending(), 0) << "the failed upload still counts as in flight";

        // Until 600 s after the failed send, a new position waits with the others.
        const std::int64_t stamp = pending();
        platform::Clock::advanceTo(platform::fromEpochSeconds(static_cast<double>(stamp + 599)));
        accept(1, 100 + accepted);
        ++accepted;
        platform::MainLoop::main().runUntilIdle();
        EXPECT_EQ(received("POST", kPositionsPath), before + 1);
        EXPECT_GE(consoleLinesContaining("sendToServer - stop - sending in progress"), 1u);
        // Afterwards a send goes out again.
        platform::Clock::advanceTo(platform::fromEpochSeconds(static_cast<double>(stamp + 600)));
        emulator.injectFault("POST", kPositionsPath, fault);
        uploader().sendToServer(SendToServerFrom::CoreStartTracking);
        ASSERT_TRUE(runUntil([&] { return received("POST", kPositionsPath) == before + 2; }));
        EXPECT_EQ(uploader().getInternalQueue().size(), static_cast<std::size_t>(accepted));
        platform::Clock::advanceBy(platform::seconds(600));
    }
    EXPECT_TRUE(backend.positions(kDeviceId).empty());

    uploader().sendToServer(SendToServerFrom::CoreStartTracking);
    ASSERT_TRUE(runUntil([] { return uploader().getInternalQueue().empty(); }));
    EXPECT_EQ(backend.positions(kDeviceId).size(), static_cast<std::size_t>(accepted));
}

TEST_F(PositionUploadTest, WithoutConsentNothingIsQueuedOrSent) {
    registerDevice();
    accept(3);
    runUntil([] { return false; }, std::chrono::seconds(5));
    EXPECT_TRUE(uploader().getInternalQueue().empty());
    EXPECT_FALSE(PersistentManager::shared().readListString("keyPositionQueue"));
    EXPECT_EQ(received("POST", kPositionsPath), 0u);
    EXPECT_EQ(consoleLinesContaining("No consents to send to server: - STOP"), 3u);

    // Consent given later does not bring back what arrived without it.
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    accept(1, 10);
    ASSERT_TRUE(runUntil([this] { return received("POST", kPositionsPath) == 1; }));
    runUntil([this] { return pending() == 0; });
    EXPECT_EQ(backend.positions(kDeviceId).size(), 1u);
}

}  // namespace
