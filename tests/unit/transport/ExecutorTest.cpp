// The request executor: the reply convention, the recovery from refused credentials, what its
// log lines show, and the crash upload.
#include <cmath>
#include <functional>
#include <limits>

#include "platform/files/Files.h"
#include "support/BackendFixture.h"
#include "transport/PToken.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

using TransportTest = FakeBackendTest;

// One row of the reply-convention table: what the fake backend answers, the call id handed to
// requestApi (or none), and the reply and status the callback must then receive. params defaults
// to a small object, so every row sends a body unless it overrides it, as the NaN row does.
struct ReplyCase {
    std::string name;
    std::string url;
    std::function<FakeReply()> reply;
    std::optional<std::int64_t> idCall;
    json expectedReply;
    std::int64_t expectedStatus;
    std::optional<json> params = json{{"k", "v"}};
};

// Lets gtest print a failing row by its name.
std::ostream& operator<<(std::ostream& out, const ReplyCase& c) {
    return out << c.name;
}

// The object the rows expect when an error or redirect carries no usable JSON body; rows with a
// call id expect it through withId.
const json kFailure = {{"error", "FAILURE"}};

// Takes the object by value, so kFailure itself is never changed; for example withId(kFailure, 4)
// gives {"error":"FAILURE","QVIdLastGet":4}.
json withId(json object, std::int64_t id) {
    object["QVIdLastGet"] = id;
    return object;
}

class ReplyConventionTest : public FakeBackendTest,
                            public ::testing::WithParamInterface<ReplyCase> {};

// Every POST is routed to the row's reply. The callback must not have run inside requestApi, and
// it must run exactly once after the loop. Running the main loop for five minutes lets the row
// whose reply is due after three minutes reach the executor's time-out before settle() drains what
// is left.
TEST_P(ReplyConventionTest, CallbackGetsTheConventionsReplyExactlyOnce) {
    const ReplyCase& c = GetParam();
    // The route captures the row by reference; GetParam's object lives for the whole test, so the
    // reference stays valid when the route runs later.
    fake->on(HttpMethod::Post, "*", [&](const auto&) { return c.reply(); });
    BackendConnectionManager backend;
    std::shared_ptr<ReplyRecord> answer;
    backend.requestApi(HttpMethod::Post, c.url, c.params, c.idCall, recorder(answer),
                       platform::ParameterEncoding::Json, {});
    // A callback made synchronously from requestApi would already be counted here; the convention
    // answers on a later turn.
    EXPECT_EQ(answer->calls, 0) << "answered inside the call";

    platform::MainLoop::main().runFor(std::chrono::minutes(5));
    settle();
    ASSERT_EQ(answer->calls, 1);
    ASSERT_TRUE(answer->reply);
    EXPECT_EQ(*answer->reply, c.expectedReply);
    EXPECT_EQ(answer->status, c.expectedStatus);
}

// Objects get "QVIdLastGet" set to the call id, which replaces a backend value of another type
// ("x" becomes 9). Arrays and parsed text fragments get no id. 204 and 205 give null whatever
// their body, as do empty, plain-text or cut successes. An error or redirect without JSON gives
// kFailure, with the id when one was given. Failures of transport, time or encoding give null and
// 4000.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ReplyConventionTest,
    ::testing::Values(
        ReplyCase{"ObjectCarriesTheCallId",
                  kModules,
                  [] {
                      return FakeReply::json(200, {{"id", "p1"}});
                  },
                  77,
                  {{"id", "p1"}, {"QVIdLastGet", 77}},
                  200},
        ReplyCase{"CallIdReplacesTheBackendsOwn",
                  kModules,
                  [] {
                      return FakeReply::json(201, {{"QVIdLastGet", "x"}, {"a", 1}});
                  },
                  9,
                  {{"QVIdLastGet", 9}, {"a", 1}},
                  201},
        ReplyCase{"ArrayGetsNoCallId", kModules,
                  [] {
                      return FakeReply::json(200, json::array({1, 2}));
                  },
                  9, json::array({1, 2}), 200},
        ReplyCase{"TextFragmentIsParsed", kModules, [] { return FakeReply::text(200, "\"done\""); },
                  9, "done", 200},
        ReplyCase{"EmptySuccessIsNull", kModules, [] { return FakeReply::empty(200); }, 3, nullptr,
                  200},
        ReplyCase{"TextSuccessIsNull", kModules, [] { return FakeReply::text(200, "OK"); },
                  std::nullopt, nullptr, 200},
        ReplyCase{"NoContentIsNullWhateverItsBody", kModules,
                  [] { return FakeReply::text(204, "{\"a\":1}", "application/json"); }, 3, nullptr,
                  204},
        ReplyCase{"ResetContentIsNull", kModules, [] { return FakeReply::empty(205); }, 3, nullptr,
                  205},
        ReplyCase{"CutJsonSuccessIsNull", kModules,
                  [] { return FakeReply::text(200, "{\"a\":", "application/json"); }, 3, nullptr,
                  200},
        ReplyCase{"RedirectWithoutBodyIsTheFailureObject", kModules,
                  [] { return FakeReply::empty(302); }, 4, withId(kFailure, 4), 302},
        ReplyCase{"ClientErrorJsonIsDeliveredWhole",
                  kModules,
                  [] {
                      // A client error's JSON passes through unchanged; with no call id, no
                      // "QVIdLastGet" key is added.
                      return FakeReply::json(404, {{"message", "no such module"}});
                  },
                  std::nullopt,
                  {{"message", "no such module"}},
                  404},
        ReplyCase{"ServerErrorJsonIsDeliveredWhole",
                  kModules,
                  [] {
                      // With call id 12, the id is added to an error object as well, not only to
                      // successes.
                      return FakeReply::json(500, {{"error", "boom"}});
                  },
                  12,
                  {{"error", "boom"}, {"QVIdLastGet", 12}},
                  500},
        ReplyCase{"ServerErrorHtmlIsTheFailureObject", kModules,
                  [] { return FakeReply::text(500, "<html>down</html>", "text/html"); }, 12,
                  withId(kFailure, 12), 500},
        ReplyCase{"EmptyErrorWithoutCallId", kModules, [] { return FakeReply::empty(503); },
                  std::nullopt, kFailure, 503},
        ReplyCase{"NoReplyIsNullAnd4000", kModules, [] { return FakeReply::noReply(); }, 5, nullptr,
                  4000},
        ReplyCase{"TimeOutIsNullAnd4000", kModules,
                  [] {
                      // The reply is due only after three minutes; the row expects the request to
                      // time out before then, giving null and 4000 although the eventual body is
                      // valid.
                      return FakeReply::json(200, {{"a", 1}}).after(std::chrono::minutes(3));
                  },
                  6, nullptr, 4000},
        ReplyCase{"UnparsableUrlIsNullAnd4000", "modules without a scheme",
                  [] {
                      return FakeReply::json(200, {{"a", 1}});
                  },
                  7, nullptr, 4000},
        ReplyCase{"UnencodableParametersAreNullAnd4000", kModules,
                  [] {
                      // JSON has no encoding for NaN, so the parameters cannot be encoded and the
                      // row expects null and 4000 despite the route's 200.
                      return FakeReply::json(200, {{"a", 1}});
                  },
                  8, nullptr, 4000, json{{"speed", std::numeric_limits<double>::quiet_NaN()}}}),
    [](const auto& info) { return info.param.name; });

// A recovery row: the URL, what the fake answers to a GET on it, and whether that answer must
// count as refused credentials, meaning both tokens are deleted before the callback runs and one
// registration is started.
struct RecoveryCase {
    std::string name;
    std::string url;
    FakeReply reply;
    bool recovers;
};

std::ostream& operator<<(std::ostream& out, const RecoveryCase& c) {
    return out << c.name;
}

// Builds a 400 body with the given description and, unless withError is false,
// "error":"invalid_client". The rows show that recovery needs both the error and the exactly-cased
// description.
FakeReply invalidClient(const std::string& description, bool withError = true) {
    json body = {{"error_description", description}};
    if (withError) {
        body["error"] = "invalid_client";
    }
    return FakeReply::json(400, body);
}

class RecoveryTest : public FakeBackendTest, public ::testing::WithParamInterface<RecoveryCase> {};

// Both tokens are stored first. The callback records whether both were already gone when it ran,
// so a recovering row proves the deletion happened before the caller was answered.
TEST_P(RecoveryTest, RefusedCredentialsDropBothTokensAndRestartRegistrationFirst) {
    const RecoveryCase& c = GetParam();
    registerDevice();
    TokenClient().storeToken(tokenReply());
    TokenMobileKey().storeToken(tokenReply());
    fake->on(HttpMethod::Get, c.url, c.reply);

    BackendConnectionManager backend;
    int calls = 0;
    bool tokensGoneBeforeCallback = false;
    std::int64_t status = 0;
    backend.requestApi(HttpMethod::Get, c.url, std::nullopt, std::nullopt,
                       [&](std::optional<json>, std::int64_t s) {
                           ++calls;
                           status = s;
                           tokensGoneBeforeCallback =
                               !TokenClient().readToken() && !TokenMobileKey().readToken();
                       },
                       platform::ParameterEncoding::Json, {});
    settle();

    ASSERT_EQ(calls, 1);
    // The callback receives the fake's own status; every row sets one, so the dereference always
    // holds.
    EXPECT_EQ(status, *c.reply.status);
    EXPECT_EQ(tokensGoneBeforeCallback, c.recovers);
    // Exactly one registration start per recovery, and none for the other rows.
    EXPECT_EQ(consoleLinesEndingWith("regProcedure - start"), c.recovers ? 1u : 0u);
    // The credentials themselves are left to the registration.
    EXPECT_TRUE(PersistentManager::shared().readString(Costants::DEVICE_ID));
}

// 401 from the modules API, the token endpoint or the public API recovers, as does a 400
// invalid_client with an exact "Invalid client_secret" or "Invalid client_id" description. A
// differently cased description, a description without the error, an HTML 400 and a 500 do not.
// The last three rows show that answers from other hosts never recover.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"OperationsApi401", kModules + "/d1", FakeReply::json(401, {{"e", 1}}), true},
        RecoveryCase{"TokenEndpoint401", kAuthServer + "/oauth2/token", FakeReply::empty(401),
                     true},
        RecoveryCase{"PublicApi401", kPublicApi + "/v1/devices/d1/positions?limit=100",
                     FakeReply::empty(401), true},
        RecoveryCase{"InvalidClientSecret", kAuthServer + "/oauth2/token",
                     invalidClient("Invalid client_secret"), true},
        RecoveryCase{"InvalidClientId", kModules, invalidClient("Invalid client_id"), true},
        RecoveryCase{"DescriptionInAnotherCase", kModules, invalidClient("invalid client_secret"),
                     false},
        RecoveryCase{"DescriptionWithoutError", kModules,
                     invalidClient("Invalid client_secret", false), false},
        RecoveryCase{"Html400", kModules, FakeReply::text(400, "<html/>", "text/html"), false},
        RecoveryCase{"Plain500", kModules, FakeReply::json(500, {{"error", "x"}}), false},
        // Another server's answers say nothing about the device's credentials.
        RecoveryCase{"HostEndpoint401", "https://hooks.example.org/in", FakeReply::empty(401),
                     false},
        RecoveryCase{"LookalikeHost401", "https://api.test.example.org/v2/modules",
                     FakeReply::empty(401), false},
        RecoveryCase{"HostEndpointInvalidClient", "https://hooks.example.org/in",
                     invalidClient("Invalid client_id"), false}),
    [](const auto& info) { return info.param.name; });

// The positions upload logs no "parameters: " line at all. Another POST with the same body logs it
// twice, and both callbacks still run once each.
TEST_F(TransportTest, PositionUploadsLogNoParameters) {
    fake->on(HttpMethod::Post, "*", FakeReply::json(201, {{"items", json::array()}}));
    BackendConnectionManager backend;
    std::shared_ptr<ReplyRecord> upload, other;
    backend.requestApi(HttpMethod::Post, kModules + "/d1/positions", json{{"items", {1}}},
                       std::nullopt, recorder(upload), platform::ParameterEncoding::Json, {});
    settle();
    EXPECT_EQ(consoleLinesContaining("parameters: "), 0u);

    backend.requestApi(HttpMethod::Post, kModules + "/d1/motion-activities", json{{"items", {1}}},
                       std::nullopt, recorder(other), platform::ParameterEncoding::Json, {});
    settle();
    EXPECT_EQ(consoleLinesContaining("parameters: {\"items\":[1]}"), 2u);  // when sent and on reply
    EXPECT_EQ(upload->calls + other->calls, 2);
}

// One token request carries the mobile key in a Basic header; one host request carries hostKey in
// the userinfo, in the query and in a custom header. The expected lines show header names without
// values, query values as <redacted>, and the userinfo left out of the logged address.
TEST_F(TransportTest, LogLinesShowNoCredentialValue) {
    const std::string hostKey = "hk-Aa11Bb22";
    fake->on(HttpMethod::Post, "*",
             FakeReply::json(200, {{"access_token", kAccessToken},
                                   {"token_type", "Bearer"},
                                   {"client", {{"id", kClientId}, {"secret", kClientSecret}}}}));
    BackendConnectionManager backend;
    std::shared_ptr<ReplyRecord> answer;
    backend.requestApi(HttpMethod::Post, kAuthServer + "/oauth2/token",
                       json{{"grant_type", "client_credentials"}}, std::nullopt, recorder(answer),
                       platform::ParameterEncoding::UrlForm,
                       {{"Authorization", "Basic " + kMobileKey}});
    backend.requestApi(HttpMethod::Post,
                       "https://user:" + hostKey + "@hooks.example.org/in?key=" + hostKey + "&v=2",
                       json{{"items", json::array()}}, std::nullopt, recorder(answer),
                       platform::ParameterEncoding::Json, {{"X-Api-Key", hostKey}});
    settle();

    // Only the header names are listed, so the Basic value never reaches the line.
    EXPECT_EQ(consoleLinesContaining("server - headers: [\"Authorization\"]"), 1u);
    // Two lines, one when the request is sent and one on the reply, like the parameters lines
    // above.
    EXPECT_EQ(
        consoleLinesContaining("address: https://hooks.example.org/in?key=<redacted>&v=<redacted>"),
        2u);
    // The expected text shows the reply's "secret" key logged without its value, while the client
    // id is kept.
    EXPECT_GE(consoleLinesContaining("\"client\":{\"id\":\"" + kClientId + "\",\"secret\"}"), 1u);
    // The reply itself is delivered whole.
    EXPECT_EQ(answer->reply->at("client").at("secret"), kClientSecret);
    // No captured log line may contain the token, the client secret, the mobile key or the host's
    // key.
    EXPECT_THAT(logLinesWithAny({kAccessToken, kClientSecret, kMobileKey, hostKey}),
                ::testing::IsEmpty());
}

// upload() runs uploadCrash on the fixture's own backend, settles, and returns the record that the
// callback filled.
class CrashUploadTest : public FakeBackendTest {
protected:
    std::shared_ptr<ReplyRecord> upload(const std::string& file) {
        std::shared_ptr<ReplyRecord> answer;
        backend.uploadCrash(HttpMethod::Post, kUploadUrl, file, recorder(answer));
        settle();
        return answer;
    }
    const std::string kUploadUrl = "https://crashes.test/api/2/apps/abc/crashes/upload";
    BackendConnectionManager backend;
};

// No file has been written at this path, so reading it fails: the callback gets a string reply
// (the error's text) with 4000, and no request reaches the fake.
TEST_F(CrashUploadTest, FileThatCannotBeReadFailsWithItsTextAnd4000) {
    auto answer = upload(documents() + "/QVLogs.log");
    ASSERT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->status, 4000);
    ASSERT_TRUE(answer->reply && answer->reply->is_string());
    EXPECT_TRUE(fake->requests().empty());
}

// The reply the callback gets is not the backend's body but metadata: the status line and the
// response headers. The multipart part is named "log" and carries the file's base name, and no
// Authorization header is added.
TEST_F(CrashUploadTest, SentUploadAnswersWithTheResponsesMetadata) {
    const std::string file = documents() + "/QVLogs.log";
    ASSERT_TRUE(platform::Files::writeWhole(file, "Package: com.example.host\n"));
    platform::FakeReply reply = FakeReply::json(201, {{"id", "c1"}});
    reply.headers["X-Request-Id"] = "r-9";
    fake->on(HttpMethod::Post, kUploadUrl, reply);

    auto answer = upload(file);
    ASSERT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->status, 201);
    ASSERT_TRUE(answer->reply);
    EXPECT_EQ(answer->reply->at("statusLine"), "HTTP/1.1 201");
    EXPECT_EQ(answer->reply->at("headers").at("X-Request-Id"), "r-9");
    ASSERT_EQ(fake->requests().size(), 1u);
    const auto& sent = fake->requests()[0];
    EXPECT_NE(sent.body.find("name=\"log\"; filename=\"QVLogs.log\""), std::string::npos);
    EXPECT_EQ(sent.headers.count("Authorization"), 0u);

    // This replaces the route for the same URL, so the second upload's answer is lost: the
    // callback gets 4000 and no reply.
    fake->on(HttpMethod::Post, kUploadUrl, FakeReply::noReply());
    auto lost = upload(file);
    ASSERT_EQ(lost->calls, 1);
    EXPECT_EQ(lost->status, 4000);
    EXPECT_FALSE(lost->reply);
}

}  // namespace
