// The connection pipeline: token fetch and the deferred-call queue, standard headers, the token
// endpoint's refusals, and that no waiting call is lost or stranded.
#include <algorithm>

#include "base/FrameworkControl.h"
#include "base/VersionAndBuildUtility.h"
#include "platform/app/Application.h"
#include "platform/runtime/Console.h"
#include "registration/QVModelUtility.h"
#include "support/BackendFixture.h"
#include "transport/PModuleConnection.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;
using platform::TransportRequest;

namespace {

// Token requests are told apart from data calls by this URL, both in the routes and in
// NetworkDropping.
const std::string kTokenUrl = kAuthServer + "/oauth2/token";
// The Authorization the client token request must carry. NoCredentialReachesAnyLogLine drops its
// six-character "Basic " prefix and searches the logs for what remains.
const std::string kClientBasic = "Basic Y2xpZW50LTRmMWM6c2VjcmV0LUh0N1l1OUxxMw==";

// Builds a PModuleConnection over a chosen token source: TokenClient for an enrolled device (the
// fixture's default), TokenMobileKey before enrolment.
class TestConnection : public PModuleConnection {
public:
    explicit TestConnection(std::shared_ptr<PToken> token) : PModuleConnection(std::move(token)) {}
};

// A transport after which the network goes away once it has sent `dataCallsBeforeDrop` calls.
class NetworkDropping : public platform::FakeHttpTransport {
public:
    // Only data calls are counted. Each one is handed to the fake before the count drops, so with
    // the default of 1 the first data call still goes out, and the network is gone for every call
    // after it. Token requests never change the count.
    void send(TransportRequest request,
              std::function<void(platform::TransportReply)> done) override {
        const bool data = request.url != kTokenUrl;
        FakeHttpTransport::send(std::move(request), std::move(done));
        if (data && --dataCallsBeforeDrop == 0) {
            platform::Reachability::setOverride(false);
        }
    }
    int dataCallsBeforeDrop = 1;
};

// Every test starts with a route that answers any GET under kModules with its own URL, and with
// token requests answered by answerTokenRequests' default reply.
class PipelineTest : public FakeBackendTest {
protected:
    void SetUp() override {
        FakeBackendTest::SetUp();
        installRoutes();
    }

    // Kept separate from SetUp so that a test which installs another transport can put the same
    // routes on it.
    void installRoutes() {
        fake->on(HttpMethod::Get, kModules + "/*", [](const TransportRequest& r) {
            return FakeReply::json(200, {{"url", r.url}});
        });
        answerTokenRequests();
    }

    /// Issues GET kModules/<name> on `connection` and answers where its callback went.
    std::shared_ptr<ReplyRecord> call(const std::string& name,
                                      std::optional<HeaderMap> headers = std::nullopt) {
        // No parameters are sent. A nullopt header map asks for the standard headers, while any
        // map, even an empty one, replaces them.
        std::shared_ptr<ReplyRecord> answer;
        connection->request(HttpMethod::Get, kModules + "/" + name, std::nullopt, recorder(answer),
                            std::nullopt, std::move(headers));
        return answer;
    }

    std::vector<TransportRequest> tokenRequests() const {
        return fake->requestsMatching(HttpMethod::Post, kTokenUrl);
    }
    /// The names of the data calls sent, in order.
    std::vector<std::string> sentCalls() const {
        // Strips kModules plus the slash: kModules + "/c3" becomes "c3".
        std::vector<std::string> names;
        for (const auto& r : fake->requestsMatching(HttpMethod::Get, kModules + "/*")) {
            names.push_back(r.url.substr(kModules.size() + 1));
        }
        return names;
    }
    // Returns the index of the first captured line containing text, or the number of lines when
    // none does, so a missing line sorts after any line that was found.
    static std::size_t lineIndex(const std::string& text) {
        auto lines = platform::Console::captured();
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const auto& l) { return l.find(text) != std::string::npos; });
        return static_cast<std::size_t>(it - lines.begin());
    }

    // The default connection takes the enrolled path; tests of the other path replace it before
    // their first call.
    std::unique_ptr<TestConnection> connection =
        std::make_unique<TestConnection>(std::make_shared<TokenClient>());
};

// Before settle, all five calls wait in the queue behind one token request in flight. Afterwards
// there must be a single token request with a form body and the client Basic header, all five
// calls sent in call order with the bearer token, callbacks in order 1 to 5, and nothing left
// queued or pending.
TEST_F(PipelineTest, CallsWithoutATokenMakeOneTokenRequestThenGoOutOldestFirst) {
    registerDevice();
    std::vector<std::shared_ptr<ReplyRecord>> answers;
    for (int i = 0; i < 5; ++i) {
        answers.push_back(call("c" + std::to_string(i)));
    }
    EXPECT_EQ(connection->queueCalls().size(), 5u);
    EXPECT_TRUE(connection->requestingToken());
    settle();

    ASSERT_EQ(tokenRequests().size(), 1u);
    const TransportRequest token = tokenRequests()[0];
    EXPECT_EQ(token.body, "grant_type=client_credentials");
    EXPECT_EQ(token.headers.at("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(token.headers.at("Authorization"), kClientBasic);
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c4"}));
    for (const auto& r : fake->requestsMatching(HttpMethod::Get, kModules + "/*")) {
        EXPECT_EQ(r.headers.at("Authorization"), "Bearer " + kAccessToken);
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(answers[i]->calls, 1);
        EXPECT_EQ(answers[i]->order, i + 1);
        EXPECT_EQ(answers[i]->status, 200);
    }
    EXPECT_TRUE(connection->queueCalls().empty());
    EXPECT_FALSE(connection->requestingToken());
    // The daily operations run before the waiting calls go out.
    EXPECT_LT(lineIndex("periodic operations"), lineIndex("MAKING CALL -> method: GET"));
}

// The daily operations run as a token arrives and before it is stored: the module patch of the
// day's first run finds no token yet and asks for one of its own. Nothing goes out twice and
// nothing is left waiting.
TEST_F(PipelineTest, TheDailyOperationsRunBeforeTheArrivingTokenIsStored) {
    registerDevice();
    // Answers the module patch that the daily operations send.
    fake->on(HttpMethod::Patch, kModules + "/*", FakeReply::json(200, json::object()));
    // The framework started, its start-up work done; then the day's first token arrives with no
    // token stored and the module document to be sent whole.
    frameworkControl();
    settle();
    // Deleting the token, the daily-check mark and the stored module document makes the next token
    // arrival count as the day's first, with the whole module document to send.
    TokenClient().deleteToken();
    PersistentManager::shared().removeInt(Costants::QV_DAILY_CHECK);
    PersistentManager::shared().removeData(Costants::SERVER_STORED_MODULE);
    QVModelUtility::patchInProgress = false;  // the fixture holds the framework's own patches
    // Requests up to here belong to the start-up; sentSince copies only those that come after.
    const std::size_t before = fake->requests().size();
    const auto sentSince = [&] {
        return std::vector<TransportRequest>(fake->requests().begin() + before,
                                             fake->requests().end());
    };

    auto first = call("c0");
    settle();
    const auto sent = sentSince();
    std::vector<std::string> order;
    for (const auto& r : sent) {
        order.push_back(r.url == kTokenUrl              ? "token"
                        : r.method == HttpMethod::Patch ? "patch"
                        : r.url == kModules + "/c0"     ? "c0"
                                                        : r.url);
    }
    // The call's token request; the patch, run before that token is stored, asks for another;
    // the call goes out with the first token, the patch with the second.
    EXPECT_EQ(order, (std::vector<std::string>{"token", "token", "c0", "patch"}));
    // The fake answers every token request with kAccessToken, so both the call and the patch must
    // carry that same bearer, whichever token each used.
    for (const auto& r : sent) {
        if (r.url != kTokenUrl) {
            EXPECT_EQ(r.headers.at("Authorization"), "Bearer " + kAccessToken) << r.url;
        }
    }
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(first->status, 200);
    EXPECT_TRUE(connection->queueCalls().empty());
    EXPECT_FALSE(connection->requestingToken());

    // A later token of the same day runs no daily work again: one token request, one call.
    TokenClient().deleteToken();
    const std::size_t later = fake->requests().size();
    auto second = call("c1");
    settle();
    EXPECT_EQ(fake->requests().size() - later, 2u);
    EXPECT_EQ(second->calls, 1);
}

// The system version is set so the platform header reads "ios-12.4". Both the token request and
// the data call carry all six headers; they differ only in Authorization, Basic for the token and
// bearer for the call.
TEST_F(PipelineTest, EveryCallCarriesTheSixStandardHeaders) {
    registerDevice();
    platform::Application::shared().device().systemVersion = "12.4";
    call("c0");
    settle();

    ASSERT_EQ(fake->requests().size(), 2u);
    for (const auto& r : fake->requests()) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(r.headers.at("Authorization"),
                  r.url == kTokenUrl ? kClientBasic : "Bearer " + kAccessToken);
        EXPECT_EQ(r.headers.at("X-Quorvel-Sdk-Version"),
                  VersionAndBuildUtility::getFrameworkVersion());
        EXPECT_EQ(r.headers.at("X-Quorvel-Platform"), "ios-12.4");
        EXPECT_EQ(r.headers.at("X-Quorvel-Package-Name"), "com.example.host");
        EXPECT_EQ(r.headers.at("X-Quorvel-App-Version"), "2.0.1");
        EXPECT_EQ(r.headers.at("X-Quorvel-Client-App-ID"), kClientId);
    }
    // A GET without parameters sends no Content-Type.
    EXPECT_EQ(fake->requests()[1].headers.count("Content-Type"), 0u);  // no parameters
}

// The host info holds only the mobile key and the log switch. The token request then authorises
// with the mobile key, the client id and package name go out as the text "nil", and the app
// version is empty.
TEST_F(PipelineTest, BeforeEnrolmentTheMobileKeyTokenIsUsedAndTheClientIdIsNil) {
    connection = std::make_unique<TestConnection>(std::make_shared<TokenMobileKey>());
    setHostInfoPlist({{"QVMobileKey", kMobileKey}, {"QVDebugLogDevelopment", true}});
    auto answer = call("client-app");
    settle();

    ASSERT_EQ(tokenRequests().size(), 1u);
    EXPECT_EQ(tokenRequests()[0].headers.at("Authorization"), "Basic " + kMobileKey);
    ASSERT_EQ(sentCalls().size(), 1u);
    for (const auto& r : fake->requests()) {
        EXPECT_EQ(r.headers.at("X-Quorvel-Client-App-ID"), "nil");
        EXPECT_EQ(r.headers.at("X-Quorvel-Package-Name"), "nil");
        EXPECT_EQ(r.headers.at("X-Quorvel-App-Version"), "") << "no version text: the empty text";
    }
    EXPECT_EQ(answer->calls, 1);
}

// A nullopt map gets the standard headers. An empty map and a caller's own map get none of the
// six, only the HTTP client's User-Agent and, for the last one, the caller's key.
TEST_F(PipelineTest, CallersHeaderMapReplacesTheStandardOnesAlsoWhenItWaited) {
    registerDevice();
    call("plain");
    call("empty", HeaderMap{});
    call("own", HeaderMap{{"X-Api-Key", "k-1"}});
    settle();

    auto sent = fake->requestsMatching(HttpMethod::Get, kModules + "/*");
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].headers.count("Authorization"), 1u);
    for (const auto& r : {sent[1], sent[2]}) {
        for (const char* standard :
             {"Authorization", "X-Quorvel-Sdk-Version", "X-Quorvel-Platform",
              "X-Quorvel-Package-Name", "X-Quorvel-App-Version", "X-Quorvel-Client-App-ID"}) {
            EXPECT_EQ(r.headers.count(standard), 0u) << r.url << " " << standard;
        }
        EXPECT_EQ(r.headers.count("User-Agent"), 1u);  // the HTTP client's own
    }
    EXPECT_EQ(sent[2].headers.at("X-Api-Key"), "k-1");
}

// The stored registration-retry counter before the refusal (nullopt leaves it unset), the value
// expected after it, and whether a new registration must start.
struct Unauthorized {
    std::optional<std::int64_t> triedBefore;
    std::int64_t triedAfter;
    bool registers;
};

class TokenUnauthorizedTest : public PipelineTest,
                              public ::testing::WithParamInterface<Unauthorized> {};

// A 401 from the token endpoint answers every waiting call once with 401 and the refusal body,
// newest first (d, b, a). None is sent, the queue empties and the device id is deleted. The
// counter moves up only while it is below three: unset becomes 1 and 2 becomes 3, while 3 and 7
// stay.
TEST_P(TokenUnauthorizedTest, AnswersEveryWaitingCallNewestFirstAndRegistersWhileBelowThree) {
    const Unauthorized& c = GetParam();
    registerDevice();
    if (c.triedBefore) {
        // Seeds the counter so that each row starts from its own value.
        PersistentManager::shared().storeInt(Costants::TIME_TRIED_REG_AGAIN_MODULE, *c.triedBefore);
    }
    const json refusal = {{"error", "unauthorized"}};
    answerTokenRequests(FakeReply::json(401, refusal));
    auto a = call("a"), b = call("b"), d = call("d");
    settle();

    for (const auto& answer : {a, b, d}) {
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->status, 401);
        EXPECT_EQ(answer->reply, refusal);
    }
    EXPECT_EQ(d->order, 1);
    EXPECT_EQ(b->order, 2);
    EXPECT_EQ(a->order, 3);
    EXPECT_TRUE(sentCalls().empty());
    EXPECT_TRUE(connection->queueCalls().empty());
    EXPECT_FALSE(PersistentManager::shared().readString(Costants::DEVICE_ID));
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::TIME_TRIED_REG_AGAIN_MODULE),
              c.triedAfter);
    // The executor restarts the registration on any 401 of the backend; this one more. (The
    // tracking controller, made with Core, also retries through Core when its first
    // authorisation report finds the device unregistered: those runs are not the executor's.)
    EXPECT_EQ(consoleLinesEndingWith("regProcedure - start") -
                  consoleLinesContaining("Core - retryRegistration"),
              c.registers ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Counter, TokenUnauthorizedTest,
                         ::testing::Values(Unauthorized{std::nullopt, 1, true},
                                           Unauthorized{2, 3, true}, Unauthorized{3, 3, false},
                                           Unauthorized{7, 7, false}));

// A 400 invalid_client on the token request answers both calls with the refusal, newest first (b
// has order 1), and removes the device id. The counter starting from unset ends at 1, as on the
// 401 path.
TEST_F(PipelineTest, InvalidClientOnTheTokenRequestUnregistersAnswersAndThenEnrolsAgain) {
    registerDevice();
    const json refusal = {{"error", "invalid_client"}, {"error_description", "Invalid client_id"}};
    answerTokenRequests(FakeReply::json(400, refusal));
    auto a = call("a"), b = call("b");
    settle();

    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 1);
    EXPECT_EQ(a->status, 400);
    EXPECT_EQ(a->reply, refusal);
    EXPECT_EQ(b->order, 1);
    EXPECT_TRUE(connection->queueCalls().empty());
    EXPECT_FALSE(PersistentManager::shared().readString(Costants::DEVICE_ID));
    // After the registration is gone (not before), a new enrolment is started, counted like the
    // token path's other re-registrations (the enrolment itself is tested against the emulator).
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::TIME_TRIED_REG_AGAIN_MODULE), 1);
}

struct TokenFailure {
    std::string name;
    FakeReply reply;
    /// What the waiting calls hear: the token endpoint's own status and reply when it refused the
    /// credentials, otherwise that they were not sent (4000, no reply).
    std::int64_t status;
};

std::ostream& operator<<(std::ostream& out, const TokenFailure& c) {
    return out << c.name;
}

class TokenFailureTest : public PipelineTest, public ::testing::WithParamInterface<TokenFailure> {};

// Credential refusals pass the token endpoint's status and body to every waiting call, while any
// other failure gives 4000 and no reply. Either way each call hears it once, the enrolment stays,
// and a later fetch sends only the new call, never the failed ones.
TEST_P(TokenFailureTest, WaitingCallsHearTheFailureOnceAndNoneIsLeftWaiting) {
    const TokenFailure& c = GetParam();
    registerDevice();
    answerTokenRequests(c.reply);
    auto a = call("a"), b = call("b");
    platform::MainLoop::main().runFor(std::chrono::minutes(2));  // past any time-out
    settle();

    // Not taken for refused credentials: the enrolment stays.
    EXPECT_TRUE(PersistentManager::shared().readString(Costants::DEVICE_ID));
    for (const auto& answer : {a, b}) {
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->status, c.status);
        if (c.status == 4000) {
            EXPECT_TRUE(!answer->reply || answer->reply->is_null())
                << "no answer of the token endpoint passes for the call's own";
        } else {
            // Only JSON rows expect a status other than 4000, so parsing the row's body gives the
            // reply the calls must have heard.
            EXPECT_EQ(answer->reply, json::parse(c.reply.body));
        }
    }
    EXPECT_TRUE(connection->queueCalls().empty());
    EXPECT_FALSE(connection->requestingToken());

    // The next call fetches a token again; the failed calls are not sent behind their callers'
    // backs.
    answerTokenRequests();
    auto d = call("d");
    settle();
    // One failed fetch and one new fetch.
    EXPECT_EQ(tokenRequests().size(), 2u);
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"d"}));
    for (const auto& answer : {a, b, d}) {
        EXPECT_EQ(answer->calls, 1);
    }
    EXPECT_TRUE(connection->queueCalls().empty());
}

// Only a 400 with invalid_client and a description other than the two exact ones, with
// unauthorized_client, or with a description and no error counts as a refusal. A 503 naming the
// client, a never-answered request and a 200 whose body is an array all give 4000.
INSTANTIATE_TEST_SUITE_P(
    Replies, TokenFailureTest,
    ::testing::Values(
        TokenFailure{"DescriptionWithoutError",
                     FakeReply::json(400, {{"error_description", "Invalid client_secret"}}), 400},
        TokenFailure{"InvalidClientOtherDescription",
                     FakeReply::json(400, {{"error", "invalid_client"},
                                           {"error_description", "Client authentication failed"}}),
                     400},
        TokenFailure{"UnauthorizedClient", FakeReply::json(400, {{"error", "unauthorized_client"}}),
                     400},
        TokenFailure{"OtherDescription",
                     FakeReply::json(400, {{"error", "x"}, {"error_description", "Bad grant"}}),
                     4000},
        TokenFailure{"InvalidRequest", FakeReply::json(400, {{"error", "invalid_request"}}), 4000},
        TokenFailure{"RefusalWithoutJson", FakeReply::text(400, "<html>bad</html>", "text/html"),
                     4000},
        TokenFailure{"ServerError", FakeReply::json(503, {{"error", "busy"}}), 4000},
        TokenFailure{"ServerErrorNamingTheClient",
                     FakeReply::json(503, {{"error", "invalid_client"}}), 4000},
        TokenFailure{"NoReply", FakeReply::noReply(), 4000},
        TokenFailure{"NeverAnswers",
                     FakeReply::json(200, tokenReply()).after(std::chrono::hours(1)), 4000},
        TokenFailure{"SuccessThatIsNoObject", FakeReply::json(200, json::array({1})), 4000}),
    [](const auto& info) { return info.param.name; });

// The first token arrives with a zero lifetime, and later ones with 3600. The waiting calls are
// answered with 4000 and not sent, and fetched stays at 1, so an expired arrival starts no further
// fetch by itself. Only the new call e fetches again, and it goes out alone.
TEST_F(PipelineTest, TokenThatIsExpiredOnArrivalAnswersTheCallsAndStartsNoStorm) {
    registerDevice();
    int fetched = 0;
    fake->on(HttpMethod::Post, kTokenUrl, [&](const TransportRequest&) {
        return FakeReply::json(200, tokenReply(++fetched == 1 ? 0 : 3600));
    });
    auto a = call("a"), b = call("b"), d = call("d");
    settle();
    EXPECT_EQ(fetched, 1);
    EXPECT_TRUE(sentCalls().empty());
    EXPECT_TRUE(connection->queueCalls().empty());
    EXPECT_FALSE(connection->requestingToken());
    for (const auto& answer : {a, b, d}) {
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->status, 4000);
    }

    auto e = call("e");
    settle();
    EXPECT_EQ(fetched, 2);
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"e"}));
    for (const auto& answer : {a, b, d, e}) {
        EXPECT_EQ(answer->calls, 1);
    }
    EXPECT_TRUE(connection->queueCalls().empty());
}

// NetworkDropping is installed on the shared session and the routes are put on it again. After "a"
// goes out, b and d stay queued (b first) and unanswered. Once the network is back, call e drains
// them in order, behind the token from the first fetch, which is still valid.
TEST_F(PipelineTest, CallsThatCannotGoOutDuringTheDrainWaitForTheNextOne) {
    fake = std::make_shared<NetworkDropping>();
    platform::HttpSession::shared().setTransport(fake);
    installRoutes();
    registerDevice();
    auto a = call("a"), b = call("b"), d = call("d");
    settle();
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls + d->calls, 0);
    ASSERT_EQ(connection->queueCalls().size(), 2u);
    EXPECT_EQ(connection->queueCalls()[0].url, kModules + "/b");

    platform::Reachability::setOverride(true);
    auto e = call("e");
    settle();
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"a", "b", "d", "e"}));
    EXPECT_EQ(b->calls + d->calls + e->calls, 3);
    EXPECT_EQ(tokenRequests().size(), 1u);
}

// With a stored token and no network, calls are neither sent nor answered, and no token is
// fetched. Back online, the next call sends the waiting ones first.
TEST_F(PipelineTest, CallsMadeWhileOfflineGoOutWhenTheNetworkIsBack) {
    registerDevice();
    TokenClient().storeToken(tokenReply());
    platform::Reachability::setOverride(false);
    auto a = call("a"), b = call("b");
    settle();
    EXPECT_TRUE(fake->requests().empty());
    EXPECT_EQ(a->calls + b->calls, 0);

    platform::Reachability::setOverride(true);
    auto d = call("d");
    settle();
    EXPECT_TRUE(tokenRequests().empty());
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"a", "b", "d"}));
    for (const auto& answer : {a, b, d}) {
        EXPECT_EQ(answer->calls, 1);
    }

    // Offline again until the token has run out: the token fetch takes the waiting calls along.
    platform::Reachability::setOverride(false);
    auto e = call("e");
    // An hour without network outlasts the token's 3600-second lifetime, so call f fetches a new
    // one, and e goes out before f.
    platform::Clock::advanceBy(std::chrono::hours(1));
    platform::Reachability::setOverride(true);
    auto f = call("f");
    settle();
    EXPECT_EQ(tokenRequests().size(), 1u);
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"a", "b", "d", "e", "f"}));
    EXPECT_EQ(e->calls + f->calls, 2);
}

// withdrawWaitingCalls removes queued calls by URL and returns how many it removed. Both b and d
// target "/b", giving 2. They are answered on a later turn with 4000 and no reply, and a second
// withdrawal finds none. Only a and e go out, ahead of f.
TEST_F(PipelineTest, CallsTakenBackAreAnsweredOnceAsNotSentAndNeverGoOut) {
    registerDevice();
    TokenClient().storeToken(tokenReply());
    platform::Reachability::setOverride(false);
    auto a = call("a"), b = call("b"), d = call("b"), e = call("e");
    EXPECT_EQ(connection->withdrawWaitingCalls(kModules + "/b"), 2u);
    EXPECT_EQ(b->calls + d->calls, 0) << "answered on a later turn, not inside the caller's call";
    EXPECT_EQ(connection->queueCalls().size(), 2u);
    settle();
    for (const auto& answer : {b, d}) {
        EXPECT_EQ(answer->calls, 1);
        EXPECT_EQ(answer->status, 4000);
        EXPECT_FALSE(answer->reply);
    }
    EXPECT_EQ(connection->withdrawWaitingCalls(kModules + "/b"), 0u);

    platform::Reachability::setOverride(true);
    auto f = call("f");
    settle();
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"a", "e", "f"}));
    for (const auto& answer : {a, b, d, e, f}) {
        EXPECT_EQ(answer->calls, 1);
    }
}

// Without registerDevice no token request can be made: nothing is sent, tracking stops with the
// mobile-key error line, and the call hears 4000. The connection is left neither requesting nor
// queued, so once a device is registered the next call goes out normally.
TEST_F(PipelineTest, TokenRequestWithoutCredentialsStopsTrackingAndDoesNotWedgeTheConnection) {
    auto a = call("a");
    settle();
    EXPECT_TRUE(fake->requests().empty());
    EXPECT_EQ(consoleLinesContaining("CORE - stopTracking"), 1u);
    EXPECT_EQ(consoleLinesContaining(
                  "[Quorvel]: Error during the authentication, please check the mobile key "
                  "provided. Stopping Quorvel..."),
              1u);
    EXPECT_FALSE(connection->requestingToken());
    EXPECT_TRUE(connection->queueCalls().empty());
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(a->status, 4000);

    registerDevice();
    auto b = call("b");
    settle();
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"b"}));
    EXPECT_EQ(a->calls + b->calls, 2);
}

// The first call's callback makes a new call while the 401 is being handled. That 401 has removed
// the registration, so the retry's token request fails at once with 4000. It is not left in the
// queue and is not sent later: only "later" goes out.
TEST_F(PipelineTest, CallMadeFromATokenErrorCallbackHearsTheNextTokenRequestOnce) {
    registerDevice();
    answerTokenRequests(FakeReply::json(401, {{"error", "unauthorized"}}));
    std::shared_ptr<ReplyRecord> retried;
    std::shared_ptr<ReplyRecord> first;
    ReplyCallback record = recorder(first);
    connection->request(HttpMethod::Get, kModules + "/a", std::nullopt,
                        [&, record](std::optional<json> reply, std::int64_t status) {
                            record(reply, status);
                            retried = call("retry");
                        });
    settle();
    EXPECT_EQ(first->calls, 1);
    ASSERT_TRUE(retried);
    // The registration is gone, so its own token request fails at once: the call hears that.
    EXPECT_EQ(retried->calls, 1);
    EXPECT_EQ(retried->status, 4000);
    EXPECT_TRUE(connection->queueCalls().empty());

    registerDevice();
    answerTokenRequests();
    call("later");
    settle();
    EXPECT_EQ(sentCalls(), (std::vector<std::string>{"later"}));
    EXPECT_EQ(retried->calls, 1);
}

// A call to the token URL itself is answered with 4000 while offline instead of waiting in the
// queue, and no request reaches the fake.
TEST_F(PipelineTest, TokenRequestWhileOfflineIsAnsweredNotQueued) {
    platform::Reachability::setOverride(false);
    std::shared_ptr<ReplyRecord> answer;
    connection->request(HttpMethod::Post, kTokenUrl, json{{"grant_type", "client_credentials"}},
                        recorder(answer));
    settle();
    EXPECT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->status, 4000);
    EXPECT_TRUE(connection->queueCalls().empty());
    EXPECT_TRUE(fake->requests().empty());
}

// The run covers a mobile-key request with parameters, a client call, and then a 401 whose body is
// a full token reply. No log line may contain the token, the secret, the mobile key or the encoded
// client credentials.
TEST_F(PipelineTest, NoCredentialReachesAnyLogLine) {
    registerDevice();
    auto unregistered = std::make_unique<TestConnection>(std::make_shared<TokenMobileKey>());
    std::shared_ptr<ReplyRecord> answer;
    unregistered->request(HttpMethod::Get, kModules + "/client-app", json{{"q", 1}},
                          recorder(answer));
    call("a");
    settle();
    TokenClient().deleteToken();
    answerTokenRequests(FakeReply::json(401, tokenReply()));
    call("b");
    settle();
    ASSERT_GE(fake->requests().size(), 5u);

    const std::string clientBasic = kClientBasic.substr(6);
    EXPECT_THAT(logLinesWithAny({kAccessToken, kClientSecret, kMobileKey, clientBasic}),
                ::testing::IsEmpty());
    // The token callback lines show "access_token" as a key without its value, while expires_in
    // keeps its 3600.
    EXPECT_GE(consoleLinesContaining("callback token: {\"access_token\",\"expires_in\":3600,"), 2u);
}

}  // namespace
