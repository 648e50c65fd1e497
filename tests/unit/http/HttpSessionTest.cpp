/*
 * Exercises HttpSession through a fake transport: SetUp puts a fresh FakeHttpTransport into the
 * shared session, and each test registers replies on it, sends requests through the send or upload
 * helpers, runs the main loop, and then checks both what the transport received and what the
 * completion was given. Those helpers record every completion into a shared Outcome, which lets a
 * test tell whether the completion ran inside the call and how many times it ran. Completions are
 * only checked after MainLoop::main() has run, because every test here expects them on a later
 * turn. The session, its configuration, the main bundle and the preferred languages are
 * process-wide, so each test sets the ones it depends on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/Application.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/mainloop/MainLoop.h"
#include "support/FakeHttpTransport.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using nlohmann::json;
using quorvel::test::PlatformTest;

namespace {

const std::string kUrl = "https://api.test/v2/modules";

// Held through a shared_ptr so the completion lambda can still write to it after the helper has
// returned; callReturned is what tells an early call from a deferred one.
struct Outcome {
    bool callReturned = false;
    int calls = 0;
    bool calledInsideTheCall = false;
    HttpResponse response;
    // Read from Clock::now() at completion; the delay test compares it against exact offsets such
    // as start + 5 s, so it follows the main loop's time.
    TimePoint answeredAt{};
};

class HttpSessionTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // A new fake per test keeps handlers and recorded requests from one test out of the next.
        fake_ = std::make_shared<FakeHttpTransport>();
        HttpSession::shared().setTransport(fake_);
        // A single preferred language keeps Accept-Language the same in every test that does not
        // set its own.
        Bundle::setPreferredLanguages({"en"});
    }

    // Sends `request`, noting whether the completion ran inside the call and how often it ran.
    std::shared_ptr<Outcome> send(HttpRequest request) {
        auto outcome = std::make_shared<Outcome>();
        HttpSession::shared().request(std::move(request), [outcome](const HttpResponse& r) {
            ++outcome->calls;
            // Latches: once any call has run before the helper returned, later deferred calls
            // cannot clear it.
            outcome->calledInsideTheCall = outcome->calledInsideTheCall || !outcome->callReturned;
            outcome->response = r;
            outcome->answeredAt = Clock::now();
        });
        // Set only after request() returns, so a completion run synchronously inside request()
        // still sees false here.
        outcome->callReturned = true;
        return outcome;
    }

    // Same bookkeeping as send, for multipart uploads, except that it does not record answeredAt.
    std::shared_ptr<Outcome> upload(UploadRequest request) {
        auto outcome = std::make_shared<Outcome>();
        HttpSession::shared().upload(std::move(request), [outcome](const HttpResponse& r) {
            ++outcome->calls;
            outcome->calledInsideTheCall = outcome->calledInsideTheCall || !outcome->callReturned;
            outcome->response = r;
        });
        outcome->callReturned = true;
        return outcome;
    }

    // Leaves method at its default; the tests register Get handlers for these requests and get
    // answers, so that default is Get.
    static HttpRequest get(const std::string& url = kUrl) {
        HttpRequest r;
        r.url = url;
        return r;
    }

    std::shared_ptr<FakeHttpTransport> fake_;
};

TEST_F(HttpSessionTest, EveryKindOfReplyIsReadAndAnsweredOnceOnALaterTurn) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<int> status;
        // nullopt means the body does not parse as JSON; for example 204 and 205 give JSON null
        // whatever they hold, while an empty 200 gives nothing.
        std::optional<json> body;  // nothing: the body does not read as JSON
    };
    const std::vector<Case> cases = {
        {"200 object", FakeReply::json(200, {{"a", 1}}), 200, json{{"a", 1}}},
        {"201 array", FakeReply::json(201, json::array({1, 2})), 201, json::array({1, 2})},
        {"200 text fragment", FakeReply::text(200, "\"ok\""), 200, json("ok")},
        {"200 number fragment", FakeReply::text(200, " 42 "), 200, json(42)},
        {"200 literal null", FakeReply::text(200, "null"), 200, json(nullptr)},
        {"204 whatever it holds", FakeReply::text(204, "not json at all"), 204, json(nullptr)},
        {"205 empty", FakeReply::empty(205), 205, json(nullptr)},
        {"200 empty", FakeReply::empty(200), 200, std::nullopt},
        {"200 html", FakeReply::text(200, "<html></html>", "text/html"), 200, std::nullopt},
        {"200 cut-off json", FakeReply::text(200, "{\"a\": "), 200, std::nullopt},
        {"200 invalid utf-8", FakeReply::text(200, "\"\xff\xfe\""), 200, std::nullopt},
        {"302 json", FakeReply::json(302, {{"moved", true}}), 302, json{{"moved", true}}},
        {"400 error object", FakeReply::json(400, {{"error", "invalid_client"}}), 400,
         json{{"error", "invalid_client"}}},
        {"401 empty", FakeReply::empty(401), 401, std::nullopt},
        {"404 text", FakeReply::text(404, "Not Found"), 404, std::nullopt},
        {"500 html", FakeReply::text(500, "<h1>oops</h1>", "text/html"), 500, std::nullopt},
        {"503 json", FakeReply::json(503, {{"retry", 5}}), 503, json{{"retry", 5}}},
        {"no reply", FakeReply::noReply("the network connection was lost"), std::nullopt,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the handlers are cleared, not the recorded requests, so the count at the end equals
        // the number of cases.
        fake_->clearHandlers();
        fake_->on(HttpMethod::Get, kUrl, c.reply);
        auto outcome = send(get());
        // Zero right after send: even a reply that is ready at once is delivered on a later loop
        // turn.
        EXPECT_EQ(outcome->calls, 0);
        MainLoop::main().runUntilIdle();
        ASSERT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->calledInsideTheCall);
        const HttpResponse& r = outcome->response;
        EXPECT_TRUE(r.sent);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json, c.body);
        // The failure text is empty exactly when the body parsed as JSON, so an empty 401 carries
        // both a status and a failure.
        EXPECT_EQ(r.failure.empty(), c.body.has_value());
        // The raw body is compared only when a status came back; "no reply" has none to compare
        // against.
        if (c.status) {
            EXPECT_EQ(r.body, c.reply.body);
        }
    }
    EXPECT_EQ(fake_->requests().size(), cases.size());
    // Nothing is pending once every completion has run.
    EXPECT_EQ(HttpSession::shared().pendingCount(), 0u);
}

// Every case here must fail before it reaches the transport, yet its completion must still come
// once, on a later turn, with sent false.
TEST_F(HttpSessionTest, RequestsThatCannotBeEncodedAreNotSentAndAnswerWithoutStatus) {
    struct Case {
        const char* name;
        HttpRequest request;
    };
    auto withParams = [](json params, ParameterEncoding encoding = ParameterEncoding::Json) {
        HttpRequest r;
        r.method = HttpMethod::Post;
        r.url = kUrl;
        r.parameters = std::move(params);
        r.encoding = encoding;
        return r;
    };
    HttpRequest crlfHeader = get();
    // A CR LF inside a value would start a second header line, so the session must refuse the
    // request.
    crlfHeader.headers["X-Custom"] = "a\r\nInjected: yes";
    HttpRequest badHeaderName = get();
    badHeaderName.headers["Bad Name"] = "v";
    const std::vector<Case> cases = {
        {"empty url", get("")},
        {"no scheme", get("not a url")},
        {"blank in host", get("http://exa mple.com/")},
        {"no host", get("https://")},
        {"other scheme", get("ftp://files.test/x")},
        {"bad port", get("https://api.test:99999/")},
        {"not a number", withParams({{"v", std::nan("")}})},
        {"infinite", withParams({{"deep", {{"v", std::numeric_limits<double>::infinity()}}}})},
        {"text not utf-8", withParams({{"name", "\xc3\x28"}})},
        {"array parameters", withParams(json::array({1, 2}))},
        {"text parameters form", withParams(json("a=b"), ParameterEncoding::UrlForm)},
        {"line break in a header value", crlfHeader},
        {"blank in a header name", badHeaderName},
    };
    // Catch-all replies mean a request that wrongly went out would be answered with a status; the
    // empty request list at the end is the real check.
    fake_->on(HttpMethod::Get, "*", FakeReply::json(200, json::object()));
    fake_->on(HttpMethod::Post, "*", FakeReply::json(200, json::object()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = send(c.request);
        EXPECT_EQ(outcome->calls, 0);
        MainLoop::main().runUntilIdle();
        ASSERT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->calledInsideTheCall);
        EXPECT_FALSE(outcome->response.sent);
        EXPECT_FALSE(outcome->response.status.has_value());
        EXPECT_FALSE(outcome->response.json.has_value());
        EXPECT_FALSE(outcome->response.failure.empty());
    }
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(HttpSessionTest, ParametersTravelAsCompactJsonOrAsAForm) {
    struct Case {
        const char* name;
        HttpMethod method;
        std::string url;
        std::optional<json> params;
        ParameterEncoding encoding;
        HttpHeaders headers;
        std::string sentUrl;
        std::string body;
        std::optional<std::string> contentType;
    };
    // The form cases show the encoding: keys come out sorted, a query is added after an existing
    // one and before the fragment ("?limit=1#top" plus q "a&b=c" gives
    // "?limit=1&q=a%26b%3Dc#top"), arrays become l%5B%5D, false becomes 0, null becomes an empty
    // value, and JSON is compact with sorted keys.
    const json params = {{"grant_type", "client_credentials"}, {"n", 2}};
    const std::string form = "application/x-www-form-urlencoded; charset=utf-8";
    const auto Json = ParameterEncoding::Json;
    const auto Form = ParameterEncoding::UrlForm;
    const std::string jsonType = "application/json";
    // clang-format off
    const std::vector<Case> cases = {
        {"json post", HttpMethod::Post, kUrl, json{{"b", {1, 2}}, {"a", "x y"}}, Json, {},
         kUrl, R"({"a":"x y","b":[1,2]})", jsonType},
        {"json patch keeps the caller's type", HttpMethod::Patch, kUrl, json{{"a", true}}, Json,
         {{"content-type", "application/merge-patch+json"}},
         kUrl, R"({"a":true})", "application/merge-patch+json"},
        {"no parameters", HttpMethod::Post, kUrl, std::nullopt, Json, {}, kUrl, "", std::nullopt},
        {"form post", HttpMethod::Post, kUrl, params, Form, {},
         kUrl, "grant_type=client_credentials&n=2", form},
        {"form get", HttpMethod::Get, kUrl, params, Form, {},
         kUrl + "?grant_type=client_credentials&n=2", "", std::nullopt},
        {"form get after a query", HttpMethod::Get, kUrl + "?limit=1#top", json{{"q", "a&b=c"}},
         Form, {}, kUrl + "?limit=1&q=a%26b%3Dc#top", "", std::nullopt},
        {"form get after an empty query", HttpMethod::Get, kUrl + "?", json{{"q", 1}}, Form, {},
         kUrl + "?&q=1", "", std::nullopt},
        {"form delete", HttpMethod::Delete, kUrl, json{{"id", "7"}}, Form, {},
         kUrl + "?id=7", "", std::nullopt},
        {"form head", HttpMethod::Head, kUrl, json{{"id", "7"}}, Form, {},
         kUrl + "?id=7", "", std::nullopt},
        {"form get without parameters", HttpMethod::Get, kUrl, json::object(), Form, {},
         kUrl, "", std::nullopt},
        {"nested form", HttpMethod::Put, kUrl,
         json{{"o", {{"k", false}}}, {"l", {"a", "b"}}, {"z", nullptr}}, Form, {},
         kUrl, "l%5B%5D=a&l%5B%5D=b&o%5Bk%5D=0&z=", form},
    };
    // clang-format on
    for (HttpMethod m : {HttpMethod::Get, HttpMethod::Post, HttpMethod::Put, HttpMethod::Patch,
                         HttpMethod::Delete, HttpMethod::Head}) {
        // Every method gets a 204, so the status check at the end of each case holds whatever
        // method the case uses.
        fake_->on(m, "*", FakeReply::empty(204));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing per case makes requests()[0] this case's own request.
        fake_->clearRequests();
        HttpRequest r;
        r.method = c.method;
        r.url = c.url;
        r.parameters = c.params;
        r.encoding = c.encoding;
        r.headers = c.headers;
        auto outcome = send(r);
        MainLoop::main().runUntilIdle();
        ASSERT_EQ(fake_->requests().size(), 1u);
        const TransportRequest& sent = fake_->requests()[0];
        EXPECT_EQ(sent.method, c.method);
        EXPECT_EQ(sent.url, c.sentUrl);
        EXPECT_EQ(sent.body, c.body);
        // The lookup is by "Content-Type", yet it finds the patch case's "content-type"; header
        // keys therefore match regardless of case.
        auto type = sent.headers.find("Content-Type");
        EXPECT_EQ(type == sent.headers.end() ? std::nullopt : std::optional(type->second),
                  c.contentType);
        EXPECT_EQ(outcome->response.status, 204);
    }
}

TEST_F(HttpSessionTest, DefaultHeadersComeFromTheBundlesAndTheDeviceAndCallerFieldsWin) {
    // A real Info.plist in a temporary app folder supplies the executable name, identifier, short
    // version and build that the User-Agent is built from.
    std::string folder = documents() + "/Host.app";
    ASSERT_TRUE(Files::createDirectories(folder));
    ASSERT_TRUE(Files::writeWhole(
        folder + "/Info.plist",
        writePropertyListXml(PlistValue::Dictionary{{"CFBundleExecutable", "Tracker"},
                                                    {"CFBundleIdentifier", "com.example.tracker"},
                                                    {"CFBundleShortVersionString", "3.1"},
                                                    {"CFBundleVersion", "77"}})));
    Bundle::main().setPath(folder);
    Application::shared().device().systemVersion = "17.4";
    // Seven languages are given, but Accept-Language keeps only the first six, with q dropping by
    // 0.1 from 1.0, so "nl" is left out.
    Bundle::setPreferredLanguages({"it-IT", "en", "fr", "de", "es", "pt", "nl"});

    fake_->on(HttpMethod::Get, "*", FakeReply::empty(204));
    HttpRequest custom = get();
    custom.headers = {{"user-agent", "Custom/1"}, {"X-Quorvel-Platform", "ios-17.4"}};
    send(get());
    send(custom);
    MainLoop::main().runUntilIdle();
    ASSERT_EQ(fake_->requests().size(), 2u);

    const HttpHeaders& plain = fake_->requests()[0].headers;
    EXPECT_EQ(plain.at("Accept-Language"),
              "it-IT;q=1.0, en;q=0.9, fr;q=0.8, de;q=0.7, es;q=0.6, pt;q=0.5");
    // Format: Executable/ShortVersion (identifier; build:Build; iOS system) Quorvel/framework
    // short version, with "0" when the framework has none.
    EXPECT_EQ(plain.at("User-Agent"),
              "Tracker/3.1 (com.example.tracker; build:77; iOS 17.4) Quorvel/" +
                  Bundle::framework().shortVersion().value_or("0"));
    EXPECT_FALSE(plain.at("Accept-Encoding").empty());
    // Exactly three default headers: language, agent and encoding.
    EXPECT_EQ(plain.size(), 3u);

    const HttpHeaders& overridden = fake_->requests()[1].headers;
    // Four: the caller's user-agent replaces the default one, the caller's platform header is
    // added, and Accept-Language and Accept-Encoding remain.
    EXPECT_EQ(overridden.size(), 4u);
    ASSERT_EQ(overridden.count("User-Agent"), 1u);
    // A caller's field replaces the default one and keeps the caller's spelling of the key.
    EXPECT_EQ(overridden.find("User-Agent")->first, "user-agent");  // the caller's spelling
    EXPECT_EQ(overridden.at("User-Agent"), "Custom/1");
    EXPECT_EQ(overridden.at("X-Quorvel-Platform"), "ios-17.4");
}

TEST_F(HttpSessionTest, DefaultHeadersTolerateAMissingInfoPlistAndNoLanguages) {
    Bundle::main().setPath(documents() + "/Missing.app");
    Bundle::setPreferredLanguages({});
    HttpHeaders headers = HttpSession::shared().defaultHeaders();
    // With no languages at all, English alone is sent, at q=1.0.
    EXPECT_EQ(headers.at("Accept-Language"), "en;q=1.0");
    // rfind at position 0 checks a prefix: every bundle field reads "Unknown" when Info.plist is
    // missing, and the system version follows.
    EXPECT_EQ(headers.at("User-Agent").rfind("Unknown/Unknown (Unknown; build:Unknown; iOS ", 0),
              0u);
}

TEST_F(HttpSessionTest, UploadBuildsOneFilePartFromTheFileAsItIsAfterTheCallReturns) {
    fake_->on(HttpMethod::Post, "https://crash.test/*", FakeReply::json(201, {{"id", "c1"}}));
    std::string path = documents() + "/QVLogs.log";
    ASSERT_TRUE(Files::writeWhole(path, "old"));
    bool bodyBuilt = false;
    UploadRequest request;
    request.url = "https://crash.test/api/2/apps/abc/crashes/upload";
    request.filePath = path;
    request.fieldName = "log";
    request.bodyBuilt = [&] { bodyBuilt = true; };
    auto outcome = upload(request);
    // The file is rewritten after upload() has returned, and its new content is what gets sent, so
    // the body is built from the file only on the loop turn.
    ASSERT_TRUE(Files::writeWhole(path, "line one\nline two\n"));  // after the call returned
    EXPECT_FALSE(bodyBuilt);
    MainLoop::main().runUntilIdle();

    ASSERT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->calledInsideTheCall);
    EXPECT_TRUE(bodyBuilt);
    EXPECT_EQ(outcome->response.status, 201);
    ASSERT_EQ(fake_->requests().size(), 1u);
    const TransportRequest& sent = fake_->requests()[0];
    const std::string& type = sent.headers.at("Content-Type");
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
    // The boundary is whatever follows '=' in the Content-Type header; the body is checked against
    // it exactly, with CR LF line ends and a closing "--".
    std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(sent.body, "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"log\"; "
                             "filename=\"QVLogs.log\"\r\nContent-Type: text/plain\r\n\r\n"
                             "line one\nline two\n\r\n--" +
                             boundary + "--\r\n");
    EXPECT_TRUE(sent.headers.count("User-Agent"));
}

TEST_F(HttpSessionTest, UploadContentTypeFollowsTheExtension) {
    struct Case {
        const char* file;
        const char* type;
    };
    // The extension is matched regardless of case (REPORT.JSON), an unknown one becomes
    // application/octet-stream, and an empty file still gets its type.
    const std::vector<Case> cases = {{"report.log", "text/plain"},
                                     {"REPORT.JSON", "application/json"},
                                     {"dump.xyz", "application/octet-stream"},
                                     {"empty.txt", "text/plain"}};
    fake_->on(HttpMethod::Put, "*", FakeReply::empty(200));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fake_->clearRequests();
        std::string path = documents() + "/" + c.file;
        ASSERT_TRUE(Files::writeWhole(path, std::string(c.file) == "empty.txt" ? "" : "x"));
        UploadRequest request;
        request.method = HttpMethod::Put;
        request.url = "https://crash.test/upload";
        request.filePath = path;
        request.fieldName = "file";
        upload(request);
        MainLoop::main().runUntilIdle();
        ASSERT_EQ(fake_->requests().size(), 1u);
        EXPECT_NE(fake_->requests()[0].body.find(std::string("name=\"file\"; filename=\"") +
                                                 c.file + "\"\r\nContent-Type: " + c.type + "\r\n"),
                  std::string::npos);
    }
}

TEST_F(HttpSessionTest, UploadWhoseBodyCannotBeBuiltFailsWithoutStatusAndSendsNothing) {
    std::string noExtension = documents() + "/crashlog";
    ASSERT_TRUE(Files::writeWhole(noExtension, "x"));
    ASSERT_TRUE(Files::createDirectories(documents() + "/folder.log"));
    fake_->on(HttpMethod::Post, "*", FakeReply::empty(200));
    // A missing file, a file without an extension and a directory named like a log all fail,
    // whereas an unknown extension is accepted; bodyBuilt is never called for them.
    for (const std::string& path :
         {documents() + "/missing.log", noExtension, documents() + "/folder.log"}) {
        SCOPED_TRACE(path);
        bool bodyBuilt = false;
        UploadRequest request;
        request.url = "https://crash.test/upload";
        request.filePath = path;
        request.fieldName = "log";
        request.bodyBuilt = [&] { bodyBuilt = true; };
        auto outcome = upload(request);
        MainLoop::main().runUntilIdle();
        ASSERT_EQ(outcome->calls, 1);
        EXPECT_FALSE(outcome->calledInsideTheCall);
        EXPECT_FALSE(bodyBuilt);
        EXPECT_FALSE(outcome->response.sent);
        EXPECT_FALSE(outcome->response.status.has_value());
        // The failure text names the body, which tells this case apart from a transport failure.
        EXPECT_NE(outcome->response.failure.find("could not be built"), std::string::npos);
    }
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(HttpSessionTest, FakeDelaysInLoopTimeAndTimesOutLikeTheClient) {
    HttpConfiguration config;
    // A 30 s timeout lies between the 5 s delay and the 600 s delay, so one request is answered
    // and the other times out.
    config.timeout = std::chrono::seconds(30);
    HttpSession::shared().setConfiguration(config);
    fake_->on(HttpMethod::Get, kUrl + "/slow", FakeReply::json(200, {{"ok", 1}}).after(seconds(5)));
    fake_->on(HttpMethod::Get, kUrl + "/stuck",
              FakeReply::json(200, {{"ok", 1}}).after(seconds(600)));
    TimePoint start = Clock::now();
    auto slow = send(get(kUrl + "/slow"));
    auto stuck = send(get(kUrl + "/stuck"));
    MainLoop::main().runFor(std::chrono::minutes(20));

    ASSERT_EQ(slow->calls, 1);
    EXPECT_EQ(slow->answeredAt, start + std::chrono::seconds(5));
    EXPECT_EQ(slow->response.status, 200);
    ASSERT_EQ(stuck->calls, 1);
    // The stuck request ends at exactly 30 s with no status, and the fake no longer holds it in
    // flight.
    EXPECT_EQ(stuck->answeredAt, start + std::chrono::seconds(30));
    EXPECT_FALSE(stuck->response.status.has_value());
    EXPECT_NE(stuck->response.failure.find("timed out"), std::string::npos);
    EXPECT_EQ(fake_->inFlightCount(), 0u);
}

TEST_F(HttpSessionTest, FakeMatchesMethodAndPatternLaterHandlersWinUnmatchedGetsNoReply) {
    fake_->on(HttpMethod::Get, "https://api.test/v2/modules/*/positions*",
              FakeReply::json(200, {{"who", "first"}}));
    // Registered later, so for a URL both patterns match, this handler wins; "limit=2" matches
    // only the first pattern.
    fake_->on(HttpMethod::Get, "https://api.test/v2/modules/*/positions?limit=1",
              [](const TransportRequest& r) {
                  return FakeReply::json(200, {{"who", "second"}, {"url", r.url}});
              });
    auto a = send(get("https://api.test/v2/modules/d1/positions?limit=1"));
    auto b = send(get("https://api.test/v2/modules/d1/positions?limit=2"));
    HttpRequest post = get("https://api.test/v2/modules/d1/positions");
    post.method = HttpMethod::Post;
    auto c = send(post);
    MainLoop::main().runUntilIdle();
    EXPECT_EQ(a->response.json->at("who"), "second");
    EXPECT_EQ(b->response.json->at("who"), "first");
    // A request that no handler matches still counts as sent, but comes back without a status.
    EXPECT_FALSE(c->response.status.has_value());
    EXPECT_TRUE(c->response.sent);
    EXPECT_EQ(fake_->requestsMatching(HttpMethod::Get, "*/positions*").size(), 2u);
    EXPECT_EQ(fake_->requestsMatching(HttpMethod::Post, "*").size(), 1u);

    // '*' matches any run of characters, including none, and a pattern has to cover the whole
    // string.
    EXPECT_TRUE(FakeHttpTransport::matches("a*c", "abbbc"));
    EXPECT_TRUE(FakeHttpTransport::matches("*", ""));
    EXPECT_FALSE(FakeHttpTransport::matches("a*c", "abcd"));
    EXPECT_FALSE(FakeHttpTransport::matches("abc", "ab"));
}

// A transport that answers twice, at once, inside send().
class EagerTwiceTransport : public HttpTransport {
public:
    // Calls done twice synchronously, first with 200 and "1" and then with 500, to check that the
    // session delivers only one answer and defers it.
    void send(TransportRequest, std::function<void(TransportReply)> done) override {
        TransportReply first;
        first.status = 200;
        first.body = "1";
        TransportReply second;
        second.status = 500;
        done(first);
        done(second);
    }
    std::size_t inFlightCount() const override { return 0; }
};

TEST_F(HttpSessionTest, CompletionRunsExactlyOnceEvenWhenATransportAnswersTwiceInsideTheCall) {
    HttpSession::shared().setTransport(std::make_shared<EagerTwiceTransport>());
    auto outcome = send(get());
    EXPECT_EQ(outcome->calls, 0);
    // Still pending after the call, because even an answer given inside send() is delivered on a
    // later turn.
    EXPECT_EQ(HttpSession::shared().pendingCount(), 1u);
    MainLoop::main().runUntilIdle();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_FALSE(outcome->calledInsideTheCall);
    // The first answer wins: a status of 200, and the body "1" parsed as the JSON number 1.
    EXPECT_EQ(outcome->response.status, 200);
    EXPECT_EQ(outcome->response.json, json(1));
    EXPECT_EQ(HttpSession::shared().pendingCount(), 0u);
}

TEST_F(HttpSessionTest, ReplacingTheTransportMidFlightStillAnswersTheEarlierRequest) {
    fake_->on(HttpMethod::Get, "*", FakeReply::json(200, {{"from", "old"}}).after(seconds(3)));
    auto early = send(get());
    auto replacement = std::make_shared<FakeHttpTransport>();
    replacement->on(HttpMethod::Get, "*", FakeReply::json(200, {{"from", "new"}}));
    HttpSession::shared().setTransport(replacement);
    // Dropping the test's own pointer leaves the session as the only holder of the old transport,
    // which must still deliver the 3 s reply.
    fake_.reset();  // the session keeps the old transport while it has a request in flight
    auto late = send(get());
    MainLoop::main().runFor(seconds(10));
    ASSERT_EQ(early->calls, 1);
    EXPECT_EQ(early->response.json->at("from"), "old");
    ASSERT_EQ(late->calls, 1);
    EXPECT_EQ(late->response.json->at("from"), "new");
}

TEST_F(HttpSessionTest, MethodNamesAreUpperCase) {
    const std::vector<std::pair<HttpMethod, std::string>> names = {
        {HttpMethod::Options, "OPTIONS"}, {HttpMethod::Get, "GET"},
        {HttpMethod::Head, "HEAD"},       {HttpMethod::Post, "POST"},
        {HttpMethod::Put, "PUT"},         {HttpMethod::Patch, "PATCH"},
        {HttpMethod::Delete, "DELETE"},   {HttpMethod::Trace, "TRACE"},
        {HttpMethod::Connect, "CONNECT"}};
    // Each enumerator maps to its upper-case HTTP token.
    for (const auto& [method, name] : names) {
        EXPECT_EQ(httpMethodName(method), name);
    }
}

}  // namespace
