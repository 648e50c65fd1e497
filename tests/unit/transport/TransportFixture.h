#pragma once
// A fresh platform for the transport: the host's Info.plist with a mobile key and the development
// log switch (so every channel reaches the console and its file), the backend on three test hosts,
// the fake HTTP transport, and the network up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/FakeHttpTransport.h"
#include "support/TestSupport.h"
#include "support/TransportSupport.h"
#include "transport/BackendConnectionManager.h"

namespace quorvel::test {

inline const std::string kMobileKey = "mk-Zq8Rw2xKp4";
inline const std::string kClientId = "client-4f1c";
inline const std::string kClientSecret = "secret-Ht7Yu9Lq3";
inline const std::string kDeviceId = "device-2291";
inline const std::string kAccessToken = "at-Vb6Nc1Xm0Pq";
inline const std::string kOperationsApi = "https://api.test";
inline const std::string kAuthServer = "https://auth.test";
inline const std::string kPublicApi = "https://public.test";
inline const std::string kModules = kOperationsApi + "/v2/modules";

/// A token endpoint's reply.
inline nlohmann::json tokenReply(nlohmann::json expiresIn = 3600,
                                 const std::string& accessToken = kAccessToken) {
    return {{"access_token", accessToken}, {"token_type", "Bearer"}, {"expires_in", expiresIn}};
}

/// What one callback of the reply convention received.
struct Answer {
    int calls = 0;
    std::optional<nlohmann::json> reply;
    std::int64_t status = 0;
    int order = 0;  // when it was answered among the fixture's callbacks (1 = first)
};

class TransportTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist(hostInfoWithMobileKey(kMobileKey, "com.example.host", "4.5.6"));
        setBackendHosts(kOperationsApi, kAuthServer, kPublicApi);
        fake = std::make_shared<platform::FakeHttpTransport>();
        platform::HttpSession::shared().setTransport(fake);
        platform::Reachability::setOverride(true);
        holdFrameworkOwnCalls();
    }

    /// Stores the client credentials and device id that enrolment leaves behind.
    static void registerDevice() { storeRegistration(kClientId, kClientSecret, kDeviceId); }

    /// A callback that records into a fresh Answer.
    ReplyCallback recorder(std::shared_ptr<Answer>& answer) {
        answer = std::make_shared<Answer>();
        return [this, answer](std::optional<nlohmann::json> reply, std::int64_t status) {
            ++answer->calls;
            answer->reply = std::move(reply);
            answer->status = status;
            answer->order = ++answered_;
        };
    }

    /// Runs everything that is ready now (replies without a delay included).
    static void settle() { platform::MainLoop::main().runUntilIdle(); }

    static std::size_t logged(const std::string& text) { return consoleLinesContaining(text); }

    /// The console and log-file lines written so far that hold one of `secrets`.
    std::vector<std::string> logLinesWithAny(const std::vector<std::string>& secrets) const {
        return linesWithAny(everyLogLine(documents()), secrets);
    }

    std::shared_ptr<platform::FakeHttpTransport> fake;

private:
    int answered_ = 0;
};

}  // namespace quorvel::test
