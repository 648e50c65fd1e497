// Enrolment that completes on its own: failures of the token request, the client-app call or the
// module POST leave no call waiting and no flag set, and the framework tries again on a growing
// timer until the device is enrolled; refused client credentials lead to a new enrolment in the
// same process, and the positions queued meanwhile reach the backend under the new device id.
#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FrameworkBackendFixture.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/QVDateFormatter.h"
#include "facade/Core.h"
#include "facade/Quorvel.h"
#include "platform/app/Application.h"
#include "registration_model/ModuleKeys.h"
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
        ConsentsStatus::shared().setValue(true, ConsentItem::analisys);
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

    static std::string text(platform::TimePoint time) {
        return QVDateFormatter::stringFromDate(time);
    }

    /// The visit engine accepts a position tracked at `time`.
    static void accept(platform::TimePoint time, double lat) {
        NewVisitEngine::shared().handlerPositionReception(
            std::make_shared<PositionModel>(positionAt(text(time), lat)));
    }

    /// The device arrives at `lat` now and is still there six minutes later: the visit engine
    /// releases the arrival, then confirms it, and a stay that long is worth an upload at once (a
    /// lone moving position waits for a fuller batch). Returns what the backend is to hold: the
    /// arrival's time and, as its confirmation, the time of the last sighting.
    static std::pair<std::string, std::string> stay(double lat) {
        const auto arrival = platform::Clock::now();
        accept(arrival, lat);
        platform::MainLoop::main().runFor(std::chrono::minutes(6));
        const auto seen = platform::Clock::now();
        accept(seen, lat);
        return {text(arrival), text(seen)};
    }

    /// The uploader holds nothing more to send.
    static bool uploaderQuiet() {
        auto& uploader = LocationUploaderEngine::shared();
        return uploader.getInternalQueue().empty() && !uploader.waitingPatchPosition();
    }

    /// The "timestamp" and "confirmedAt" of each position the backend holds for `device`.
    std::vector<std::pair<std::string, std::string>> stored(const std::string& device) const {
        std::vector<std::pair<std::string, std::string>> times;
        for (const auto& p : backend.positions(device)) {
            times.emplace_back(p.value("timestamp", ""), p.value("confirmedAt", ""));
        }
        return times;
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
    int step = 0;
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
                // A stay tracked before the enrolment waits for the device id; each case's
                // stay is a kilometre from the one before.
                const std::vector<std::pair<std::string, std::string>> expected = {
                    stay(45.0 + 0.01 * step++)};
                emulator.clearRequests();
                if (c.tls) {
                    emulator.injectTlsFailure(times);
                } else {
                    emulator.injectFault(c.method, c.path, c.fault, times);
                }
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
                // The stay reaches the backend under the new device id, once, with its whole
                // length: the upload the transport held goes out with the enrolment, not only
                // when the uploader gives up waiting for it ten minutes later.
                EXPECT_TRUE(runUntil([&] { return stored(*device) == expected && uploaderQuiet(); },
                                     std::chrono::minutes(1)));
                EXPECT_EQ(stored(*device), expected);
                const auto open = application.openBackgroundTaskNames();
                EXPECT_EQ(std::count(open.begin(), open.end(), "RegisteringProcedure"), 0);
                EXPECT_TRUE(application.backgroundTaskViolations().empty());
            }
        }
    }
}

TEST_F(EnrolmentFaultTest, AFailedEnrolmentRunsAgainWhenTheSuspendedAppNextWakes) {
    auto& app = platform::Application::shared();
    auto facade = Quorvel::sharedInstance();
    struct Case {
        const char* name;
        std::function<void()> wake;
    };
    const Case cases[] = {
        // The host hands the wake to the framework and tells the OS at once that it is done: what
        // runs on has to keep the app awake itself.
        {"a background fetch",
         [&] {
             app.setBackgroundFetchHandler(
                 [facade](const platform::BackgroundFetchCompletion& done) {
                     facade->backgroundFetch();
                     done(platform::BackgroundFetchResult::NewData);
                 });
             app.performBackgroundFetch(std::chrono::seconds(30));
         }},
        {"a location event", [&] { app.wakeFor(std::chrono::seconds(10)); }},
    };
    app.setSuspensionModelEnabled(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleKeys().unRegisterModule();
        RegisteringProcedure::resetProcessState();
        app.setStateSilently(platform::ApplicationState::Background);
        emulator.clearRequests();
        emulator.injectFault("POST", kFaultTokenPath, Fault::withStatus(503), 1000);
        std::make_shared<RegisteringProcedure>(Core::sharedInstance())->start();
        ASSERT_TRUE(runUntil([] { return RegisteringProcedure::nextRetry().has_value(); }));
        EXPECT_TRUE(app.isSuspended());
        // The backend is back, the retry comes due, and the suspended app sends nothing.
        emulator.clearFaults();
        const std::size_t before = emulator.requestCount();
        platform::MainLoop::main().runUntil(*RegisteringProcedure::nextRetry() +
                                            std::chrono::minutes(30));
        EXPECT_EQ(emulator.requestCount(), before);
        EXPECT_FALSE(registered());

        c.wake();
        EXPECT_TRUE(runUntil([] { return registered(); }, std::chrono::minutes(1)));
        EXPECT_FALSE(RegisteringProcedure::nextRetry());
        const auto open = app.openBackgroundTaskNames();
        EXPECT_EQ(std::count(open.begin(), open.end(), "RegisteringProcedure"), 0);
        EXPECT_TRUE(app.backgroundTaskViolations().empty());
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
    // Moving: a position every minute, each 110 m on from the one before.
    const auto start = platform::Clock::now();
    std::vector<std::pair<std::string, std::string>> expected;
    for (int minute = 0; minute < 3; ++minute) {
        const auto time = start + std::chrono::minutes(minute);
        accept(time, 45.0 + 0.001 * minute);
        expected.emplace_back(text(time), text(time));
    }
    ASSERT_TRUE(runUntil([&] { return enrolledDevice(known).has_value() && registered(); }));
    const std::string device = *enrolledDevice(known);
    EXPECT_EQ(ModuleKeys().getModuleId(), device);
    EXPECT_FALSE(RegisteringProcedure::registeringModule);
    // Nothing was uploaded for this installation yet: the queue goes out once the device is
    // enrolled.
    ASSERT_TRUE(
        runUntil([&] { return backend.positions(device).size() >= 3; }, std::chrono::minutes(1)));

    // Tracking goes on: a later stay follows under the new id.
    platform::Clock::advanceBy(std::chrono::minutes(11));
    expected.push_back(stay(45.02));
    ASSERT_TRUE(runUntil([&] { return backend.positions(device).size() >= 4 && uploaderQuiet(); }));
    EXPECT_EQ(stored(device), expected) << "each queued position exactly once";
    EXPECT_TRUE(backend.positions(kDeviceId).empty());
}

}  // namespace
