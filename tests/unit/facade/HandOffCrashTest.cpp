// An exception thrown after control left the framework keeps what the framework saved before it
// let go: host code (a tracking listener, the device-id block) or a request that went out is a
// point of no return. Only what came after it is undone, with and without the framework's
// uncaught-exception handler installed, and the handler's own save brings back nothing undone.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Costants.h"
#include "consents/ConsentsStatus.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "host_services/CustomEndpointBuilder.h"
#include "host_services/ForwarderLocation.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Exceptions.h"
#include "positions/QVLocation.h"
#include "registration_model/ModuleKeys.h"
#include "storage/CoreDataController.h"
#include "storage/PersistentManager.h"
#include "unit/facade/FacadeFixture.h"
#include "visits/LocationUploaderEngine.h"
#include "visits/NewVisitEngine.h"

// Named: the test files of this folder may be built as one translation unit.
namespace quorvel::test::handoff {

using nlohmann::json;

const std::string kProbe = "saved after the hand-off";
const std::string kHostEndpoint = "https://host.test/positions";
const std::string kPositionTime = "2026-03-02T08:55:00Z";
const std::string kNewDevice = "device-from-the-enrolment";

/// A host save after control came back (the framework's store stands for the host's own).
void saveAfterTheHandOff() {
    PersistentManager::shared().storeString(kProbe, "must not be kept");
}

/// A tracking listener that saves, then throws.
class ThrowingListener : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation&) override {
        saveAfterTheHandOff();
        throw std::runtime_error("the host's listener failed");
    }
};
QV_REGISTER_CLASS(ThrowingListener);

class HandOffCrashTest : public FacadeTest {};

/// What the store holds, read by a new process.
json storedState() {
    return runInChildFor<json>([] {
        auto& store = PersistentManager::shared();
        json queued = json::array();
        for (const auto& p : LocationUploaderEngine::shared().getInternalQueue()) {
            queued.push_back(p.getTimestamp().value_or(""));
        }
        ModuleKeys keys;
        return json{{"probe", store.containsStringKey(kProbe)},
                    {"crashes", store.readListString(Costants::QV_EXCEPTIONS)
                                    .value_or(std::vector<std::string>{})
                                    .size()},
                    {"uploadQueue", queued},
                    {"forwardQueue", storedForwardQueue().size()},
                    {"deviceId", keys.getModuleId().value_or("")},
                    {"registered", keys.isModuleRegistered()},
                    {"mobileKeyRegistered", keys.getAppMobileKeyRegistered().value_or("")},
                    {"customId", store.readString(Costants::CUSTOM_ID).value_or("")}};
    });
}

TEST_F(HandOffCrashTest, AnExceptionAfterAHandOffKeepsWhatTheHandOffSaved) {
    struct Case {
        const char* name;
        // Sets the launch up (the framework built) and posts the task that throws.
        std::function<void(platform::FakeHttpTransport&)> launch;
        // What the store must hold afterwards.
        std::function<void(const json&)> check;
    };
    const std::vector<Case> cases = {
        {"a tracking listener",
         [](platform::FakeHttpTransport&) {
             enrol();
             auto quorvel = Quorvel::sharedInstance();
             ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
             quorvel->setTrackingListenerWithListener(*platform::classOf<ThrowingListener>());
             quorvel->setCustomEndpointWithEndpoint(
                 CustomEndpointBuilder().setUrl(kHostEndpoint).setEnabled(true).build());
             FacadeTest::runUntilIdle();
             // The first position of a device is delivered at once.
             platform::MainLoop::main().post([] {
                 NewVisitEngine::shared().handlerPositionReception(std::make_shared<PositionModel>(
                     PositionModel::fromJson({{"timestamp", kPositionTime},
                                              {"confirmedAt", kPositionTime},
                                              {"lat", 45.0},
                                              {"lng", 9.0},
                                              {"accuracy", 10.0},
                                              {"motionActivity", "walking"}})));
             });
         },
         [](const json& stored) {
             EXPECT_EQ(stored["uploadQueue"], json::array({kPositionTime}));
             EXPECT_EQ(stored["forwardQueue"], 1);
         }},
        {"the device-id block",
         [](platform::FakeHttpTransport& fake) {
             fake.on(platform::HttpMethod::Get, kOperationsApi + "/v2/client-app",
                     platform::FakeReply::json(
                         200, {{"id", "client-app-1"}, {"bundleId", "com.example.host"}}));
             fake.on(platform::HttpMethod::Post, kModules,
                     platform::FakeReply::json(
                         201, {{"client", {{"id", "client-1"}, {"secret", "secret-1"}}},
                               {"module", {{"id", kNewDevice}}}}));
             auto quorvel = Quorvel::sharedInstance([](const std::string&) {
                 saveAfterTheHandOff();
                 throw std::runtime_error("the host's block failed");
             });
             quorvel->enable();
         },
         [](const json& stored) {
             EXPECT_EQ(stored["deviceId"], kNewDevice);
             EXPECT_TRUE(stored["registered"].get<bool>());
             EXPECT_EQ(stored["mobileKeyRegistered"], "mobile-key-under-test");
         }},
        {"a request that went out",
         [](platform::FakeHttpTransport&) {
             enrol();
             auto quorvel = Quorvel::sharedInstance();
             FacadeTest::runUntilIdle();
             // The custom id goes to the backend at once (a module sync of a registered device).
             platform::MainLoop::main().post([quorvel] {
                 quorvel->setCustomId("kept once the sync went out");
                 saveAfterTheHandOff();
                 throw std::runtime_error("the host failed after the call");
             });
         },
         [](const json& stored) { EXPECT_EQ(stored["customId"], "kept once the sync went out"); }},
    };
    for (const auto& c : cases) {
        for (const bool handler : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (handler ? ", the framework's handler installed"
                                                        : ", no handler installed"));
            const auto crash = runInChild([&] {
                useFakeBackend();
                c.launch(*fake);
                if (!handler) {
                    platform::setUncaughtExceptionHandler(nullptr);
                }
                runUntilIdle();
            });
            EXPECT_TRUE(crash.signal.has_value()) << "the exception ends the process";
            const json stored = storedState();
            c.check(stored);
            EXPECT_FALSE(stored["probe"].get<bool>()) << "what came after the hand-off is undone";
            EXPECT_EQ(stored["crashes"], handler ? 1 : 0);
            // The next case starts from an empty store.
            for (const char* suffix : {"", "-wal", "-shm"}) {
                std::filesystem::remove(CoreDataController::storePath() + suffix);
            }
        }
    }
}

}  // namespace quorvel::test::handoff
