#pragma once
// The backend as a test sees it: one host with one set of credentials, reply recorders, the
// positions stored for the host endpoint, and two fixtures on a common base. `FakeBackendTest`
// answers from the fake HTTP transport on three test hosts; `EmulatedBackendTest` runs the backend
// emulator with the backend's whole contract over the real HTTP client and TLS on 127.0.0.1. Both
// set the host's Info.plist with the mobile key and the development log switch (every channel
// reaches the console and its file), report the network up and keep the framework's own backend
// calls out of the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend-emulator/BackendContract.h"
#include "backend-emulator/BackendEmulator.h"
#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/FakeHttpTransport.h"
#include "support/TestSupport.h"
#include "support/TransportSupport.h"
#include "transport/BackendConnectionManager.h"

namespace quorvel::test {

// The host and the device the backend knows.
inline const std::string kMobileKey = "mk-Zq8Rw2xKp4";
inline const std::string kBundleId = "com.example.host";
inline const std::string kAppVersion = "2.0.1";
inline const std::string kAppBuild = "201";
inline const std::string kClientId = "client-4f1c";
inline const std::string kClientSecret = "secret-Ht7Yu9Lq3";
inline const std::string kDeviceId = "device-2291";
inline const std::string kAccessToken = "at-Vb6Nc1Xm0Pq";
inline const std::string kCrashAppId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// Where the fake transport's backend lives.
inline const std::string kOperationsApi = "https://api.test";
inline const std::string kAuthServer = "https://auth.test";
inline const std::string kPublicApi = "https://public.test";
inline const std::string kModules = kOperationsApi + "/v2/modules";

/// A token endpoint's reply.
inline nlohmann::json tokenReply(nlohmann::json expiresIn = 3600,
                                 const std::string& accessToken = kAccessToken) {
    return {{"access_token", accessToken}, {"token_type", "Bearer"}, {"expires_in", expiresIn}};
}

/// The positions waiting for the host endpoint, as stored.
inline std::vector<std::string> storedForwardQueue() {
    return PersistentManager::shared()
        .readListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED)
        .value_or(std::vector<std::string>{});
}

/// Stores `texts` as the positions waiting for the host endpoint, as a launch finds them: the
/// forwarder reads them when it first looks at its queue.
inline void storeForwardQueue(const std::vector<std::string>& texts) {
    PersistentManager::shared().storeListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED, texts);
}

/// What both backends have in common: the host, the stored enrolment, reply recorders and the
/// main loop's turns.
class BackendTest : public PlatformTest {
protected:
    /// The host's Info.plist: the mobile key, the bundle's identity and build.
    void setHost() {
        auto info = hostInfoWithMobileKey(kMobileKey, kBundleId, kAppVersion);
        info["CFBundleVersion"] = kAppBuild;
        setHostInfoPlist(info);
    }

    /// Stores the client credentials and device id that enrolment leaves behind.
    static void registerDevice() { storeRegistration(kClientId, kClientSecret, kDeviceId); }

    /// A callback that records into a fresh record, put in `record`; `order` tells when it was
    /// answered among this test's recorders (1 = first).
    ReplyCallback recorder(std::shared_ptr<ReplyRecord>& record) {
        record = std::make_shared<ReplyRecord>();
        return [this, record](std::optional<nlohmann::json> reply, std::int64_t status) {
            ++record->calls;
            record->reply = std::move(reply);
            record->status = status;
            record->order = ++answered_;
        };
    }

    /// Runs everything that is ready now (replies without a delay included).
    static void settle() { platform::MainLoop::main().runUntilIdle(); }

    /// Turns the main loop until `record` has its answer (or `limit` of virtual time passes), then
    /// until nothing is left to do.
    static void await(const std::shared_ptr<ReplyRecord>& record,
                      platform::Duration limit = std::chrono::hours(1)) {
        EXPECT_TRUE(platform::MainLoop::main().runUntil([&] { return record->calls > 0; }, limit));
        platform::MainLoop::main().runUntilIdle();
    }

    /// A position record as the tracker makes them, at `wireTime` (wire form).
    static PositionModel positionAt(const std::string& wireTime, double lat) {
        return PositionModel::fromJson({{"timestamp", wireTime},
                                        {"confirmedAt", wireTime},
                                        {"lat", lat},
                                        {"lng", 9.19},
                                        {"accuracy", 12.5},
                                        {"motionActivity", "walking"},
                                        {"isLast", false}});
    }

    /// The console and log-file lines written so far that hold one of `secrets`.
    std::vector<std::string> logLinesWithAny(const std::vector<std::string>& secrets) const {
        return linesWithAny(everyLogLine(documents()), secrets);
    }

private:
    int answered_ = 0;
};

/// The backend on three test hosts, answered by the fake HTTP transport.
class FakeBackendTest : public BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        setHost();
        setBackendHosts(kOperationsApi, kAuthServer, kPublicApi);
        fake = std::make_shared<platform::FakeHttpTransport>();
        platform::HttpSession::shared().setTransport(fake);
        platform::Reachability::setOverride(true);
        holdFrameworkOwnCalls();
    }

    /// The token endpoint answers every token request with `reply`.
    void answerTokenRequests(platform::FakeReply reply) {
        fake->on(platform::HttpMethod::Post, kAuthServer + "/oauth2/token", std::move(reply));
    }
    /// The token endpoint grants a token that lasts an hour.
    void answerTokenRequests() {
        answerTokenRequests(platform::FakeReply::json(200, tokenReply()));
    }

    std::shared_ptr<platform::FakeHttpTransport> fake;
};

/// The backend emulator: the operations API, the authorisation server, the public API and the
/// crash service all point at it.
class EmulatedBackendTest : public BackendTest {
protected:
    /// When the emulator starts: before the test body, or in it, where the body calls
    /// `startBackend()` after the child processes it runs first.
    enum class Start { beforeTheTest, inTheTest };

    explicit EmulatedBackendTest(Start start = Start::beforeTheTest) : start_(start) {}

    void SetUp() override {
        BackendTest::SetUp();
        beforeBackend();
        if (HasFatalFailure()) {
            return;
        }
        prepareHost();
        if (start_ == Start::beforeTheTest) {
            startBackend();
        }
    }

    /// Runs on the fresh platform before the emulator starts: the place for child processes,
    /// which cannot be forked once the server's threads run.
    virtual void beforeBackend() {}

    /// The host's Info.plist, and the backend's client application, device and crash
    /// application.
    void prepareHost() {
        setHost();
        backend.addClientApp(kMobileKey, "app-end-1", kBundleId);
        backend.addDevice({kDeviceId, kClientId, kClientSecret});
        backend.setCrashAppId(kCrashAppId);
        holdFrameworkOwnCalls();
    }

    /// Starts the emulator and points every backend service and the HTTP client at it. Its server
    /// threads make the process unfit for fork(): child processes are made before this.
    void startBackend() {
        std::string error;
        ASSERT_TRUE(emulator.start(0, &error)) << error;
        BackendSettings settings;
        settings.operationsApiBase = emulator.baseUrl();
        settings.authorizationServerBase = emulator.baseUrl();
        settings.publicApiBase = emulator.baseUrl();
        settings.crashServiceBase = emulator.baseUrl();
        settings.crashAppId = kCrashAppId;
        CostantsApi::setBackendSettings(settings);
        useLocalServer(emulator.caFile());
    }
    void TearDown() override {
        emulator.stop();
        BackendTest::TearDown();
    }

    emulator::BackendEmulator emulator;
    emulator::BackendContract backend{emulator};

private:
    Start start_;
};

}  // namespace quorvel::test
