// The backend contract the emulator plays, spoken to over real HTTPS with the HTTP client.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "backend-emulator/BackendContract.h"
#include "backend-emulator/BackendEmulator.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/http/UrlEncoding.h"
#include "platform/mainloop/MainLoop.h"
#include "support/NetworkGuard.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using namespace quorvel::emulator;
using nlohmann::json;
using quorvel::test::PlatformTest;

namespace {

// Markers around the exception text of a crash report; the parser is tested both with and without
// the end marker.
const std::string kStart = "---------------START-EXCEPTION----------------\n";
const std::string kEnd = "\n----------------END-EXCEPTION-----------------\n\n";

// Builds the 12 header lines of a crash report with the given reporter key, followed by a single
// blank line. The key follows its colon with no space, and parseCrashReport is expected to return
// it unchanged.
std::string reportHeader(const std::string& key) {
    return "Package: org.quorvel.framework\nVersion: 1.2.0\nBuild: 12\nOS: 12.4\nModel: iPhone\n"
           "App Name: org.example.host\nApp Version: 3.1\nApp Build: 31\n"
           "Date: 2026-03-03 09:00:00 +0000\nId Client App: cli-1\nCrashReporter Key:" +
           key + "\nDevice Id: dev-1\n\n";
}

// Each test gets a fresh emulator and contract with one client app under mobile key mk-1. The HTTP
// client is pointed at loopback and made to trust the emulator's certificate authority, so real
// HTTPS requests succeed.
class BackendContractTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        backend_.addClientApp("mk-1", "app-1", "org.example.host");
        std::string error;
        // Port 0 is passed; the tests read the actual port back through port() and baseUrl().
        ASSERT_TRUE(emulator_.start(0, &error)) << error;
        quorvel::test::useLoopbackHttp();
        quorvel::test::trustCertificateFile(emulator_.caFile());
    }
    void TearDown() override {
        // Stopped before the platform teardown runs.
        emulator_.stop();
        PlatformTest::TearDown();
    }

    // Sends one request and spins the main loop until its callback has run, which makes the call
    // synchronous. The locals captured by reference stay valid because the method does not return
    // before the wait ends.
    HttpResponse call(HttpMethod method, const std::string& path, std::optional<json> body,
                      const std::string& bearer) {
        HttpRequest r;
        r.method = method;
        r.url = emulator_.baseUrl() + path;
        r.parameters = std::move(body);
        // An empty bearer sends no Authorization header at all; the host endpoint test uses this
        // for an unauthenticated call.
        if (!bearer.empty()) {
            r.headers["Authorization"] = "Bearer " + bearer;
        }
        int calls = 0;
        HttpResponse response;
        HttpSession::shared().request(r, [&](const HttpResponse& answer) {
            ++calls;
            response = answer;
        });
        // If the callback does not run within the limit, the expectation fails and a default
        // HttpResponse is returned.
        EXPECT_TRUE(MainLoop::main().runUntil([&] { return calls > 0; }, std::chrono::hours(1)));
        return response;
    }

    // Performs a client-credentials grant with a form-encoded body and Basic authorization. basic
    // is sent as given, so the mobile key is used raw, while device credentials go through
    // clientToken first. Returns an empty string when the reply is not a JSON object or lacks
    // access_token.
    std::string token(const std::string& basic) {
        HttpRequest r;
        r.method = HttpMethod::Post;
        r.url = emulator_.baseUrl() + BackendEmulator::kTokenPath;
        r.parameters = json{{"grant_type", "client_credentials"}};
        r.encoding = ParameterEncoding::UrlForm;
        r.headers["Authorization"] = "Basic " + basic;
        int calls = 0;
        std::string accessToken;
        HttpSession::shared().request(r, [&](const HttpResponse& answer) {
            ++calls;
            if (answer.json && answer.json->is_object()) {
                accessToken = answer.json->value("access_token", "");
            }
        });
        EXPECT_TRUE(MainLoop::main().runUntil([&] { return calls > 0; }, std::chrono::hours(1)));
        return accessToken;
    }

    std::string clientToken(const DeviceCredentials& device) {
        std::string pair = device.clientId + ":" + device.clientSecret;
        // Base64 of id:secret needs 4 characters per started group of 3 bytes, plus one for the
        // NUL the encoder writes. For example, cli-1:sec-1 is 11 bytes, giving 16 characters in a
        // 17-byte buffer.
        std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()),
                                static_cast<int>(pair.size()));
        // Drops the NUL by keeping only the count the encoder returned.
        encoded.resize(static_cast<std::size_t>(n));
        return token(encoded);
    }

    BackendEmulator emulator_;
    // Declared after emulator_, so it is constructed from an emulator that already exists.
    BackendContract backend_{emulator_};
};

TEST_F(BackendContractTest, EnrolmentGivesCredentialsThatReachOnlyTheDevicesOwnResources) {
    // A token for the mobile key reads the client app and enrols a module; the enrolment reply's
    // client id and secret become the device's credentials.
    std::string mobileToken = token("mk-1");
    ASSERT_FALSE(mobileToken.empty());

    HttpResponse app = call(HttpMethod::Get, "/v2/client-app", std::nullopt, mobileToken);
    ASSERT_EQ(app.status, 200);
    EXPECT_EQ(*app.json, (json{{"id", "app-1"}, {"bundleId", "org.example.host"}}));

    json document = {{"hostApp", {{"bundleId", "org.example.host"}}}, {"customId", ""}};
    HttpResponse enrolment = call(HttpMethod::Post, "/v2/modules", document, mobileToken);
    ASSERT_EQ(enrolment.status, 201);
    const json& reply = *enrolment.json;
    std::string deviceId = reply["module"]["id"];
    DeviceCredentials device{deviceId, reply["client"]["id"], reply["client"]["secret"]};
    EXPECT_EQ(reply["module"]["hostApp"]["clientAppId"], "app-1");
    // The contract keeps the same secret it returned.
    EXPECT_EQ(backend_.credentials(deviceId)->clientSecret, device.clientSecret);

    // A mobile-key token is not enough for the device's resources; its client token is.
    EXPECT_EQ(
        call(HttpMethod::Patch, "/v2/modules/" + deviceId, json{{"customId", "x"}}, mobileToken)
            .status,
        401);
    // The mobile-key token gets 401 on the device's module, while the client token built from the
    // enrolment's credentials gets 200. The patch merges: the hostApp bundleId stays and
    // versionName is added.
    std::string client = clientToken(device);
    ASSERT_FALSE(client.empty());
    HttpResponse patched =
        call(HttpMethod::Patch, "/v2/modules/" + deviceId,
             json{{"customId", "c-9"}, {"hostApp", {{"versionName", "3.1"}}}}, client);
    ASSERT_EQ(patched.status, 200);
    EXPECT_EQ(patched.json->at("customId"), "c-9");
    EXPECT_EQ(patched.json->at("hostApp").at("bundleId"), "org.example.host");
    EXPECT_EQ(patched.json->at("hostApp").at("versionName"), "3.1");
    EXPECT_EQ(patched.json->at("id"), deviceId);

    // Another device's client cannot touch it; an unknown device is not found.
    DeviceCredentials other{"dev-other", "cli-other", "sec-other"};
    // A second device gets its own token: 403 marks a known module owned by another device, and
    // 404 marks a module that does not exist.
    backend_.addDevice(other);
    std::string otherToken = clientToken(other);
    EXPECT_EQ(call(HttpMethod::Patch, "/v2/modules/" + deviceId, json::object(), otherToken).status,
              403);
    EXPECT_EQ(call(HttpMethod::Patch, "/v2/modules/nobody", json::object(), client).status, 404);

    // Neither the client secret nor the mobile key is written into the dump.
    std::string dump = backend_.dump().dump();
    // The dump may name the device but must hold neither secret.
    EXPECT_EQ(dump.find(device.clientSecret), std::string::npos);
    EXPECT_EQ(dump.find("mk-1"), std::string::npos);
    EXPECT_NE(dump.find(deviceId), std::string::npos);
}

TEST_F(BackendContractTest, PositionsAreStoredConfirmedAndReadBackAsPagedHistory) {
    DeviceCredentials device{"dev-1", "cli-1", "sec-1"};
    backend_.addDevice(device);
    std::string client = clientToken(device);

    json items = json::array();
    // Creates 26 positions a minute apart, one more than the 25 that the later POST succeeds with.
    for (int i = 0; i < 26; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-03-02T09:%02d:00Z", i);
        items.push_back({{"timestamp", stamp},
                         {"confirmedAt", stamp},
                         {"lat", 45.0 + i * 0.001},
                         {"lng", 9.0},
                         {"accuracy", 10},
                         {"motionActivity", "walking"},
                         {"battery", {{"level", 0.5}}}});
    }
    std::string positions = "/v2/modules/dev-1/positions";
    // The 26-item batch is rejected whole, and nothing is stored.
    EXPECT_EQ(call(HttpMethod::Post, positions, json{{"items", items}}, client).status, 400);
    EXPECT_EQ(backend_.positions("dev-1").size(), 0u);

    json first(items.begin(), items.begin() + 25);
    HttpResponse stored = call(HttpMethod::Post, positions, json{{"items", first}}, client);
    ASSERT_EQ(stored.status, 201);
    ASSERT_EQ(stored.json->at("items").size(), 25u);
    // Items come back in order with ids assigned, so index 24 is the 09:24 position.
    std::string lastId = stored.json->at("items")[24]["id"];
    EXPECT_EQ(stored.json->at("items")[24]["timestamp"], "2026-03-02T09:24:00Z");

    HttpResponse confirmed = call(HttpMethod::Patch, positions + "/" + lastId,
                                  json{{"confirmedAt", "2026-03-02T10:00:00Z"}}, client);
    ASSERT_EQ(confirmed.status, 200);
    EXPECT_EQ(confirmed.json->at("id"), lastId);
    EXPECT_EQ(confirmed.json->at("confirmedAt"), "2026-03-02T10:00:00Z");
    EXPECT_EQ(call(HttpMethod::Patch, positions + "/unknown",
                   json{{"confirmedAt", "2026-03-02T10:00:00Z"}}, client)
                  .status,
              404);

    // 150 more positions an hour later: three pages of history, newest first.
    json later = json::array();
    // Timestamps run from 10:00:30 to 12:29:30; i = 149 gives hour 10 + 2 and minute 29, the
    // newest position, which is expected first.
    for (int i = 0; i < 150; ++i) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-03-02T%02d:%02d:%02dZ", 10 + i / 60, i % 60, 30);
        later.push_back({{"timestamp", stamp}, {"confirmedAt", stamp}, {"lat", 1}, {"lng", 2}});
    }
    backend_.addPositions("dev-1", later);
    // The window starts at 10:00, with colons percent-encoded, so the 25 positions at 09:xx are
    // left out and exactly 150 are paged: 100, then 50. sort=-time puts the newest first.
    auto page = [&](int offset) {
        return call(HttpMethod::Get,
                    "/v1/devices/dev-1/positions?limit=100&offset=" + std::to_string(offset) +
                        "&from=2026-03-02T10%3A00%3A00Z&to=2026-03-03T00%3A00%3A00Z&sort=-time",
                    std::nullopt, client);
    };
    HttpResponse one = page(0);
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(one.json->at("items").size(), 100u);
    EXPECT_EQ(one.json->at("paging").at("hasMore"), true);
    EXPECT_EQ(one.json->at("items")[0]["timestamp"], "2026-03-02T12:29:30Z");
    // History items leave out the battery field.
    EXPECT_FALSE(one.json->at("items")[0].contains("battery"));
    HttpResponse two = page(100);
    EXPECT_EQ(two.json->at("items").size(), 50u);
    EXPECT_EQ(two.json->at("paging").at("hasMore"), false);
    // 100 is the largest page size accepted.
    EXPECT_EQ(call(HttpMethod::Get, "/v1/devices/dev-1/positions?limit=101&offset=0", std::nullopt,
                   client)
                  .status,
              400);

    json activity = {{"startedAt", "2026-03-02T09:00:00Z"},
                     {"type", "walking"},
                     {"confidence", 75},
                     {"isLast", true}};
    HttpResponse pushed = call(HttpMethod::Post, "/v2/modules/dev-1/motion-activities",
                               json{{"items", {activity}}}, client);
    ASSERT_EQ(pushed.status, 201);
    // Stored activities are echoed back as sent.
    EXPECT_EQ(pushed.json->at("items"), json::array({activity}));
    // An activity with only a type is rejected.
    EXPECT_EQ(call(HttpMethod::Post, "/v2/modules/dev-1/motion-activities",
                   json{{"items", {{{"type", "walking"}}}}}, client)
                  .status,
              400);
}

TEST_F(BackendContractTest, AConfirmationReachesThePositionOfItsIdHoweverItWasStored) {
    // Positions stored at set-up and by POST, with an id of their own or one the backend gives,
    // an id stored twice, ids also stored by another device.
    DeviceCredentials device{"dev-1", "cli-1", "sec-1"};
    DeviceCredentials other{"dev-2", "cli-2", "sec-2"};
    backend_.addDevice(device);
    backend_.addDevice(other);
    const std::string client = clientToken(device);
    auto position = [](const std::string& id, int minute) {
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "2026-03-02T09:%02d:00Z", minute);
        json p = {{"timestamp", stamp}, {"lat", 45.0 + minute * 0.001}, {"lng", 9.0}};
        if (!id.empty()) {
            p["id"] = id;
        }
        return p;
    };
    // Sets the index order of dev-1: 0 has no id (minute 0) and 1 is set-up. The POST below
    // appends 2 with no id, 3 own, 4 and 5 twice, and 6 on-both.
    backend_.addPositions("dev-1", json::array({position("", 0), position("set-up", 1)}));
    backend_.addPositions("dev-2", json::array({position("on-both", 2), position("elsewhere", 3)}));
    const std::string positions = "/v2/modules/dev-1/positions";
    HttpResponse posted = call(HttpMethod::Post, positions,
                               json{{"items",
                                     {position("", 4), position("own", 5), position("twice", 6),
                                      position("twice", 7), position("on-both", 8)}}},
                               client);
    ASSERT_EQ(posted.status, 201);
    // The ids the backend gave to the two positions sent without one.
    const std::string givenAtSetUp = backend_.positions("dev-1")[0]["id"];
    const std::string givenOnPost = posted.json->at("items")[0]["id"];

    struct Case {
        const char* name;
        std::string id;
        std::optional<std::size_t> confirmed;  // which of the device's positions; none: 404
    };
    // The expected indexes follow that order. twice hits index 4, the first of its two positions,
    // and on-both hits dev-1's index 6, not the copy on dev-2.
    const Case cases[] = {
        {"an id given at set-up", givenAtSetUp, 0},
        {"its own id, at set-up", "set-up", 1},
        {"an id given by the POST", givenOnPost, 2},
        {"its own id, by the POST", "own", 3},
        {"an id stored twice: its first position", "twice", 4},
        {"an id the other device stores too", "on-both", 6},
        {"an id confirmed before, confirmed anew", "own", 3},
        {"an id of the other device's only", "elsewhere", std::nullopt},
        {"an id nobody stores", "unknown", std::nullopt},
    };
    json expected = backend_.positions("dev-1");
    const json otherDevice = backend_.positions("dev-2");
    // Each confirmation gets its own minute from 10:00, so confirming own again at 10:06 can be
    // told apart from its first confirmation at 10:03.
    int minute = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char at[32];
        std::snprintf(at, sizeof at, "2026-03-02T10:%02d:00Z", minute++);
        HttpResponse answer =
            call(HttpMethod::Patch, positions + "/" + c.id, json{{"confirmedAt", at}}, client);
        if (c.confirmed) {
            ASSERT_EQ(answer.status, 200);
            // The reply must be the whole stored position, with only confirmedAt changed.
            expected[*c.confirmed]["confirmedAt"] = at;
            EXPECT_EQ(*answer.json, expected[*c.confirmed]);
        } else {
            EXPECT_EQ(answer.status, 404);
        }
        // That position alone changed, in place; the other device's are as they were.
        EXPECT_EQ(backend_.positions("dev-1"), expected);
        // Checked after every case, including the 404 ones.
        EXPECT_EQ(backend_.positions("dev-2"), otherDevice);
    }
    // A position stored after confirmations is found too; what the backend holds says so.
    backend_.addPositions("dev-1", json::array({position("later", 9)}));
    // Positions added after the confirmations are searched too.
    ASSERT_EQ(call(HttpMethod::Patch, positions + "/later",
                   json{{"confirmedAt", "2026-03-02T11:00:00Z"}}, client)
                  .status,
              200);
    expected.push_back(position("later", 9));
    expected.back()["confirmedAt"] = "2026-03-02T11:00:00Z";
    // The dump's positions for dev-1 must equal the expected array, with the new position
    // confirmed at the end.
    EXPECT_EQ(backend_.dump()["devices"]["dev-1"]["positions"], expected);
}

TEST_F(BackendContractTest, GroupsAreFoundByTheirWholeNameAcrossPagesAndJoined) {
    DeviceCredentials device{"dev-1", "cli-1", "sec-1"};
    backend_.addDevice(device);
    std::string client = clientToken(device);
    // The name holds a slash, an ampersand, a hash and spaces, which must be percent-encoded to
    // survive the query.
    const std::string name = "a/b & c#d e";
    // With pages of two, the three groups of that name need two pages.
    backend_.setGroupPageSize(2);
    for (const char* id : {"g1", "g2", "g3"}) {
        backend_.addGroup({{"id", id}, {"name", name}, {"labels", json::array()}});
    }
    // g4's name is a prefix of the searched name and must not match; only the whole name counts.
    backend_.addGroup({{"id", "g4"}, {"name", "a/b "}, {"labels", json::array()}});

    std::string lookup = "/v1/project/groups?name=" + percentEncode(name);
    HttpResponse first = call(HttpMethod::Get, lookup, std::nullopt, client);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.json->at("items").size(), 2u);
    // The next offset comes back as a string.
    EXPECT_EQ(first.json->at("paging").at("next").at("offset"), "2");
    HttpResponse second = call(HttpMethod::Get, lookup + "&offset=2", std::nullopt, client);
    ASSERT_EQ(second.json->at("items").size(), 1u);
    EXPECT_EQ(second.json->at("items")[0]["id"], "g3");
    EXPECT_FALSE(second.json->at("paging").contains("next"));

    // Joining a known group succeeds and an unknown one is not found, so only g3 ends up on the
    // device.
    EXPECT_EQ(call(HttpMethod::Post, "/v1/devices/dev-1/groups", json{{"id", "g3"}}, client).status,
              201);
    EXPECT_EQ(call(HttpMethod::Post, "/v1/devices/dev-1/groups", json{{"id", "g9"}}, client).status,
              404);
    EXPECT_EQ(backend_.groupsOf("dev-1"), std::vector<std::string>{"g3"});
}

TEST_F(BackendContractTest, CrashReportsAreParsedIntoHeaderAndException) {
    struct Case {
        std::string content;
        bool parses;
    };
    // This is the text between the markers, starting with a newline; the parser must return it
    // exactly.
    std::string exception = "\nOccurred at 2026-03-02 09:00:00 +0000:\nTerminating app ...";
    std::string good =
        reportHeader("0F1E2D3C-0000-4000-8000-00000000ABCD") + kStart + exception + kEnd;
    std::string noBlank = reportHeader("K");
    // Only the first Build: is changed, the one on the third header line, so App Build stays
    // intact.
    noBlank.replace(noBlank.find("Build: "), 7, "Build:");
    // Only the first case is well formed; each of the others differs from a well-formed report in
    // one place.
    const Case cases[] = {
        {good, true},
        {reportHeader("K") + "\n" + kStart + exception + kEnd, false},  // two empty lines
        {reportHeader("K") + kStart + exception, false},                // no end marker
        {good.substr(good.find("Version")), false},                     // no Package line
        {noBlank + kStart + exception + kEnd, false},
    };
    for (const auto& c : cases) {
        std::string error;
        auto report = BackendContract::parseCrashReport(c.content, &error);
        EXPECT_EQ(report.has_value(), c.parses) << c.content << " / " << error;
    }
    // A null error pointer is accepted.
    auto report = BackendContract::parseCrashReport(good, nullptr);
    ASSERT_TRUE(report);
    // All 12 header lines are kept, and values come back by their key.
    EXPECT_EQ(report->header.size(), 12u);
    EXPECT_EQ(report->value("CrashReporter Key"), "0F1E2D3C-0000-4000-8000-00000000ABCD");
    EXPECT_EQ(report->value("Id Client App"), "cli-1");
    EXPECT_EQ(report->exception, exception);

    // Through the service: the one "log" part is parsed; another application is unknown.
    backend_.setCrashAppId("0123456789abcdef0123456789abcdef");
    // The report is written to a file so the upload sends it as a multipart part named log.
    std::string path = documents() + "/QVLogs.log";
    ASSERT_TRUE(Files::writeWhole(path, good));
    auto upload = [&](const std::string& appId) {
        UploadRequest u;
        u.url = emulator_.baseUrl() + "/api/2/apps/" + appId + "/crashes/upload";
        u.filePath = path;
        u.fieldName = "log";
        int calls = 0;
        HttpResponse response;
        HttpSession::shared().upload(u, [&](const HttpResponse& r) {
            ++calls;
            response = r;
        });
        EXPECT_TRUE(MainLoop::main().runUntil([&] { return calls > 0; }, std::chrono::hours(1)));
        return response;
    };
    // Only the app id registered through setCrashAppId is accepted. Any other id gets 404 and
    // stores nothing, which leaves one report named after the uploaded file.
    EXPECT_EQ(upload("0123456789abcdef0123456789abcdef").status, 201);
    EXPECT_EQ(upload("ffffffffffffffffffffffffffffffff").status, 404);
    ASSERT_EQ(backend_.crashReports().size(), 1u);
    EXPECT_EQ(backend_.crashReports()[0].fileName, "QVLogs.log");
    EXPECT_EQ(backend_.crashReports()[0].exception, exception);
}

TEST_F(BackendContractTest, HostEndpointRecordsForwardedPositionsAndChecksItsOwnKeyOnly) {
    // The host endpoint requires the X-Api-Key header with the value host-key.
    backend_.requireHostHeader("X-Api-Key", "host-key");
    json body = {{"items", {{{"deviceId", "dev-1"}, {"custom", nullptr}}}}};
    // The query begins with an empty parameter followed by an encoded ampersand; the recorded tag
    // must decode to a&b.
    std::string path = BackendContract::kHostEndpointPath + "?&tag=a%26b";
    // Without the header, the call is refused.
    EXPECT_EQ(call(HttpMethod::Post, path, body, "").status, 401);

    HttpRequest r;
    r.method = HttpMethod::Post;
    r.url = emulator_.baseUrl() + path;
    r.parameters = body;
    r.headers["X-Api-Key"] = "host-key";
    int calls = 0;
    HttpSession::shared().request(r, [&](const HttpResponse& answer) {
        ++calls;
        // The status, checked inside the callback, must be 200.
        EXPECT_EQ(answer.status, 200);
    });
    ASSERT_TRUE(MainLoop::main().runUntil([&] { return calls > 0; }, std::chrono::hours(1)));
    auto batches = backend_.forwardedBatches();
    ASSERT_EQ(batches.size(), 1u);
    // The batch keeps the items as posted, including the null custom field.
    EXPECT_EQ(batches[0].items, body["items"]);
    EXPECT_EQ(batches[0].query.find("tag")->second, "a&b");
    // The URL the contract gives the host names localhost and the emulator's actual port.
    EXPECT_EQ(backend_.hostEndpointUrl(),
              "https://localhost:" + std::to_string(emulator_.port()) + "/host/positions");
    // The dump shows the host's header names, never their values.
    EXPECT_EQ(backend_.dump().dump().find("host-key"), std::string::npos);
}

}  // namespace
