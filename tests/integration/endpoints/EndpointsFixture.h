#pragma once
// The endpoints against the backend emulator with the backend's whole contract, over the real HTTP
// client and TLS on 127.0.0.1: the operations API, the authorisation server, the public API and the
// crash service all point at the emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend-emulator/BackendContract.h"
#include "backend-emulator/BackendEmulator.h"
#include "base/CostantsApi.h"
#include "platform/mainloop/MainLoop.h"
#include "positions/PositionModel.h"
#include "support/TestSupport.h"
#include "support/TransportSupport.h"
#include "transport/BackendConnectionManager.h"

namespace quorvel::test {

inline const std::string kMobileKey = "mk-End5Rt8Yp";
inline const std::string kBundleId = "com.example.endpoints";
inline const std::string kClientId = "client-end-12";
inline const std::string kClientSecret = "s3cr3t-Kw4Dz7";
inline const std::string kDeviceId = "device-end-40";
inline const std::string kCrashAppId = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

class EndpointsTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        prepareHost();
        startBackend();
    }

    /// The host's Info.plist with the mobile key, and the backend's client application, device
    /// and crash application.
    void prepareHost() {
        auto info = hostInfoWithMobileKey(kMobileKey, kBundleId, "2.0.1");
        info["CFBundleVersion"] = std::string("201");
        setHostInfoPlist(info);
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
        PlatformTest::TearDown();
    }

    static void registerDevice() { storeRegistration(kClientId, kClientSecret, kDeviceId); }

    /// A callback that records into `outcome`.
    static ReplyCallback recorder(const std::shared_ptr<ReplyRecord>& outcome) {
        return recordReply(outcome);
    }

    /// Turns the main loop until `outcome` has its answer (or an hour of virtual time passes).
    static void await(const std::shared_ptr<ReplyRecord>& outcome) {
        EXPECT_TRUE(platform::MainLoop::main().runUntil([&] { return outcome->calls > 0; },
                                                        std::chrono::hours(1)));
        platform::MainLoop::main().runUntilIdle();
    }

    /// A position record as the tracker makes them, at `timestamp` (wire form).
    static PositionModel position(const std::string& timestamp, double lat) {
        return PositionModel::fromJson({{"timestamp", timestamp},
                                        {"confirmedAt", timestamp},
                                        {"lat", lat},
                                        {"lng", 9.19},
                                        {"accuracy", 12.5},
                                        {"motionActivity", "walking"},
                                        {"isLast", false}});
    }

    emulator::BackendEmulator emulator;
    emulator::BackendContract backend{emulator};
};

}  // namespace quorvel::test
