// Each endpoint's method, URL, body and headers as the backend emulator receives them.
#include <functional>
#include <string>
#include <vector>

#include "base/VersionAndBuildUtility.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/http/UrlEncoding.h"
#include "positions/ActivityInfo.h"
#include "registration_model/ModuleKeys.h"
#include "support/BackendFixture.h"
#include "transport/CustomEndpoint.h"
#include "transport/ModuleRegisteredConn.h"
#include "transport/ModuleUnregisteredConn.h"
#include "transport/PToken.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

using EndpointsTest = EmulatedBackendTest;

/// The standard headers a backend call carries, besides "Authorization".
void expectStandardHeaders(const ReceivedRequest& r, const std::string& clientAppId) {
    EXPECT_EQ(r.header("X-Quorvel-Sdk-Version"), VersionAndBuildUtility::getFrameworkVersion());
    // rfind with position 0 is a prefix test, and value_or("") makes a missing platform header
    // fail the check instead of throwing.
    EXPECT_EQ(r.header("X-Quorvel-Platform").value_or("").rfind("ios-", 0), 0u);
    EXPECT_EQ(r.header("X-Quorvel-Package-Name"), kBundleId);
    EXPECT_EQ(r.header("X-Quorvel-App-Version"), "2.0.1");
    // Both tests that call this pass kClientId as the expected client application id, whether the
    // call was authorised by the client token or by the mobile key.
    EXPECT_EQ(r.header("X-Quorvel-Client-App-ID"), clientAppId);
}

// Each case runs alone against a cleared request log and must produce exactly one non-token
// request, authorised by the device's client token.
TEST_F(EndpointsTest, CallsOfARegisteredDeviceReachTheBackendAsComposed) {
    registerDevice();
    auto& conn = ModuleRegisteredConn::sharedInstance();
    // The group is seeded so that the lookup case finds it by name and the membership case can
    // join it by id.
    backend.addGroup({{"id", "g-1"}, {"name", "Field team"}, {"labels", json::array()}});
    // The call id comes back in the replies as "QVIdLastGet": idCall for the push and idCall + 1
    // for the confirmation patch.
    const std::int64_t idCall = 1772442000;
    const PositionModel first = positionAt("2026-03-02T08:30:00Z", 45.46);
    const PositionModel second = positionAt("2026-03-02T08:45:00Z", 45.47);
    const ActivityInfo walking(QVMotionType::walking, platform::Clock::now(), 80.0, true);
    const platform::TimePoint from = platform::Clock::fromUtc(2026, 3, 2, 8);
    const platform::TimePoint to = platform::Clock::fromUtc(2026, 3, 2, 9);

    // One table row: the call to make, the request the emulator must record, and the status the
    // callback must get.
    struct Case {
        std::string name;
        std::function<void(ReplyCallback)> call;
        std::string method;
        std::string path;
        // The query is compared as a literal string, so the parameter order and the
        // percent-encoding are part of the expectation.
        std::string query;  // as sent, still encoded
        std::optional<json> body;
        std::int64_t status;
    };
    // The confirmation case depends on this: its path is built from positionId, which only exists
    // after the "positions" case has run, so the order of the cases matters.
    std::string positionId;  // assigned by the backend to the second position
    const std::vector<Case> cases = {
        {"module patch",
         [&](ReplyCallback cb) {
             conn.patchModule({{"customId", "c-77"}}, cb);
         },
         "PATCH", "/v2/modules/" + kDeviceId, "", json{{"customId", "c-77"}}, 200},
        {"positions",
         [&](ReplyCallback cb) {
             conn.newPushPositions({first, second}, idCall, cb);
         },
         "POST", "/v2/modules/" + kDeviceId + "/positions", "",
         json{{"items", {first.getJson(), second.getJson()}}}, 201},
        {"confirmation patch",
         [&](ReplyCallback cb) {
             // positionId is captured by reference, so the lambda reads it when the case runs
             // rather than when the table is built.
             conn.newPatchPosition(positionId, {{"confirmedAt", "2026-03-02T08:59:00Z"}},
                                   idCall + 1, cb);
         },
         "PATCH", "", "", json{{"confirmedAt", "2026-03-02T08:59:00Z"}}, 200},
        {"motion activities", [&](ReplyCallback cb) { conn.pushMotionActivities({walking}, cb); },
         "POST", "/v2/modules/" + kDeviceId + "/motion-activities", "",
         json{{"items", {walking.buildModelToPush()}}}, 201},
        {"history page",
         [&](ReplyCallback cb) {
             // The 08:00 to 09:00 UTC window is sent with its colons encoded as %3A, and
             // byTimeDescending is sent as sort=-time.
             conn.getLocationHistory(from, to, QVSort::byTimeDescending, 100, 0, cb);
         },
         "GET", "/v1/devices/" + kDeviceId + "/positions",
         "limit=100&offset=0&from=2026-03-02T08%3A00%3A00Z&to=2026-03-02T09%3A00%3A00Z&sort=-time",
         std::nullopt, 200},
        {"group lookup",
         [&](ReplyCallback cb) {
             // The space in the name is encoded as %20, not '+', and the two nullopt arguments add
             // no parameters at all.
             conn.getGroupsWithName("Field team", std::nullopt, std::nullopt, cb);
         },
         "GET", "/v1/project/groups", "name=Field%20team", std::nullopt, 200},
        {"group membership", [&](ReplyCallback cb) { conn.registerDeviceForGroupId("g-1", cb); },
         "POST", "/v1/devices/" + kDeviceId + "/groups", "", json{{"id", "g-1"}}, 201},
    };

    // Outcomes are read back by case index: 0 patch, 1 positions, 2 confirmation, 4 history, 5
    // group lookup.
    std::vector<std::shared_ptr<ReplyRecord>> outcomes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log keeps each case's check limited to the requests that case made.
        emulator.clearRequests();
        std::shared_ptr<ReplyRecord> outcome;
        c.call(recorder(outcome));
        outcomes.push_back(outcome);
        await(outcome);
        // This is an assertion rather than an expectation because later cases depend on earlier
        // replies, such as the position id.
        ASSERT_EQ(outcome->calls, 1);
        EXPECT_EQ(outcome->status, c.status) << outcome->reply.value_or(json()).dump();

        std::vector<ReceivedRequest> calls;
        // Token requests are filtered out: the first case also fetches the client token, while the
        // later cases reuse it.
        for (auto& r : emulator.requests()) {
            if (r.path != BackendEmulator::kTokenPath) {
                calls.push_back(r);
            }
        }
        ASSERT_EQ(calls.size(), 1u);
        const ReceivedRequest& r = calls[0];
        EXPECT_EQ(r.method, c.method);
        // An empty path in the table stands for the position-specific URL, which is built from the
        // id the backend gave the second position.
        EXPECT_EQ(r.path, c.path.empty() ? "/v2/modules/" + kDeviceId + "/positions/" + positionId
                                         : c.path);
        EXPECT_EQ(r.query, c.query);
        // GET cases carry no body and must send an empty one; body cases must also declare a JSON
        // content type.
        if (c.body) {
            EXPECT_EQ(r.json(), *c.body);
            EXPECT_EQ(r.header("Content-Type"), "application/json");
        } else {
            EXPECT_TRUE(r.body.empty());
        }
        EXPECT_EQ(r.tokenKind, TokenKind::Client);
        EXPECT_EQ(r.principal, kClientId);
        expectStandardHeaders(r, kClientId);
        // Index 1 is the second pushed position, the 08:45 one, whose id the confirmation patch
        // then targets.
        if (c.name == "positions") {
            positionId = outcome->reply->at("items")[1].at("id");
        }
    }

    // What the callers read of the replies.
    EXPECT_EQ(outcomes[0]->reply->at("customId"), "c-77");
    EXPECT_EQ(outcomes[0]->reply->at("id"), kDeviceId);
    // The positions reply carries the caller's call id next to the stored items.
    EXPECT_EQ(outcomes[1]->reply->at("QVIdLastGet"), idCall);
    EXPECT_EQ(outcomes[1]->reply->at("items")[1].at("timestamp"), "2026-03-02T08:45:00Z");
    EXPECT_EQ(outcomes[2]->reply->at("id"), positionId);
    EXPECT_EQ(outcomes[2]->reply->at("confirmedAt"), "2026-03-02T08:59:00Z");
    EXPECT_EQ(outcomes[2]->reply->at("QVIdLastGet"), idCall + 1);
    // Both pushed positions come back newest first because of the descending sort, and the 08:45
    // one already carries the confirmation patched in case 2.
    const json& history = *outcomes[4]->reply;
    ASSERT_EQ(history.at("items").size(), 2u);
    EXPECT_EQ(history.at("items")[0].at("timestamp"), "2026-03-02T08:45:00Z");
    EXPECT_EQ(history.at("items")[0].at("confirmedAt"), "2026-03-02T08:59:00Z");
    EXPECT_EQ(history.at("paging").at("hasMore"), false);
    EXPECT_EQ(outcomes[5]->reply->at("items")[0].at("id"), "g-1");
    // A single matching group fits in one page, so the reply has no next link.
    EXPECT_FALSE(outcomes[5]->reply->at("paging").contains("next"));
    // The backend's own state confirms that the membership and the activity push took effect, not
    // just the status codes.
    EXPECT_EQ(backend.groupsOf(kDeviceId), std::vector<std::string>{"g-1"});
    EXPECT_EQ(backend.motionActivities(kDeviceId).size(), 1u);
    // One client token served every call.
    EXPECT_EQ(emulator.issuedTokens().size(), 1u);
}

// The unregistered connection authorises with the mobile key even when a device registration is
// already stored.
TEST_F(EndpointsTest, CallsBeforeRegistrationCarryTheMobileKeyTokenEvenOnARegisteredDevice) {
    registerDevice();
    auto& conn = ModuleUnregisteredConn::sharedInstance();
    const json document = {{"hostApp", {{"bundleId", kBundleId}, {"versionName", "2.0.1"}}},
                           {"sdk", {{"versionName", "1.2.0"}, {"versionCode", 12}}},
                           {"customId", ""}};
    // The analytics record must reach the backend unchanged.
    const json analytics = {
        {"flowVersion", 1},
        {"entryPointId", 0},
        {"startedAt", "2026-03-02T09:00:00Z"},
        {"endedAt", "2026-03-02T09:00:05Z"},
        {"device", {{"id", "UUID-1"}, {"appName", kBundleId}, {"appVersion", "201"}}},
        {"views", {{{"id", 0}, {"startedAt", "2026-03-02T09:00:00Z"}}}}};

    std::shared_ptr<ReplyRecord> app;
    conn.getClientApp(recorder(app));
    await(app);
    ASSERT_EQ(app->status, 200);
    EXPECT_EQ(app->reply->at("bundleId"), kBundleId);
    EXPECT_EQ(app->reply->at("id"), "app-end-1");

    std::shared_ptr<ReplyRecord> enrolment;
    conn.registerModule(document, recorder(enrolment));
    await(enrolment);
    ASSERT_EQ(enrolment->status, 201);
    EXPECT_TRUE(enrolment->reply->at("client").at("secret").is_string());
    // The enrolment reply supplies both a new module id and a client secret.
    std::string newDevice = enrolment->reply->at("module").at("id");
    // The backend keeps the document's "sdk" object exactly as sent.
    EXPECT_EQ(backend.module(newDevice)->at("sdk"), document["sdk"]);

    std::shared_ptr<ReplyRecord> sent;
    conn.sendAnalysis(analytics, recorder(sent));
    await(sent);
    EXPECT_EQ(sent->status, 201);
    ASSERT_EQ(backend.consentAnalytics().size(), 1u);
    EXPECT_EQ(backend.consentAnalytics()[0].at("record"), analytics);

    std::vector<ReceivedRequest> calls;
    for (auto& r : emulator.requests()) {
        if (r.path != BackendEmulator::kTokenPath) {
            calls.push_back(r);
        }
    }
    // The three calls are checked in the order they were made.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].path, "/v2/client-app");
    EXPECT_TRUE(calls[0].query.empty());
    EXPECT_TRUE(calls[0].body.empty());
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].path, "/v2/modules");
    EXPECT_EQ(calls[1].json(), document);  // the document itself, with no wrapping key
    EXPECT_EQ(calls[2].method, "POST");
    EXPECT_EQ(calls[2].path, "/v2/analytics/consent_actions");
    for (const auto& r : calls) {
        // Every call authorises with a mobile-key token whose principal is the mobile key itself.
        EXPECT_EQ(r.tokenKind, TokenKind::MobileKey) << r.path;
        EXPECT_EQ(r.principal, kMobileKey);
        expectStandardHeaders(r, kClientId);
    }
    // Its own token: the registered connection's queue and token are untouched.
    EXPECT_EQ(emulator.issuedTokens().size(), 1u);
    // Only the mobile-key token was issued, so the client token store stays empty.
    EXPECT_FALSE(TokenClient().readToken());
}

TEST_F(EndpointsTest, ForwardCarriesOnlyTheEndpointsOwnHeadersAndNeedsNoRegistration) {
    // No registration at all: a forward needs no token and asks for none.
    const PositionModel first = positionAt("2026-03-02T08:30:00Z", 45.46);
    CustomEndpoint endpoint;
    endpoint.setUrl(backend.hostEndpointUrl());
    endpoint.setHeaders(CustomEndpoint::StringMap{{"X-Api-Key", "host-key-1"}});
    // The keys and values include '&', space, '/' and '#', which must be percent-encoded to arrive
    // as single values.
    endpoint.setQueryStringParameters(CustomEndpoint::StringMap{{"tag", "a&b c"}, {"k/1", "#v"}});
    endpoint.setCustomData(json{{"app", "demo"}});

    std::shared_ptr<ReplyRecord> outcome;
    ModuleRegisteredConn::sharedInstance().forwardLocations({first}, endpoint, recorder(outcome));
    await(outcome);
    EXPECT_EQ(outcome->status, 200);

    // An endpoint without header fields and with a query of its own.
    CustomEndpoint plain;
    // This URL carries a query of its own, which must be kept when the endpoint's parameters are
    // appended.
    plain.setUrl(backend.hostEndpointUrl() + "?fixed=1");
    plain.setQueryStringParameters(CustomEndpoint::StringMap{{"tag", "x"}});
    std::shared_ptr<ReplyRecord> second;
    ModuleRegisteredConn::sharedInstance().forwardLocations({first, first}, plain,
                                                            recorder(second));
    await(second);
    EXPECT_EQ(second->status, 200);

    auto received = emulator.requests();
    // Exactly the two forwards arrive; neither one triggers a token request.
    ASSERT_EQ(received.size(), 2u);  // no token request went out
    const ReceivedRequest& r = received[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, BackendContract::kHostEndpointPath);
    // The parameters arrive sorted by key, so "k/1" comes before "tag", percent-encoded and joined
    // after a leading '&', as the literal string shows.
    EXPECT_EQ(r.query, "&k%2F1=%23v&tag=a%26b%20c");
    EXPECT_EQ(r.param("tag"), "a&b c");
    EXPECT_EQ(r.param("k/1"), "#v");
    // Without a registration the forwarded item carries an empty device id, alongside the
    // endpoint's custom data.
    EXPECT_EQ(r.json(), (json{{"items", {first.getJsonCustomForward("", json{{"app", "demo"}})}}}));
    EXPECT_EQ(r.json()["items"][0]["deviceId"], "");
    EXPECT_EQ(r.header("X-Api-Key"), "host-key-1");
    // The URL's own "fixed=1" stays in front and the endpoint's parameters follow it.
    EXPECT_EQ(received[1].query, "fixed=1&&tag=x");
    EXPECT_FALSE(received[1].header("X-Api-Key"));
    EXPECT_EQ(received[1].json()["items"].size(), 2u);
    // An endpoint with no custom data sends "custom" as JSON null.
    EXPECT_EQ(received[1].json()["items"][0]["custom"], json(nullptr));
    // A forward carries no Authorization header and none of the SDK's X-Quorvel headers, only the
    // endpoint's own.
    for (const auto& call : received) {
        EXPECT_FALSE(call.header("Authorization")) << call.query;
        for (const auto& [name, value] : call.headers) {
            EXPECT_NE(name.rfind("X-Quorvel", 0), 0u) << name;
        }
    }
    // The host's key and query values reach no log line.
    EXPECT_TRUE(linesWithAny(everyLogLine(documents()), {"host-key-1", "a&b c", "a%26b"}).empty());
}

TEST_F(EndpointsTest, HostEndpointRefusingTheForwardLeavesTheBackendTokensInPlace) {
    registerDevice();
    // The host endpoint only accepts the right key, so the forward below with "wrong-key" gets a
    // 401.
    backend.requireHostHeader("X-Api-Key", "right-key");
    // Both connections hold a token.
    std::shared_ptr<ReplyRecord> app;
    ModuleUnregisteredConn::sharedInstance().getClientApp(recorder(app));
    await(app);
    std::shared_ptr<ReplyRecord> patch;
    ModuleRegisteredConn::sharedInstance().patchModule({{"customId", "a"}}, recorder(patch));
    await(patch);
    ASSERT_EQ(patch->status, 200);
    // Both tokens are snapshotted so the test can show that the host's refusal leaves them
    // unchanged.
    const auto clientToken = TokenClient().readToken();
    const auto mobileToken = TokenMobileKey().readToken();
    ASSERT_TRUE(clientToken && mobileToken);

    CustomEndpoint endpoint;
    endpoint.setUrl(backend.hostEndpointUrl());
    endpoint.setHeaders(CustomEndpoint::StringMap{{"X-Api-Key", "wrong-key"}});
    std::shared_ptr<ReplyRecord> refused;
    ModuleRegisteredConn::sharedInstance().forwardLocations(
        {positionAt("2026-03-02T08:30:00Z", 45.0)}, endpoint, recorder(refused));
    await(refused);
    EXPECT_EQ(refused->status, 401);

    // A 401 from the host endpoint neither clears nor replaces either backend token, and the
    // device stays registered.
    EXPECT_EQ(TokenClient().readToken(), clientToken);
    EXPECT_EQ(TokenMobileKey().readToken(), mobileToken);
    EXPECT_TRUE(ModuleKeys().isModuleRegistered());
    // No new registration and no new token: the next call goes out with the same token.
    std::shared_ptr<ReplyRecord> again;
    ModuleRegisteredConn::sharedInstance().patchModule({{"customId", "b"}}, recorder(again));
    await(again);
    EXPECT_EQ(again->status, 200);
    // There are still only the two tokens from the setup, one mobile-key token and one client
    // token.
    EXPECT_EQ(emulator.issuedTokens().size(), 2u);
    // The client application is fetched only once, during the setup.
    EXPECT_TRUE(emulator.requestsTo("GET", "/v2/client-app").size() == 1u);
}

TEST_F(EndpointsTest, OutsideTextInAUrlArrivesAsTheIntendedSingleValue) {
    const std::string device = "dev 7&#?";
    const std::string name = "a/b & c#d e";
    const std::string groupId = "g/1 & #2";
    // The device id contains a space, '&', '#' and '?', so it must be encoded as a single path
    // segment.
    storeRegistration(kClientId, kClientSecret, device);
    backend.addDevice({device, kClientId, kClientSecret});
    // With one group per page, the two groups named the same span two pages, and offset "1"
    // returns the second one, groupId.
    backend.setGroupPageSize(1);
    backend.addGroup({{"id", "g-0"}, {"name", name}, {"labels", {"x y&z"}}});
    backend.addGroup({{"id", groupId}, {"name", name}, {"labels", {"x y&z"}}});
    auto& conn = ModuleRegisteredConn::sharedInstance();

    // The second page of the lookup, with the backend's offset and a label sent back as given.
    std::shared_ptr<ReplyRecord> lookup;
    // The second argument is sent as "offset" and the third as "labels.contains", as checked
    // below.
    conn.getGroupsWithName(name, std::string("1"), std::string("x y&z"), recorder(lookup));
    await(lookup);
    ASSERT_EQ(lookup->status, 200);
    ASSERT_EQ(lookup->reply->at("items").size(), 1u);
    EXPECT_EQ(lookup->reply->at("items")[0].at("id"), groupId);

    std::shared_ptr<ReplyRecord> join;
    conn.registerDeviceForGroupId(groupId, recorder(join));
    await(join);
    EXPECT_EQ(join->status, 201);
    EXPECT_EQ(backend.groupsOf(device), std::vector<std::string>{groupId});

    std::shared_ptr<ReplyRecord> patch;
    conn.patchModule({{"label", "x"}}, recorder(patch));
    await(patch);
    EXPECT_EQ(patch->status, 200);

    auto requests = emulator.requestsTo("GET", "/v1/project/groups");
    ASSERT_EQ(requests.size(), 1u);
    // Exactly three parameters: an unencoded '&' in the name or the label would split it into
    // extra parameters.
    EXPECT_EQ(requests[0].params.size(), 3u) << requests[0].query;
    EXPECT_EQ(requests[0].param("name"), name);
    EXPECT_EQ(requests[0].param("offset"), "1");
    EXPECT_EQ(requests[0].param("labels.contains"), "x y&z");
    // An unencoded '#' would start a fragment and cut off the rest of the query.
    EXPECT_EQ(requests[0].query.find('#'), std::string::npos);
    // requestsTo takes a path pattern, and its captures hold the decoded segment that matched.
    auto joins = emulator.requestsTo("POST", "/v1/devices/.*");
    ASSERT_EQ(joins.size(), 1u);
    // The decoded capture equals the raw device id, proving that the whole value arrived as one
    // path segment.
    EXPECT_EQ(joins[0].captures, std::vector<std::string>{device});
    EXPECT_EQ(joins[0].json(), (json{{"id", groupId}}));
    EXPECT_EQ(emulator.requestsTo("PATCH", "/v2/modules/.*")[0].captures,
              std::vector<std::string>{device});
}

}  // namespace
