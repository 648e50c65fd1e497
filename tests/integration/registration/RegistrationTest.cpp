// Enrolment of the device and the module sync against the backend emulator: what the backend
// receives, what the device keeps, and how failures leave the device for the next run.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FrameworkBackendFixture.h"
#include "base/Costants.h"
#include "base/FrameworkControl.h"
#include "base/VersionAndBuildUtility.h"
#include "consents/ConsentItem.h"
#include "facade/Core.h"
#include "facade/Quorvel.h"
#include "platform/app/Application.h"
#include "platform/http/HttpSession.h"
#include "platform/http/HttpTransport.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "platform/simulator/DeviceSimulator.h"
#include "registration/Callbacks.h"
#include "registration/ModuleModel.h"
#include "registration/TokenRemoteNotification.h"
#include "registration_model/ModuleKeys.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "storage/Encryption.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/NetworkGuard.h"
#include "transport/ModuleUnregisteredConn.h"
#include "transport/PToken.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

// Short names for the backend's two enrolment paths; `kModules + "/.*"` is used below as the
// pattern for a PATCH of any module id.
const std::string kClientApp = BackendContract::kClientAppPath;
const std::string kModules = BackendContract::kModulesPath;

// Tests of the registration procedure and the module sync, each driving a RegisteringProcedure or
// Core against the emulated backend and checking both the requests the emulator recorded and what
// PersistentManager and ModuleKeys hold afterwards.
class RegistrationTest : public FrameworkBackendTest {
protected:
    /// Core is built before the test, its start-up settled, and the runs it would start on its own
    /// ended at once: only the runs of the test itself enrol.
    void SetUp() override {
        FrameworkBackendTest::SetUp();
        // Cleared after Core's start-up has settled, so every console count in a test sees only
        // the lines that test itself causes.
        platform::Console::clearCaptured();
    }

    /// The stored text of a scrambled value, as a plain read of its bytes shows it.
    static std::string storedBytes(const std::string& key) {
        // A missing key gives an empty string, which the tests read as "nothing stored under the
        // scrambled key".
        auto data = PersistentManager::shared().readData(key);
        return data ? std::string(data->begin(), data->end()) : std::string();
    }
    /// The backend holds the document of the enrolment, the device has no copy of it yet; the
    /// first sync then runs to its end. False when its PATCH never went out.
    bool registerAndSyncOnce() {
        // The backend's record is the device's own current document with the fixture's id, so the
        // device and backend agree on everything except that the device keeps no server copy yet;
        // the first PATCH therefore carries the whole document.
        json enrolled = ModuleModel().getJson();
        enrolled["id"] = kDeviceId;
        backend.addDevice({kDeviceId, kClientId, kClientSecret}, enrolled);
        registerDevice();
        Core::sharedInstance().patchDifferenceModule();
        // Only this wait decides the result; the next one just lets the answer be stored, so the
        // following change is compared against the server copy and not against an empty one.
        const bool sent = runUntil([this] { return received("PATCH", kModules + "/.*") == 1; });
        runUntil([] { return !QVModelUtility::patchInProgress; });
        return sent;
    }
    /// Runs one registration run to its end.
    static void runProcedure() {
        // The run waits only for the registering flag to drop, not for the device to be
        // registered: a run that ends early (already registered, no mobile key, a failed step)
        // returns as soon as the flag is clear.
        std::make_shared<RegisteringProcedure>(Core::sharedInstance())->start();
        runUntil([] { return !RegisteringProcedure::registeringModule; });
    }
};

TEST_F(RegistrationTest, AFreshDeviceEnrolsOnEnableAndKeepsItsCredentialsScrambled) {
    auto& device = platform::DeviceSimulator::shared();
    // Authorised always, so the tracking start after enrolment reaches the location services; the
    // counters compared further down depend on it.
    device.settings().authorization = platform::AuthorizationStatus::AuthorizedAlways;
    // A non-zero retry counter before enrolling, so the final check can show that a successful
    // enrolment resets it to 0.
    PersistentManager::shared().storeInt(Costants::TIME_TRIED_REG_AGAIN_MODULE, 2);
    // A custom id stored before enable must appear in the enrolment document.
    PersistentManager::shared().storeString(Costants::CUSTOM_ID, "c-9");
    std::vector<std::string> heard;
    auto quorvel = Quorvel::sharedInstance([&](const std::string& id) { heard.push_back(id); });
    // Location counters taken before enable; the enrolment's tracking start must raise both.
    const auto before = device.stats().locationTotal();
    quorvel->enable();
    ASSERT_TRUE(runUntil([] { return registered(); }));
    // Lets the first module sync after the enrolment reach the backend, which the PATCH count and
    // the stored server copy below rely on.
    runUntil([&] { return received("PATCH", kModules + "/.*") > 0; });

    ASSERT_EQ(received("GET", kClientApp), 1u);
    ASSERT_EQ(received("POST", kModules), 1u);
    const ReceivedRequest post = emulator.requestsTo("POST", kModules)[0];
    // The enrolment POST is authorised with the mobile-key token, not with client credentials,
    // since the device has none yet.
    EXPECT_EQ(post.tokenKind, TokenKind::MobileKey);
    const json document = post.json();
    EXPECT_EQ(document["hostApp"],
              (json{{"bundleId", kBundleId}, {"versionName", "2.0.1"}, {"buildVersion", "201"}}));
    EXPECT_EQ(document["sdk"]["versionName"], VersionAndBuildUtility::getFrameworkVersion());
    EXPECT_EQ(document["device"]["os"]["versionName"],
              platform::Application::shared().device().systemVersion);
    EXPECT_EQ(document["configuration"]["tracking"]["active"], true);
    EXPECT_EQ(document["customId"], "c-9");
    // The device sends no id of its own; the backend issues one in its answer.
    EXPECT_FALSE(document.contains("id"));

    // What the backend issued is what the device keeps, the secrets only scrambled.
    ModuleKeys keys;
    const std::vector<std::string> devices = backend.deviceIds();
    ASSERT_EQ(devices.size(), 2u);  // the one of the fixture and the new one
    // Of the two ids, the one that is not the fixture's was issued by this enrolment.
    const std::string deviceId = devices[0] == kDeviceId ? devices[1] : devices[0];
    const auto issued = backend.credentials(deviceId);
    ASSERT_TRUE(issued);
    EXPECT_EQ(keys.getModuleId(), deviceId);
    EXPECT_EQ(keys.getClientId(), issued->clientId);
    EXPECT_EQ(keys.getClientSecret(), issued->clientSecret);
    EXPECT_EQ(keys.getAppMobileKeyRegistered(), kMobileKey);
    // Each pair is a plain key and its scrambled counterpart: the plain key must hold nothing and
    // the scrambled one must hold bytes.
    for (const auto& [plain, scrambled] : std::vector<std::pair<std::string, std::string>>{
             {Costants::MODULE_CLIENT_ID, Costants::MODULE_CLIENT_ID_ENCRIPTION},
             {Costants::MODULE_CLIENT_SECRET, Costants::MODULE_CLIENT_SECRET_ENCRIPTION},
             {Costants::MOBILE_KEY_REGISTERED, Costants::MOBILE_KEY_REGISTERED_ENCRIPTION}}) {
        SCOPED_TRACE(plain);
        EXPECT_FALSE(PersistentManager::shared().readString(plain));
        EXPECT_FALSE(storedBytes(scrambled).empty());
    }
    // The raw bytes must not contain the secret's text, so the stored value is more than the plain
    // text under another key.
    EXPECT_EQ(storedBytes(Costants::MODULE_CLIENT_SECRET_ENCRIPTION).find(issued->clientSecret),
              std::string::npos);
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::TIME_TRIED_REG_AGAIN_MODULE), 0);

    // The host hears the id once; tracking starts; the first module sync stores the server copy.
    EXPECT_EQ(heard, std::vector<std::string>{deviceId});
    // The host's block is cleared after its single call, so a later enrolment cannot call it
    // again.
    EXPECT_FALSE(static_cast<bool>(Callbacks::deviceId));
    EXPECT_EQ(consoleLinesContaining("[Quorvel]: Module registered. The deviceId is: " + deviceId),
              1u);
    const auto after = device.stats().locationTotal();
    EXPECT_GT(after.slcStarts, before.slcStarts);
    EXPECT_GT(after.standardStartCalls, before.standardStartCalls);
    EXPECT_EQ(received("PATCH", kModules + "/" + deviceId), 1u);
    // The server copy is stored encrypted: decrypting it yields the module JSON with the issued
    // id, while a plain read of its bytes does not show the id.
    const auto copy = Encryption().decryptFromData(
        PersistentManager::shared().readData(Costants::SERVER_STORED_MODULE));
    ASSERT_TRUE(copy);
    EXPECT_EQ(json::parse(*copy).value("id", ""), deviceId);
    EXPECT_EQ(storedBytes(Costants::SERVER_STORED_MODULE).find(deviceId), std::string::npos);

    // A later start finds the device registered and sends nothing.
    quorvel->enable();
    runUntil([] { return false; }, std::chrono::seconds(5));
    EXPECT_EQ(received("GET", kClientApp), 1u);
    EXPECT_EQ(received("POST", kModules), 1u);
}

TEST_F(RegistrationTest, ARegisteredDeviceWithTheSameKeyIsNotEnrolledAgain) {
    // The fixture's device is registered and its stored key equals the Info.plist key, so the run
    // must not even ask for the client app.
    registerDevice();
    ModuleKeys().setAppMobileKeyRegistered(kMobileKey);
    runProcedure();
    EXPECT_EQ(received("GET", kClientApp), 0u);
    EXPECT_EQ(received("POST", kModules), 0u);
    EXPECT_EQ(ModuleKeys().getModuleId(), kDeviceId);
}

TEST_F(RegistrationTest, ARunStartedWhileAnotherEnrolsEndsAtItsStart) {
    auto& core = Core::sharedInstance();
    // Two starts back to back: the second finds the registering flag set by the first and logs
    // "already registering", but both log "start".
    std::make_shared<RegisteringProcedure>(core)->start();
    std::make_shared<RegisteringProcedure>(core)->start();
    EXPECT_EQ(consoleLinesEndingWith("regProcedure - start"), 2u);
    EXPECT_EQ(consoleLinesEndingWith("regProcedure - already registering"), 1u);
    EXPECT_EQ(consoleLinesEndingWith("regProcedure - start registering procedure"), 1u);
    ASSERT_TRUE(runUntil([] { return registered(); }));
    // Only the first run reaches the backend: one GET and one POST.
    EXPECT_EQ(received("GET", kClientApp), 1u);
    EXPECT_EQ(received("POST", kModules), 1u);

    // Without a mobile key a run ends before its start.
    platform::Console::clearCaptured();
    // An Info.plist without a mobile key: the run logs "mobileKey not found" and ends before it
    // logs "start".
    setHostInfoPlist({{"CFBundleIdentifier", kBundleId}, {"QVDebugLogDevelopment", true}});
    runProcedure();
    EXPECT_EQ(consoleLinesEndingWith("regProcedure - mobileKey not found"), 1u);
    EXPECT_EQ(consoleLinesEndingWith("regProcedure - start"), 0u);
}

TEST_F(RegistrationTest, AChangedMobileKeyEnrolsTheDeviceAgain) {
    registerDevice();
    // The stored key differs from the Info.plist key, which makes the run treat the device as
    // enrolled under another key.
    ModuleKeys().setAppMobileKeyRegistered("mk-earlier");
    // A still-valid token of the earlier key is stored; if the run kept it, the GET below would
    // carry "Bearer stale".
    TokenMobileKey().storeToken(
        {{"access_token", "stale"}, {"token_type", "Bearer"}, {"expires_in", 3600}});
    runProcedure();
    ASSERT_TRUE(runUntil([] { return registered(); }));

    EXPECT_EQ(received("GET", kClientApp), 1u);
    EXPECT_EQ(received("POST", kModules), 1u);
    // The stale token of the earlier key was dropped: a new one was fetched for the GET.
    EXPECT_NE(emulator.requestsTo("GET", kClientApp)[0].header("Authorization"), "Bearer stale");
    ModuleKeys keys;
    ASSERT_TRUE(keys.getModuleId());
    // A new device id was issued, and the stored key is now the Info.plist one.
    EXPECT_NE(*keys.getModuleId(), kDeviceId);
    EXPECT_EQ(keys.getClientId(), backend.credentials(*keys.getModuleId())->clientId);
    EXPECT_EQ(keys.getAppMobileKeyRegistered(), kMobileKey);
}

TEST_F(RegistrationTest, AFailedStepLeavesTheDeviceUnregisteredAndTheNextStartEnrols) {
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        Fault fault;
    };
    // Each case fails one step: the client-app GET (no reply, server error, truncated JSON, a list
    // instead of an object), the token POST, or the module POST (refused, no reply, truncated
    // JSON).
    const std::vector<Case> cases = {
        {"client app without reply", "GET", kClientApp, Fault::noReply()},
        {"client app server error", "GET", kClientApp, Fault::withStatus(503)},
        {"client app answer cut off", "GET", kClientApp, Fault::malformedJson(200)},
        {"client app answer a list", "GET", kClientApp, Fault::withStatus(200, "[1]")},
        {"token request refused", "POST", BackendEmulator::kTokenPath, Fault::withStatus(500)},
        {"module refused", "POST", kModules, Fault::withStatus(400)},
        {"module without reply", "POST", kModules, Fault::noReply()},
        {"module answer cut off", "POST", kModules, Fault::malformedJson(201)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unregistering before each case keeps the previous case's enrolment from making the run
        // end at once.
        ModuleKeys().unRegisterModule();
        emulator.clearRequests();
        emulator.injectFault(c.method, c.path, c.fault);
        runProcedure();
        EXPECT_FALSE(registered());
        EXPECT_FALSE(ModuleKeys().getModuleId());
        EXPECT_FALSE(RegisteringProcedure::registeringModule);
        // Requests are not cleared between the two runs, so the counts accumulate: only a fault on
        // the module path lets the first run's POST reach the backend, and the second run adds one
        // more.
        EXPECT_EQ(received("POST", kModules), c.path == kModules ? 1u : 0u);

        // A second run straight after the failed one enrols, so the failure left neither the flag
        // set nor partial credentials behind.
        runProcedure();
        EXPECT_TRUE(runUntil([] { return registered(); }));
        EXPECT_EQ(received("POST", kModules), c.path == kModules ? 2u : 1u);
    }
}

TEST_F(RegistrationTest, AnAnswerWithoutUsableCredentialsStoresNothingAndCallsNoBlock) {
    // Each answer is a 201 that lacks a usable piece: no client, no client secret, an empty module
    // id, or no module.
    const std::vector<json> answers = {
        {{"module", {{"id", "dev-half"}}}},
        {{"client", {{"id", "cli-half"}}}, {"module", {{"id", "dev-half"}}}},
        {{"client", {{"id", "cli-half"}, {"secret", "s"}}}, {"module", {{"id", ""}}}},
        {{"client", {{"id", "cli-half"}, {"secret", "s"}}}},
    };
    int calls = 0;
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer.dump());
        // This route answers the module POST with the case's JSON in place of a real enrolment.
        emulator.addRoute("POST", kModules, Auth::MobileKeyToken,
                          [answer](const ReceivedRequest&) { return Reply::json(201, answer); });
        // Set again for each case, since the block would be cleared after any call; the shared
        // counter must stay at 0.
        Callbacks::deviceId = [&](const std::string&) { ++calls; };
        runProcedure();
        EXPECT_FALSE(ModuleKeys().getClientId());
        EXPECT_FALSE(ModuleKeys().getClientSecret());
        EXPECT_FALSE(ModuleKeys().getModuleId());
        // Even the mobile-key token used for the POST is not left stored.
        EXPECT_FALSE(TokenMobileKey().readToken());
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(RegistrationTest, ABundleIdOfAnotherAppStopsWithoutEnrolling) {
    // The backend's client app for the mobile key names a different bundle id from the host's.
    backend.addClientApp(kMobileKey, "app-other", "com.example.other");
    runProcedure();
    EXPECT_EQ(received("POST", kModules), 0u);
    EXPECT_FALSE(registered());
    EXPECT_EQ(consoleLinesContaining("[Quorvel]: The module cannot be registered with the provided "
                                     "bundle id. Please check the value with the one provided to "
                                     "Quorvel. Stopping Quorvel..."),
              1u);
    // The run stops tracking through Core as well as logging the bundle-id message.
    EXPECT_EQ(consoleLinesContaining("CORE - stopTracking"), 1u);
}

TEST_F(RegistrationTest, TheModuleSyncSendsOnlyWhatChangedAndKeepsTheAnswer) {
    ASSERT_TRUE(registerAndSyncOnce());
    auto& core = Core::sharedInstance();
    const json first = emulator.requestsTo("PATCH", kModules + "/" + kDeviceId)[0].json();
    // The first PATCH sends the host-app section too, since the device had no server copy to
    // compare against.
    EXPECT_EQ(first["hostApp"]["bundleId"], kBundleId) << "everything differs from the empty copy";

    platform::Console::clearCaptured();
    // Changing the label starts a sync by itself; no explicit patch call is needed.
    core.setLabelSession("trip");
    ASSERT_TRUE(runUntil([this] { return received("PATCH", kModules + "/.*") == 2; }));
    runUntil([] { return !QVModelUtility::patchInProgress; });
    // Only the changed label is sent, and the backend merges it into its record.
    EXPECT_EQ(emulator.requestsTo("PATCH", kModules + "/" + kDeviceId)[1].json(),
              (json{{"configuration", {{"label", "trip"}}}}));
    EXPECT_EQ(backend.module(kDeviceId)->at("configuration").at("label"), "trip");
    // The module channel has the difference before and after its read-back; the answer goes to
    // the connection channel (its console line is the text alone) and to the module channel.
    const std::string difference = R"({"configuration":{"label":"trip"}})";
    EXPECT_EQ(consoleLinesEndingWith("]: difference: " + difference), 1u);
    EXPECT_EQ(consoleLinesEndingWith("]: difference read back: " + difference), 1u);
    EXPECT_EQ(consoleLinesStartingWith("module stored by the server: {"), 1u);
    EXPECT_EQ(consoleLinesContaining("]: module stored by the server: {"), 1u);

    // Nothing changed: nothing is sent.
    core.patchDifferenceModule();
    runUntil([] { return false; }, std::chrono::seconds(5));
    EXPECT_EQ(received("PATCH", kModules + "/.*"), 2u);

    // A refused PATCH keeps the earlier copy, and the change goes again with the next sync.
    emulator.injectFault("PATCH", kModules + "/.*", Fault::withStatus(500));
    core.setLabelSession("walk");
    runUntil([this] { return received("PATCH", kModules + "/.*") == 3; });
    runUntil([] { return !QVModelUtility::patchInProgress; });
    // Because the copy still holds "trip", the explicit sync sends "walk" again as the fourth
    // PATCH; index 3 counts every PATCH to the fixture's device.
    core.patchDifferenceModule();
    ASSERT_TRUE(runUntil([this] { return received("PATCH", kModules + "/.*") == 4; }));
    EXPECT_EQ(emulator.requestsTo("PATCH", kModules + "/" + kDeviceId)[3].json(),
              (json{{"configuration", {{"label", "walk"}}}}));
}

TEST_F(RegistrationTest, EachChangeOfTheDeviceGoesInExactlyOnePatch) {
    ASSERT_TRUE(registerAndSyncOnce());
    auto& core = Core::sharedInstance();

    struct Change {
        std::string name;
        std::function<void()> make;
        // When `expected` is null, only the number and name of the body's top-level keys are
        // checked, because the contents of that section are not fixed here.
        json expected;  // null: only the section named by `section` changes
        std::string section = {};
    };
    const std::vector<Change> changes = {
        {"push token",
         [] {
             // The push token's bytes 0x01, 0xab appear in the body as the hex text "01ab".
             TokenRemoteNotification().setTokenRemote({0x01, 0xab});
         },
         {{"configuration", {{"push", {{"enabled", true}, {"token", "01ab"}}}}}}},
        {"consent",
         [&] { core.setPrivacyConsent(ConsentItem::customization, true); },
         {{"configuration",
           {{"tracking", {{"consentMap", {{"customizationAndAdTargeting", true}}}}}}}}},
        {"granularity",
         [&] { core.setStartingAccuracy(120.0); },
         {{"configuration", {{"tracking", {{"granularity", 120}}}}}}},
        {"permission",
         [] {
             platform::DeviceSimulator::shared().setAuthorizationStatus(
                 platform::AuthorizationStatus::Denied);
         },
         nullptr, "geoLocationStatus"},
        {"label", [&] { core.setLabelSession("trip"); }, {{"configuration", {{"label", "trip"}}}}},
        {"custom id", [&] { core.setCustomId("c-2"); }, {{"customId", "c-2"}}},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        // Every PATCH goes to the fixture's device, so the count taken before the change is also
        // the index of the PATCH this change causes.
        const std::size_t before = received("PATCH", kModules + "/.*");
        change.make();
        ASSERT_TRUE(runUntil([&] { return received("PATCH", kModules + "/.*") == before + 1; }));
        // Another 5 seconds of virtual time after the first PATCH, so a second PATCH for the same
        // change would be caught by the exact count below.
        runUntil([] { return false; }, std::chrono::seconds(5));
        EXPECT_FALSE(QVModelUtility::patchInProgress);
        ASSERT_EQ(received("PATCH", kModules + "/.*"), before + 1);
        const json body = emulator.requestsTo("PATCH", kModules + "/" + kDeviceId)[before].json();
        if (change.expected.is_null()) {
            EXPECT_EQ(body.size(), 1u) << body.dump();
            EXPECT_TRUE(body.contains(change.section)) << body.dump();
        } else {
            EXPECT_EQ(body, change.expected);
        }

        // A second sync after the answer sends nothing.
        core.patchDifferenceModule();
        runUntil([] { return false; }, std::chrono::seconds(5));
        EXPECT_EQ(received("PATCH", kModules + "/.*"), before + 1);
    }
}

TEST_F(RegistrationTest, ANewMobileKeyOfTheSameClientApplicationEnrolsNoSecondDevice) {
    runProcedure();
    ASSERT_TRUE(runUntil([] { return registered(); }));
    const std::string first = *ModuleKeys().getModuleId();
    // The id of the client app behind the mobile key is stored on enrolment; the next key change
    // is compared against it.
    EXPECT_EQ(PersistentManager::shared().readString(Costants::CLIENT_APP_ID_REGISTERED),
              "app-end-1");
    // The registered document is kept.
    ASSERT_TRUE(PersistentManager::shared().readString("QVModelModule"));
    EXPECT_EQ(json::parse(*PersistentManager::shared().readString("QVModelModule")).value("id", ""),
              first);

    // Another key of the same client application: the device stays as it is.
    auto info = hostInfoWithMobileKey("mk-same-app", kBundleId, "2.0.1");
    // The new key maps to the same client app id and bundle, so the GET is needed to find that
    // out, but no POST follows.
    backend.addClientApp("mk-same-app", "app-end-1", kBundleId);
    setHostInfoPlist(info);
    emulator.clearRequests();
    // A retry counter of 2 before the run shows that accepting the new key also resets it to 0.
    PersistentManager::shared().storeInt(Costants::TIME_TRIED_REG_AGAIN_MODULE, 2);
    runProcedure();
    EXPECT_EQ(received("GET", kClientApp), 1u);
    EXPECT_EQ(received("POST", kModules), 0u);
    EXPECT_EQ(ModuleKeys().getModuleId(), first);
    EXPECT_TRUE(registered());
    // The stored registered key moves to the new key without a new enrolment.
    EXPECT_EQ(ModuleKeys().getAppMobileKeyRegistered(), "mk-same-app");
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::TIME_TRIED_REG_AGAIN_MODULE), 0);
    EXPECT_FALSE(RegisteringProcedure::registeringModule);

    // A key of another client application with the host's bundle: a new enrolment.
    backend.addClientApp("mk-other-app", "app-end-2", kBundleId);
    setHostInfoPlist(hostInfoWithMobileKey("mk-other-app", kBundleId, "2.0.1"));
    emulator.clearRequests();
    runProcedure();
    ASSERT_TRUE(runUntil([] { return registered(); }));
    EXPECT_EQ(received("POST", kModules), 1u);
    EXPECT_NE(ModuleKeys().getModuleId(), first);
    EXPECT_EQ(PersistentManager::shared().readString(Costants::CLIENT_APP_ID_REGISTERED),
              "app-end-2");
    EXPECT_FALSE(RegisteringProcedure::registeringModule);
}

/// Stands in for the core: records what the procedure asks of it, each start with whether the
/// registered mobile key was stored at that moment.
class RecordingControl : public FrameworkControl {
public:
    // Each call in order; a start records whether the registered mobile key was already stored
    // when tracking started, which is how the tests check the order of storing and starting.
    std::vector<std::string> events;
    void stopTracking() override { events.push_back("stop"); }
    void startTracking(bool backgroundFetch) override {
        events.push_back(std::string(backgroundFetch ? "start(fetch" : "start(") +
                         (ModuleKeys().getAppMobileKeyRegistered() ? "key)" : "no key)"));
    }
    bool isTrackingActive() override {
        // The tracking switch is read from the stored bridge value and defaults to off, so each
        // case sets it before the run.
        return BridgeInfoPlistUserDefault::getBool(Costants::TRACKING_ENABLED_UPDATE, false);
    }
    void patchDifferenceModule() override { events.push_back("sync"); }
    void retryRegistration() override { events.push_back("retry"); }
    void startRegistration() override { events.push_back("register"); }
    // The remaining calls record nothing and return null or no value, since the procedure's order
    // is checked only through the calls above.
    void modulePatchNotSent() override {}
    bool facadeTrackingActive() override { return isTrackingActive(); }
    void periodicOperations() override {}
    std::shared_ptr<QVLocation> getLastKnownLocation() override { return nullptr; }
    std::shared_ptr<PositionModel> getLastKnownPositionModel() override { return nullptr; }
};

TEST_F(RegistrationTest, ARegisteredDeviceChecksItsMobileKeysBeforeStartingTracking) {
    struct Case {
        std::string name;
        std::optional<std::string> registeredKey;
        bool switchOn;
        std::vector<std::string> events;
    };
    // A stored key equal to the Info.plist key only starts or stops tracking by the switch; a
    // missing stored key first stops tracking, then starts or stops it again by the switch.
    const std::vector<Case> cases = {
        {"same key, switch on", kMobileKey, true, {"start(key)"}},
        {"same key, switch off", kMobileKey, false, {"stop"}},
        {"no registered key, switch on", std::nullopt, true, {"stop", "start(no key)"}},
        {"no registered key, switch off", std::nullopt, false, {"stop", "stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        registerDevice();
        // The stored registered key is removed for every case, so only the cases with a key have
        // one.
        PersistentManager::shared().removeData(Costants::MOBILE_KEY_REGISTERED_ENCRIPTION);
        if (c.registeredKey) {
            ModuleKeys().setAppMobileKeyRegistered(*c.registeredKey);
        }
        BridgeInfoPlistUserDefault::setBool(Costants::TRACKING_ENABLED_UPDATE, c.switchOn);
        RecordingControl control;
        std::make_shared<RegisteringProcedure>(control)->start();
        runUntil([] { return false; }, std::chrono::seconds(5));

        EXPECT_EQ(control.events, c.events);
        // The procedure decides from stored state alone: no request reaches the emulator in any
        // case.
        EXPECT_EQ(emulator.requests().size(), 0u) << "nothing is sent";
        EXPECT_FALSE(RegisteringProcedure::registeringModule);
        // A run that finds no registered key does not store one either.
        EXPECT_EQ(ModuleKeys().getAppMobileKeyRegistered(), c.registeredKey);
        EXPECT_EQ(ModuleKeys().getModuleId(), kDeviceId);
    }
}

TEST_F(RegistrationTest, AnEnrolmentIsStoredWithItsKeyBeforeTheHostsBlockThenTrackingStarts) {
    struct Case {
        std::string name;
        bool block;
        bool switchOn;
        bool blockRemovesTheMobileKey;
        std::vector<std::string> events;
    };
    // With a block, it runs before any tracking start and every start already sees the key stored;
    // with the switch off, tracking is stopped before the block; the sync always comes last.
    const std::vector<Case> cases = {
        {"block set, switch on", true, true, false, {"block", "start(key)", "start(key)", "sync"}},
        {"no block, switch on", false, true, false, {"start(key)", "sync"}},
        {"block set, switch off", true, false, false, {"stop", "block", "sync"}},
        {"the Info.plist loses its key while the block runs",
         true,
         true,
         true,
         {"block", "start(key)", "stop", "start(key)", "sync"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleKeys().unRegisterModule();
        // The registered key is removed too, so the key seen by the first start can only have been
        // stored by this enrolment.
        PersistentManager::shared().removeData(Costants::MOBILE_KEY_REGISTERED_ENCRIPTION);
        auto info = hostInfoWithMobileKey(kMobileKey, kBundleId, "2.0.1");
        setHostInfoPlist(info);
        BridgeInfoPlistUserDefault::setBool(Costants::TRACKING_ENABLED_UPDATE, c.switchOn);
        RecordingControl control;
        std::vector<std::string> heard;
        if (c.block) {
            Callbacks::deviceId = [&](const std::string& id) {
                heard.push_back(id);
                control.events.push_back("block");
                if (c.blockRemovesTheMobileKey) {
                    // The block rewrites the Info.plist without the mobile key, so what follows
                    // the block runs against a host that no longer has one.
                    auto without = info;
                    without.erase("QVMobileKey");
                    setHostInfoPlist(without);
                }
            };
        }
        std::make_shared<RegisteringProcedure>(control)->start();
        ASSERT_TRUE(
            runUntil([] { return registered() && !RegisteringProcedure::registeringModule; }));

        EXPECT_EQ(control.events, c.events);
        EXPECT_EQ(heard.size(), c.block ? 1u : 0u);
        if (c.block) {
            EXPECT_EQ(heard[0], ModuleKeys().getModuleId());
        }
        EXPECT_FALSE(static_cast<bool>(Callbacks::deviceId)) << "called once, then cleared";
        // The key the device was enrolled with is stored before the block, whatever follows.
        EXPECT_EQ(ModuleKeys().getAppMobileKeyRegistered(), std::optional<std::string>(kMobileKey));
        // The mobile-key token is kept unless the key left the Info.plist while the block ran.
        EXPECT_EQ(TokenMobileKey().readToken().has_value(), !c.blockRemovesTheMobileKey);
    }
}

TEST_F(RegistrationTest, ARefusedTokenEndsTheEnrolmentOnlyWhenItRefusesTheMobileKey) {
    const std::string mobileKeyError =
        "[Quorvel]: Error during the authentication, please check the mobile key provided. "
        "Stopping Quorvel...";
    struct Case {
        std::string name;
        Fault fault;
        bool refusesTheKey;
    };
    // Refusals that name no credential (a 400 without a client error, an HTML 400, a 403) count as
    // a backend failure; a 401, an invalid_client or an unauthorized_client refusal counts as the
    // mobile key being refused.
    const std::vector<Case> cases = {
        {"400 naming no credential",
         Fault::withStatus(
             400, R"({"error":"invalid_request","error_description":"grant_type is missing"})"),
         false},
        {"400 with an HTML page", Fault::html(400), false},
        {"403 naming no credential", Fault::withStatus(403, R"({"error":"access_denied"})"), false},
        {"401", Fault::withStatus(401, R"({"error":"unauthorized"})"), true},
        {"400 naming an invalid client id",
         Fault::withStatus(400,
                           R"({"error":"invalid_client","error_description":"Invalid client_id"})"),
         true},
        {"400 invalid_client with a description of its own",
         Fault::withStatus(
             400,
             R"({"error":"invalid_client","error_description":"Client authentication failed"})"),
         true},
        {"400 unauthorized_client", Fault::withStatus(400, R"({"error":"unauthorized_client"})"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleKeys().unRegisterModule();
        RegisteringProcedure::resetProcessState();
        // The token path's own new enrolments after a 401 are used up: only this run's outcome.
        PersistentManager::shared().storeInt(Costants::TIME_TRIED_REG_AGAIN_MODULE, 3);
        platform::Console::clearCaptured();
        emulator.clearRequests();
        emulator.injectFault("POST", BackendEmulator::kTokenPath, c.fault);
        RecordingControl control;
        std::make_shared<RegisteringProcedure>(control)->start();
        runUntil([] { return !RegisteringProcedure::registeringModule; });
        EXPECT_FALSE(registered());
        // The token fails before the client-app GET, so no GET is made in any case.
        EXPECT_EQ(received("GET", kClientApp), 0u);

        if (c.refusesTheKey) {
            // A refused key stops tracking and nothing else, logs the mobile-key error once, and
            // schedules no retry.
            EXPECT_EQ(control.events, std::vector<std::string>{"stop"});
            EXPECT_EQ(consoleLinesEqualTo(mobileKeyError), 1u);
            EXPECT_FALSE(RegisteringProcedure::nextRetry()) << "a refused key is not tried again";
            continue;
        }
        // Tracking goes on, and the enrolment is tried again as after a failure of the backend.
        EXPECT_TRUE(control.events.empty());
        EXPECT_EQ(consoleLinesEqualTo(mobileKeyError), 0u);
        // A retry is scheduled instead; its first wait of 15 seconds, as the retry-interval test
        // shows, falls well within the minute allowed below.
        ASSERT_TRUE(RegisteringProcedure::nextRetry());
        ASSERT_TRUE(runUntil([] { return registered(); }, std::chrono::minutes(1)));
        EXPECT_EQ(received("GET", kClientApp), 1u);
        EXPECT_EQ(received("POST", kModules), 1u);
        // The retried run then enrols and starts tracking with the key stored before the sync.
        EXPECT_EQ(control.events, (std::vector<std::string>{"start(key)", "sync"}));
        EXPECT_FALSE(RegisteringProcedure::nextRetry());
        EXPECT_EQ(consoleLinesEqualTo(mobileKeyError), 0u);
    }
    // Resets the process state left by the last case, so a pending retry does not carry into later
    // tests.
    RegisteringProcedure::resetProcessState();
}

/// The loopback client with two hooks, run on the main loop: the network goes away as the answer
/// to GET "client-app" arrives, and answers to POST "modules" wait until the test releases them.
class EnrolmentHooks : public platform::HttpTransport {
public:
    void send(platform::TransportRequest request,
              std::function<void(platform::TransportReply)> done) override {
        // Requests are told apart by the URL ending and, for modules, by POST, so a module PATCH
        // is never held.
        const bool clientApp = endsWith(request.url, "/client-app");
        const bool modules =
            request.method == platform::HttpMethod::Post && endsWith(request.url, "/modules");
        inner_.send(std::move(request),
                    [this, clientApp, modules, done](platform::TransportReply reply) {
                        // The network is cut once, after the client-app answer has arrived but
                        // before it is handed on, so the POST the run sends next finds it gone;
                        // clearing the flag keeps later client-app answers untouched.
                        if (clientApp && cutAtClientAppAnswer) {
                            cutAtClientAppAnswer = false;
                            platform::Reachability::setOverride(false);
                        }
                        if (modules && holdModulesAnswers) {
                            // The held closure keeps both the callback and the reply, and the
                            // early return means the framework has not yet heard the answer.
                            held.push_back([done, reply] { done(reply); });
                            return;
                        }
                        done(std::move(reply));
                    });
    }
    // Held answers count as in flight, so the session does not see them as finished while the test
    // holds them.
    std::size_t inFlightCount() const override { return inner_.inFlightCount() + held.size(); }

    // Both hooks start off and are switched on per case by the test.
    bool cutAtClientAppAnswer = false;
    bool holdModulesAnswers = false;
    std::vector<std::function<void()>> held;

private:
    static bool endsWith(const std::string& text, const std::string& end) {
        return text.size() >= end.size() &&
               text.compare(text.size() - end.size(), end.size(), end) == 0;
    }
    LoopbackOnlyTransport inner_;
};

TEST_F(RegistrationTest, ARunThatTakesOverSendsTheOnlyEnrolment) {
    enum class Next { networkBack, stillOffline, callOut };
    struct Case {
        std::string name;
        Next next;
    };
    const std::vector<Case> cases = {
        // The network is cut as the client-app answer arrives, so the module POST waits in the
        // connection; the next run comes 11 minutes later.
        {"the network is back when the next run starts", Next::networkBack},
        {"the network is back only after the next run", Next::stillOffline},
        // The first run's GET waited offline for 10.5 minutes; another call takes it out with
        // the network back, and its POST is at the backend when the next run starts.
        {"the first run's POST is out when the next run starts", Next::callOut},
    };
    auto& core = Core::sharedInstance();
    auto& connection = ModuleUnregisteredConn::sharedInstance();
    // Each start builds a fresh procedure on the real Core.
    auto start = [&core] { std::make_shared<RegisteringProcedure>(core)->start(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleKeys().unRegisterModule();
        RegisteringProcedure::resetProcessState();
        emulator.clearRequests();
        // A fresh transport for every case, with reachability forced on, so no case inherits the
        // previous one's held answers or cut network.
        auto hooks = std::make_shared<EnrolmentHooks>();
        platform::HttpSession::shared().setTransport(hooks);
        platform::Reachability::setOverride(true);
        const std::vector<std::string> before = backend.deviceIds();
        std::vector<std::string> heard;
        // The host's block captures this case's list by reference and is cleared at the end of the
        // iteration, before the list goes away.
        Callbacks::deviceId = [&heard](const std::string& id) { heard.push_back(id); };

        if (c.next == Next::callOut) {
            // Offline before the first run starts, so its client-app GET waits as the connection's
            // one queued call.
            platform::Reachability::setOverride(false);
            start();
            runUntil([&] { return connection.queueCalls().size() == 1; });
            // 630 seconds is the 10.5 minutes the queued GET has waited when the network comes
            // back.
            platform::Clock::advanceBy(std::chrono::seconds(630));
            platform::Reachability::setOverride(true);
            hooks->holdModulesAnswers = true;
            // An unrelated call with the network back drains the queue: the waiting GET goes out
            // and the run's POST follows, and its answer is held.
            connection.sendAnalysis({{"views", json::array()}}, nullptr);
            ASSERT_TRUE(runUntil([&] { return hooks->held.size() == 1; }));
            // A new run starts while the first run's POST is out; it must send no GET of its own.
            start();
            EXPECT_EQ(received("GET", kClientApp), 1u) << "no second run while the POST is out";
            hooks->holdModulesAnswers = false;
            // Releasing the held answers lets the first run finish its enrolment.
            for (auto& answer : hooks->held) {
                answer();
            }
        } else {
            hooks->cutAtClientAppAnswer = true;
            start();
            // The client-app answer arrived but the network was cut with it, so the run's POST
            // waits as the single queued call and has not reached the backend.
            ASSERT_TRUE(runUntil([&] { return connection.queueCalls().size() == 1; }));
            EXPECT_EQ(received("POST", kModules), 0u);
            platform::Clock::advanceBy(std::chrono::minutes(11));
            if (c.next == Next::stillOffline) {
                // Still offline: this run starts 11 minutes on and must not produce a second
                // enrolment once the network is back.
                start();
                runUntil([] { return false; }, std::chrono::seconds(5));
                platform::Clock::advanceBy(std::chrono::minutes(11));
            }
            platform::Reachability::setOverride(true);
            start();
        }
        ASSERT_TRUE(
            runUntil([] { return registered() && !RegisteringProcedure::registeringModule; }));
        // Another 30 seconds after registration, so a late second POST or device id would show in
        // the counts below.
        runUntil([] { return false; }, std::chrono::seconds(30));

        EXPECT_EQ(received("POST", kModules), 1u) << "one enrolment";
        std::vector<std::string> issued;
        for (const auto& id : backend.deviceIds()) {
            if (std::find(before.begin(), before.end(), id) == before.end()) {
                issued.push_back(id);
            }
        }
        ASSERT_EQ(issued.size(), 1u) << "one device id";
        EXPECT_EQ(ModuleKeys().getModuleId(), issued[0]);
        EXPECT_EQ(heard, issued);
        // Every queued call was sent or taken back; none is left in the connection.
        EXPECT_TRUE(connection.queueCalls().empty());
        // The replaced runs heard of their calls taken back: each ended its background task.
        const auto open = platform::Application::shared().openBackgroundTaskNames();
        EXPECT_EQ(std::count(open.begin(), open.end(), "RegisteringProcedure"), 0);
        Callbacks::deviceId = nullptr;
    }
}

}  // namespace
