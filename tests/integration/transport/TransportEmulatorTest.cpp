// The backend pipeline over the real HTTP client against the backend emulator on 127.0.0.1 with
// TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "backend-emulator/BackendEmulator.h"
#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "base/VersionAndBuildUtility.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"
#include "support/TransportSupport.h"
#include "transport/PModuleConnection.h"

using namespace quorvel;
using namespace quorvel::emulator;
using nlohmann::json;

namespace {

const std::string kMobileKey = "mk-Emu7Hq2Ws";
const std::string kClientId = "client-emu-31";
const std::string kClientSecret = "s3cr\xc3\xa9t-Pl9Ko";
const std::string kDeviceId = "device-emu-8";

// Forwards the token to PModuleConnection, so each test can build a connection over either token
// kind.
class Connection : public PModuleConnection {
public:
    explicit Connection(std::shared_ptr<PToken> token) : PModuleConnection(std::move(token)) {}
};

class TransportEmulatorTest : public test::PlatformTest {
protected:
    // Order matters: the emulator is given its key, client and route before start(), and the
    // backend hosts are set only after it, since they come from baseUrl().
    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist(test::hostInfoWithMobileKey(kMobileKey, "com.example.emuhost", "2.0.1"));
        emulator.addMobileKey(kMobileKey);
        emulator.addClient(kClientId, kClientSecret);
        // One route answers GETs on modules/... and client-app by echoing the path it received, so
        // a test can check which URL reached the backend; Auth::AnyToken accepts a client token as
        // well as a mobile-key one.
        emulator.addRoute("GET", "/v2/(modules/.*|client-app)", Auth::AnyToken,
                          [](const ReceivedRequest& r) {
                              return Reply::json(200, {{"path", r.path}});
                          });
        std::string error;
        ASSERT_TRUE(emulator.start(0, &error)) << error;
        test::setBackendHosts(emulator.baseUrl(), emulator.baseUrl(), emulator.baseUrl());
        // The client is pointed at the emulator's CA file; UnverifiableCertificateIsRefused undoes
        // this by unsetting SSL_CERT_FILE.
        test::useLocalServer(emulator.caFile());
        test::holdFrameworkOwnCalls();
    }
    void TearDown() override {
        // The emulator is stopped before the base teardown, so no request is still being served
        // when the platform goes down.
        emulator.stop();
        PlatformTest::TearDown();
    }

    static void registerDevice() { test::storeRegistration(kClientId, kClientSecret, kDeviceId); }

    /// GET <operations API>/v2/<path> on `connection`, waiting for its answer.
    std::shared_ptr<test::ReplyRecord> get(PModuleConnection& connection, const std::string& path) {
        // The reply is recorded in a shared record; the loop runs until its callback has fired
        // once or five minutes pass, then until idle, so work the reply started is done before the
        // caller checks calls, status and reply.
        auto outcome = std::make_shared<test::ReplyRecord>();
        connection.request(platform::HttpMethod::Get, CostantsApi::API_BASE_URL() + path,
                           std::nullopt, test::recordReply(outcome));
        platform::MainLoop::main().runUntil([&] { return outcome->calls > 0; },
                                            std::chrono::minutes(5));
        platform::MainLoop::main().runUntilIdle();
        return outcome;
    }

    /// Neither an issued access token nor a credential appears in any console or log file line.
    void expectNoCredentialInLogs() {
        // The secrets are the mobile key, the client secret, every access token the emulator
        // issued and the credential part of every Basic header sent to the token path.
        std::vector<std::string> secrets = {kMobileKey, kClientSecret};
        for (const auto& token : emulator.issuedTokens()) {
            secrets.push_back(token.accessToken);
        }
        for (const auto& r : emulator.requestsTo("POST", BackendEmulator::kTokenPath)) {
            // substr(6) drops the six characters of "Basic ", leaving only the encoded credential
            // to look for.
            secrets.push_back(r.header("Authorization").value_or("Basic ?").substr(6));
        }
        auto lines = test::everyLogLine(documents());
        // More than twenty lines are required so that an empty or uncaptured log cannot make the
        // search below pass by finding nothing.
        ASSERT_GT(lines.size(), 20u);
        EXPECT_THAT(test::linesWithAny(lines, secrets), ::testing::IsEmpty());
    }

    BackendEmulator emulator;
};

TEST_F(TransportEmulatorTest, RegisteredDeviceFetchesAClientTokenAndSendsTheStandardHeaders) {
    registerDevice();
    Connection connection(std::make_shared<TokenClient>());
    // With no token stored yet, the GET first makes the connection request a client token, then
    // sends the call with it.
    auto outcome = get(connection, "modules/" + kDeviceId);
    ASSERT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->status, 200);
    EXPECT_EQ(outcome->reply, (json{{"path", "/v2/modules/" + kDeviceId}}));

    auto tokens = emulator.requestsTo("POST", BackendEmulator::kTokenPath);
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].header("Authorization"),
              "Basic Y2xpZW50LWVtdS0zMTpzM2Nyw6l0LVBsOUtv");  // RFC 7617 over UTF-8
    EXPECT_EQ(tokens[0].param("grant_type"), "client_credentials");
    auto calls = emulator.requestsTo("GET", "/v2/modules/.*");
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.principal, kClientId);
    EXPECT_EQ(call.tokenKind, TokenKind::Client);
    EXPECT_EQ(call.header("Authorization"), "Bearer " + emulator.issuedTokens().at(0).accessToken);
    EXPECT_EQ(call.header("X-Quorvel-Sdk-Version"), VersionAndBuildUtility::getFrameworkVersion());
    EXPECT_EQ(call.header("X-Quorvel-Platform")->rfind("ios-", 0), 0u);
    EXPECT_EQ(call.header("X-Quorvel-Package-Name"), "com.example.emuhost");
    EXPECT_EQ(call.header("X-Quorvel-App-Version"), "2.0.1");
    EXPECT_EQ(call.header("X-Quorvel-Client-App-ID"), kClientId);
    EXPECT_TRUE(call.header("User-Agent"));

    // A second call uses the stored token.
    EXPECT_EQ(get(connection, "modules/again")->status, 200);
    // Still one token request after the second call: the token stored by the first call was
    // reused.
    EXPECT_EQ(emulator.requestsTo("POST", BackendEmulator::kTokenPath).size(), 1u);
    expectNoCredentialInLogs();
}

TEST_F(TransportEmulatorTest, BeforeEnrolmentTheMobileKeyIsTheCredential) {
    Connection connection(std::make_shared<TokenMobileKey>());
    auto outcome = get(connection, "client-app");
    EXPECT_EQ(outcome->status, 200);
    auto tokens = emulator.requestsTo("POST", BackendEmulator::kTokenPath);
    ASSERT_EQ(tokens.size(), 1u);
    // Before enrolment the mobile key goes after "Basic " as it stands, not encoded with a secret.
    EXPECT_EQ(tokens[0].header("Authorization"), "Basic " + kMobileKey);
    auto calls = emulator.requestsTo("GET", "/v2/client-app");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tokenKind, TokenKind::MobileKey);
    // With no client registered, the client-app header carries the text "nil".
    EXPECT_EQ(calls[0].header("X-Quorvel-Client-App-ID"), "nil");
    expectNoCredentialInLogs();
}

TEST_F(TransportEmulatorTest, UnauthorizedDropsBothTokensAndRestartsRegistration) {
    registerDevice();
    Connection connection(std::make_shared<TokenClient>());
    Connection beforeEnrolment(std::make_shared<TokenMobileKey>());
    ASSERT_EQ(get(connection, "modules/" + kDeviceId)->status, 200);
    ASSERT_EQ(get(beforeEnrolment, "client-app")->status, 200);
    ASSERT_TRUE(TokenClient().readToken());
    ASSERT_TRUE(TokenMobileKey().readToken());

    // After revocation the emulator refuses both tokens fetched above.
    emulator.revokeTokens();
    auto refused = get(connection, "modules/" + kDeviceId);
    ASSERT_EQ(refused->calls, 1);
    EXPECT_EQ(refused->status, 401);
    // A 401 removes the stored client token and the mobile-key token too, and starts registration
    // exactly once.
    EXPECT_FALSE(TokenClient().readToken());
    EXPECT_FALSE(TokenMobileKey().readToken());
    EXPECT_EQ(test::consoleLinesEndingWith("regProcedure - start"), 1u) << "one run";

    // The next call fetches a new token.
    EXPECT_EQ(get(connection, "modules/" + kDeviceId)->status, 200);
    // Three token requests in all: the client token, the mobile-key token, and the new client
    // token fetched after the 401.
    EXPECT_EQ(emulator.requestsTo("POST", BackendEmulator::kTokenPath).size(), 3u);
    expectNoCredentialInLogs();
}

TEST_F(TransportEmulatorTest, UnverifiableCertificateIsRefused) {
    ::unsetenv("SSL_CERT_FILE");  // the system's authorities only
    BackendConnectionManager backend;
    auto outcome = std::make_shared<test::ReplyRecord>();
    backend.requestApi(platform::HttpMethod::Get, CostantsApi::API_BASE_URL() + "client-app",
                       std::nullopt, 4, test::recordReply(outcome),
                       platform::ParameterEncoding::Json, {});
    // The handshake fails against system authorities only, so the callback gets status 4000 and a
    // null body rather than an HTTP status.
    platform::MainLoop::main().runUntil([&] { return outcome->calls > 0; },
                                        std::chrono::minutes(5));
    platform::MainLoop::main().runUntilIdle();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->status, 4000);
    EXPECT_EQ(outcome->reply, json(nullptr));

    // Through the pipeline the token request fails the same way and the call hears it.
    registerDevice();
    Connection connection(std::make_shared<TokenClient>());
    int answered = 0;
    std::int64_t status = 0;
    connection.request(platform::HttpMethod::Get, CostantsApi::API_BASE_URL() + "modules/x",
                       std::nullopt, [&](std::optional<json>, std::int64_t code) {
                           ++answered;
                           status = code;
                       });
    // The wait ends when the token request is no longer in flight, since the call's answer comes
    // from that failure.
    platform::MainLoop::main().runUntil([&] { return !connection.requestingToken(); },
                                        std::chrono::minutes(5));
    platform::MainLoop::main().runUntilIdle();
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(status, 4000);
    // The queued call was answered and removed, and the emulator counted no request because none
    // got past TLS.
    EXPECT_TRUE(connection.queueCalls().empty());
    EXPECT_EQ(emulator.requestCount(), 0u);
}

}  // namespace
