// Released positions on their way to the backend's positions resource over real HTTPS: a backlog
// drains in batches of at most 25, one request at a time; a growing stay is PATCHed, never
// POSTed again; nothing goes up without consent, and the newest position from that time goes up
// once consent is given.
#include <string>
#include <vector>

#include "consents/ConsentsStatus.h"
#include "diagnostics/QVDateFormatter.h"
#include "facade/Core.h"
#include "integration/registration/FrameworkBackendFixture.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "visits/LocationUploaderEngine.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

const std::string kPositionsPath = BackendContract::kModulesPath + "/" + kDeviceId + "/positions";

class PositionUploadTest : public FrameworkBackendTest {
protected:
    void SetUp() override {
        FrameworkBackendTest::SetUp();  // Core and its tracking controller, settled
        registerDevice();
    }

    static LocationUploaderEngine& uploader() { return LocationUploaderEngine::shared(); }

    static std::string at(int minute, int extraSeconds = 0) {
        return QVDateFormatter::stringFromDate(defaultStartTime() + std::chrono::minutes(minute) +
                                               std::chrono::seconds(extraSeconds));
    }
    /// The position of minute `minute`, confirmed `stay` seconds later.
    static std::shared_ptr<PositionModel> released(int minute, int stay = 0) {
        auto p = std::make_shared<PositionModel>(positionAt(at(minute), 45.0 + 0.001 * minute));
        p->setConfirmedAt(at(minute, stay));
        return p;
    }
    /// The visit engine releases `count` positions `spacing` minutes apart, one by one.
    static void release(int count, int spacing = 1) {
        for (int i = 0; i < count; ++i) {
            uploader().newPositionsArrived({released(i * spacing)}, "New Visit Engine");
        }
    }
    static std::int64_t pending() {
        return PersistentManager::shared().readInt(LocationUploaderKey::intDateLastSending);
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

TEST_F(PositionUploadTest, ABacklogOf60DrainsInBatchesOfAtMost25OneRequestAtATime) {
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    // The first upload fails; the others pile up behind the request it leaves in flight.
    emulator.injectFault("POST", kPositionsPath, Fault::withStatus(503));
    release(60, 7);  // the last ten span more than an hour: due
    ASSERT_TRUE(runUntil([this] { return received("POST", kPositionsPath) == 1; }));
    EXPECT_EQ(uploader().getInternalQueue().size(), 60u);
    EXPECT_EQ(PersistentManager::shared().readListString("keyPositionQueue")->size(), 60u);
    // Until the first request is answered no other goes out: the 59 that arrived meanwhile
    // wait for it, and the batches below show each later request starting after the one before.
    platform::MainLoop::main().runUntilIdle();
    EXPECT_EQ(received("POST", kPositionsPath), 1u);

    // No further position arrives: the retry after the failure drains the backlog.
    ASSERT_TRUE(runUntil([] { return uploader().getInternalQueue().empty() && pending() == 0; }));
    EXPECT_EQ(batchSizes(), (std::vector<std::size_t>{1, 25, 25, 10}));
    std::vector<std::string> expected;
    for (int i = 0; i < 60; ++i) {
        expected.push_back(at(i * 7));
    }
    EXPECT_EQ(timestampsAtBackend(), expected) << "each position once, in order";
    EXPECT_EQ(PersistentManager::shared().readListString("keyPositionQueue"),
              std::vector<std::string>{});
    ASSERT_TRUE(uploader().lastPushedPosition());
    EXPECT_EQ(uploader().lastPushedPosition()->positionModel->getTimestamp(), at(59 * 7));
    EXPECT_EQ(uploader().lastPushedPosition()->positionModel->getId(),
              backend.positions(kDeviceId).back()["id"].get<std::string>());
}

TEST_F(PositionUploadTest, AGrowingStayIsPatchedNotPostedAgain) {
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    release(1);
    ASSERT_TRUE(runUntil([] { return uploader().lastPushedPosition() != nullptr; }));
    const std::string id = backend.positions(kDeviceId)[0]["id"];

    // The stay is confirmed again and again; only growth that matters is sent.
    for (int stay : {120, 400, 1000, 1700, 1800}) {
        uploader().newPositionsArrived({released(0, stay)}, "New Visit Engine");
        runUntil([] { return pending() == 0; });
    }
    EXPECT_EQ(received("POST", kPositionsPath), 1u);
    const auto patches = emulator.requestsTo("PATCH", kPositionsPath + "/" + id);
    // 400 s (all new); 1000 s is only 60 % new and waits; 1700 s is 76 % new.
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(patches[0].json(), json({{"confirmedAt", at(0, 400)}}));
    EXPECT_EQ(patches[1].json(), json({{"confirmedAt", at(0, 1700)}}));
    ASSERT_EQ(backend.positions(kDeviceId).size(), 1u);
    EXPECT_EQ(backend.positions(kDeviceId)[0]["confirmedAt"], at(0, 1700));
    ASSERT_TRUE(uploader().waitingPatchPosition()) << "1800 s waits for more growth";
    EXPECT_EQ(uploader().waitingPatchPosition()->positionModel->getId(), id);
}

TEST_F(PositionUploadTest, NothingGoesUpWithoutConsentAndTheNewestGoesOnceItIsGiven) {
    release(3);
    runUntil([] { return false; }, std::chrono::seconds(5));
    EXPECT_TRUE(uploader().getInternalQueue().empty());
    EXPECT_FALSE(PersistentManager::shared().readListString("keyPositionQueue"));
    EXPECT_EQ(received("POST", kPositionsPath), 0u);

    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
    uploader().newPositionsArrived({}, "New Visit Engine");
    ASSERT_TRUE(runUntil([this] { return received("POST", kPositionsPath) == 1; }));
    runUntil([] { return pending() == 0; });
    EXPECT_EQ(timestampsAtBackend(), std::vector<std::string>{at(2)});
}

}  // namespace
