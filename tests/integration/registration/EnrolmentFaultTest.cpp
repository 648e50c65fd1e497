// Enrolment that completes on its own: failures of the token request, the client-app call or the
// module POST leave no call waiting and no flag set, and the framework tries again on a growing
// timer until the device is enrolled; refused client credentials lead to a new enrolment in the
// same process, and the positions queued meanwhile reach the backend under the new device id.
#include <algorithm>
#include <string>
#include <vector>

#include "FrameworkBackendFixture.h"
#include "consents/ConsentsStatus.h"
#include "facade/Core.h"
#include "platform/app/Application.h"
#include "registration/ModuleKeys.h"
#include "storage/QVDateFormatter.h"
#include "visits/LocationUploaderEngine.h"
#include "visits/NewVisitEngine.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

const std::string kFaultTokenPath = BackendEmulator::kTokenPath;
const std::string kFaultClientAppPath = BackendContract::kClientAppPath;
const std::string kFaultModulesPath = BackendContract::kModulesPath;

class EnrolmentFaultTest : public FrameworkBackendTest {
protected:
    void SetUp() override {
        FrameworkBackendTest::SetUp();
        buildCoreSettled();
        ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
        emulator.clearRequests();
    }

    /// The device id the backend issued besides the fixture's own device.
    std::optional<std::string> enrolledDevice(const std::vector<std::string>& known) const {
        for (const auto& id : backend.deviceIds()) {
            if (std::find(known.begin(), known.end(), id) == known.end()) {
                return id;
            }
        }
        return std::nullopt;
    }

    /// The visit engine accepts a position `minute` minutes after the test's start.
    static void accept(int minute) {
        const auto time = defaultStartTime() + std::chrono::minutes(minute);
        NewVisitEngine::shared().handlerPositionReception(std::make_shared<PositionModel>(
            position(QVDateFormatter::stringFromDate(time), 45.0 + 0.001 * minute)));
    }
};

struct FaultCase {
    std::string name;
    std::string method;
    std::string path;
    Fault fault;
    bool tls = false;
};

TEST_F(EnrolmentFaultTest, EveryFailedStepIsRetriedUntilTheDeviceEnrols) {
    const std::vector<FaultCase> faults = {
        {"token 500", "POST", kFaultTokenPath, Fault::withStatus(500)},
        {"token 502 with an HTML page", "POST", kFaultTokenPath, Fault::html(502)},
        {"token without reply", "POST", kFaultTokenPath, Fault::noReply()},
        {"TLS failure", "", "", Fault::noReply(), true},
        {"client app 503", "GET", kFaultClientAppPath, Fault::withStatus(503)},
        {"module POST 500", "POST", kFaultModulesPath, Fault::withStatus(500)},
    };
    auto& application = platform::Application::shared();
    std::vector<std::string> known = backend.deviceIds();
    int minute = 0;
    for (const auto state :
         {platform::ApplicationState::Active, platform::ApplicationState::Background}) {
        for (const auto& c : faults) {
            for (const int times : {1, 3}) {
                SCOPED_TRACE(c.name +
                             (state == platform::ApplicationState::Active
                                  ? " in the foreground, "
                                  : " in the background, ") +
                             std::to_string(times) + " time(s)");
                ModuleKeys().unRegisterModule();
                RegisteringProcedure::resetProcessState();
                application.setStateSilently(state);
                emulator.clearRequests();
                if (c.tls) {
                    emulator.injectTlsFailure(times);
                } else {
                    emulator.injectFault(c.method, c.path, c.fault, times);
                }
                // A position tracked before the enrolment waits for the device id.
                accept(minute++);

                std::make_shared<RegisteringProcedure>(Core::sharedInstance())->start();
                ASSERT_TRUE(runUntil([] { return registered(); }, std::chrono::minutes(10)));
                EXPECT_FALSE(RegisteringProcedure::registeringModule);
                EXPECT_FALSE(RegisteringProcedure::nextRetry());
                EXPECT_EQ(emulator.pendingTlsFailures(), 0);
                if (!c.tls) {
                    EXPECT_GE(received(c.method, c.path), static_cast<std::size_t>(times) + 1)
                        << "every injected failure was met, then the step went through";
                }
                EXPECT_EQ(received("POST", kFaultModulesPath),
                          c.path == kFaultModulesPath ? static_cast<std::size_t>(times) + 1 : 1u);

                const auto device = enrolledDevice(known);
                ASSERT_TRUE(device);
                known.push_back(*device);
                EXPECT_EQ(ModuleKeys().getModuleId(), *device);
                ASSERT_TRUE(runUntil([&] { return !backend.positions(*device).empty(); },
                                     std::chrono::minutes(30)));
                const auto open = application.openBackgroundTaskNames();
                EXPECT_EQ(std::count(open.begin(), open.end(), "RegisteringProcedure"), 0);
                EXPECT_TRUE(application.backgroundTaskViolations().empty());
                // The next case starts from a quiet uploader.
                runUntil(
                    [] { return LocationUploaderEngine::shared().getInternalQueue().empty(); });
            }
        }
    }
}

TEST_F(EnrolmentFaultTest, TheRetryIntervalGrowsAndIsCapped) {
    emulator.injectFault("GET", kFaultClientAppPath, Fault::withStatus(503), 100);
    std::make_shared<RegisteringProcedure>(Core::sharedInstance())->start();
    std::vector<platform::Duration> waits;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(runUntil([] { return RegisteringProcedure::nextRetry().has_value(); }));
        EXPECT_FALSE(RegisteringProcedure::registeringModule) << "no flag left set between tries";
        const platform::TimePoint due = *RegisteringProcedure::nextRetry();
        waits.push_back(due - platform::Clock::now());
        platform::Clock::advanceTo(due);
        ASSERT_TRUE(runUntil([&] { return received("GET", kFaultClientAppPath) == i + 2u; }));
    }
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<platform::Duration>{seconds(15), seconds(30), seconds(60),
                                                      seconds(120), seconds(240), seconds(480),
                                                      seconds(900), seconds(900)}));
    EXPECT_FALSE(registered());
}

TEST_F(EnrolmentFaultTest, RevokedClientCredentialsLeadToANewEnrolmentAndTheQueueFollows) {
    registerDevice();
    ModuleKeys().setAppMobileKeyRegistered(kMobileKey);
    std::vector<std::string> known = backend.deviceIds();
    // The backend forgets the device's client: its token requests get 400 "invalid_client".
    emulator.removeClient(kClientId);
    for (int minute = 0; minute < 3; ++minute) {
        accept(minute);
    }
    ASSERT_TRUE(runUntil([&] { return enrolledDevice(known).has_value() && registered(); }));
    const std::string device = *enrolledDevice(known);
    EXPECT_EQ(ModuleKeys().getModuleId(), device);
    EXPECT_FALSE(RegisteringProcedure::registeringModule);

    // Tracking goes on: a later position takes the queue along under the new id.
    platform::Clock::advanceBy(std::chrono::minutes(11));
    accept(20);
    ASSERT_TRUE(runUntil([&] { return backend.positions(device).size() >= 4; }));
    runUntil([] { return LocationUploaderEngine::shared().getInternalQueue().empty(); });
    std::vector<std::string> times;
    for (const auto& p : backend.positions(device)) {
        times.push_back(p.value("timestamp", ""));
    }
    std::vector<std::string> expected;
    for (const int minute : {0, 1, 2, 20}) {
        expected.push_back(
            QVDateFormatter::stringFromDate(defaultStartTime() + std::chrono::minutes(minute)));
    }
    EXPECT_EQ(times, expected) << "each queued position exactly once";
    EXPECT_TRUE(backend.positions(kDeviceId).empty());
}

}  // namespace
