// What each endpoint of a registered device does when the device has no device id, has one but
// no client credentials, or the host's endpoint has no URL: who is answered 4004 or with the failed
// token request, who stops tracking, who waits in the deferred-call queue, what reaches the
// backend.
#include <functional>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "facade/Core.h"
#include "positions/ActivityInfo.h"
#include "registration/QVModelUtility.h"
#include "registration_model/ModuleKeys.h"
#include "storage/PersistentManager.h"
#include "support/BackendFixture.h"
#include "support/ConsoleLines.h"
#include "transport/CustomEndpoint.h"
#include "transport/ModuleRegisteredConn.h"

using namespace quorvel;
using namespace quorvel::emulator;
using namespace quorvel::test;
using nlohmann::json;

namespace {

using EndpointsTest = EmulatedBackendTest;

enum class Situation { NoDeviceId, NotRegistered, EndpointWithoutUrl };

/// What the caller gets.
enum class Answer {
    None,           // the callback does not run
    NotSent,        // 4004 with no reply
    NotSentWithId,  // 4004 with {"QVIdLastGet": the call id, "descr"}
    Sent,           // the reply of the server it reached
    TokenFailed,    // 4000: the token request could not be made
};

struct Row {
    Situation situation;
    std::string operation;
    Answer answer;
    bool stopsTracking;
    /// How the deferred-call queue's length changes.
    int queued;
};

TEST_F(EndpointsTest, FailureTableOfTheRegisteredDeviceEndpoints) {
    Core::sharedInstance();  // built now, so that its start-up runs before the table
    platform::MainLoop::main().runUntilIdle();
    auto& conn = ModuleRegisteredConn::sharedInstance();
    const std::int64_t idCall = 1772442000;
    const PositionModel p = positionAt("2026-03-02T08:30:00Z", 45.46);
    const ActivityInfo a(QVMotionType::walking, platform::Clock::now(), 80.0, true);
    CustomEndpoint endpoint;
    endpoint.setUrl(backend.hostEndpointUrl());
    CustomEndpoint noUrl;

    const std::map<std::string, std::function<void(ReplyCallback)>> operations = {
        {"patchModule",
         [&](ReplyCallback cb) {
             conn.patchModule({{"label", "x"}}, cb);
         }},
        {"newPatchPosition",
         [&](ReplyCallback cb) {
             conn.newPatchPosition("pos-1", {{"confirmedAt", "2026-03-02T08:59:00Z"}}, idCall, cb);
         }},
        {"newPushPositions", [&](ReplyCallback cb) { conn.newPushPositions({p}, idCall, cb); }},
        {"pushMotionActivities", [&](ReplyCallback cb) { conn.pushMotionActivities({a}, cb); }},
        {"getLocationHistory",
         [&](ReplyCallback cb) {
             conn.getLocationHistory(platform::Clock::now(), platform::Clock::now(),
                                     QVSort::byTimeAscending, 100, 0, cb);
         }},
        {"registerDeviceForGroupId",
         [&](ReplyCallback cb) { conn.registerDeviceForGroupId("g", cb); }},
        {"getGroupsWithName",
         [&](ReplyCallback cb) { conn.getGroupsWithName("team", std::nullopt, std::nullopt, cb); }},
        {"forwardLocations", [&](ReplyCallback cb) { conn.forwardLocations({p}, endpoint, cb); }},
        {"forwardWithoutUrl", [&](ReplyCallback cb) { conn.forwardLocations({p}, noUrl, cb); }},
    };

    using S = Situation;
    using A = Answer;
    const std::vector<Row> table = {
        {S::NoDeviceId, "patchModule", A::None, true, 0},
        {S::NoDeviceId, "newPatchPosition", A::NotSentWithId, true, 0},
        {S::NoDeviceId, "newPushPositions", A::NotSentWithId, true, 0},
        {S::NoDeviceId, "pushMotionActivities", A::NotSent, false, 0},
        {S::NoDeviceId, "getLocationHistory", A::NotSent, false, 0},
        {S::NoDeviceId, "registerDeviceForGroupId", A::NotSent, false, 0},
        {S::NoDeviceId, "getGroupsWithName", A::NotSent, false, 0},
        {S::NoDeviceId, "forwardLocations", A::Sent, false, 0},
        {S::NotRegistered, "patchModule", A::None, false, 1},
        // Handed to the pipeline, which has no client credentials to fetch a token with: it
        // stops tracking and answers every waiting call (the PATCH above too) with the failure.
        {S::NotRegistered, "newPatchPosition", A::TokenFailed, true, -1},
        // Waits for the device's registration without asking for a token.
        {S::NotRegistered, "newPushPositions", A::None, false, 1},
        {S::NotRegistered, "pushMotionActivities", A::NotSent, false, 0},
        {S::NotRegistered, "getLocationHistory", A::NotSent, false, 0},
        {S::NotRegistered, "registerDeviceForGroupId", A::NotSent, false, 0},
        {S::NotRegistered, "getGroupsWithName", A::NotSent, false, 0},
        {S::NotRegistered, "forwardLocations", A::Sent, false, 0},
        {S::EndpointWithoutUrl, "forwardWithoutUrl", A::None, false, 0},
    };

    for (const auto& row : table) {
        SCOPED_TRACE(row.operation + " in situation " +
                     std::to_string(static_cast<int>(row.situation)));
        ModuleKeys().unRegisterModule();
        if (row.situation == S::NotRegistered) {
            PersistentManager::shared().storeString(Costants::DEVICE_ID, kDeviceId);
        }
        QVModelUtility::patchInProgress = true;
        emulator.clearRequests();
        const std::size_t stopsBefore = consoleLinesContaining("CORE - stopTracking");
        const std::size_t queueBefore = conn.queueCalls().size();

        std::shared_ptr<ReplyRecord> outcome;
        operations.at(row.operation)(recorder(outcome));
        if (row.answer == A::Sent) {
            await(outcome);
        } else {
            platform::MainLoop::main().runUntilIdle();
        }

        switch (row.answer) {
            case A::None:
                EXPECT_EQ(outcome->calls, 0);
                break;
            case A::NotSent:
                EXPECT_EQ(outcome->calls, 1);
                EXPECT_EQ(outcome->status, 4004);
                EXPECT_FALSE(outcome->reply);
                break;
            case A::NotSentWithId:
                EXPECT_EQ(outcome->calls, 1);
                EXPECT_EQ(outcome->status, 4004);
                EXPECT_EQ(outcome->reply, (json{{"QVIdLastGet", idCall},
                                                {"descr", "Error during the authentication"}}));
                break;
            case A::Sent:
                EXPECT_EQ(outcome->calls, 1);
                EXPECT_EQ(outcome->status, 200);
                break;
            case A::TokenFailed:
                EXPECT_EQ(outcome->calls, 1);
                EXPECT_EQ(outcome->status, 4000);
                break;
        }
        EXPECT_EQ(consoleLinesContaining("CORE - stopTracking") - stopsBefore,
                  row.stopsTracking ? 1u : 0u);
        EXPECT_EQ(static_cast<int>(conn.queueCalls().size()) - static_cast<int>(queueBefore),
                  row.queued);
        if (row.queued > 0) {
            ASSERT_FALSE(conn.queueCalls().empty());
            EXPECT_EQ(conn.queueCalls().back().url,
                      CostantsApi::MODULES_URL() + "/" + kDeviceId +
                          (row.operation == "patchModule" ? "" : "/positions"));
        }
        // Only a forward reaches a server; the backend hears nothing.
        const auto received = emulator.requests();
        EXPECT_EQ(received.size(), row.answer == A::Sent ? 1u : 0u);
        if (row.answer == A::Sent) {
            EXPECT_EQ(received[0].json()["items"][0]["deviceId"],
                      row.situation == S::NotRegistered ? kDeviceId : "");
        }
        if (row.operation == "patchModule") {
            EXPECT_FALSE(QVModelUtility::patchInProgress);
        }
    }
    // Once the device is registered, calls go out with its first client token; the calls that
    // were answered with the failure are not sent behind their callers' backs.
    registerDevice();
    backend.addPositions(kDeviceId,
                         json::array({{{"id", "pos-1"}, {"timestamp", "2026-03-02T08:30:00Z"}}}));
    emulator.clearRequests();
    std::shared_ptr<ReplyRecord> trigger;
    conn.getGroupsWithName("team", std::nullopt, std::nullopt, recorder(trigger));
    await(trigger);
    EXPECT_EQ(trigger->status, 200);
    EXPECT_EQ(emulator.requestsTo("PATCH", "/v2/modules/.*").size(), 0u);
    EXPECT_EQ(emulator.requestsTo("POST", "/v2/modules/.*/positions").size(), 1u);
    EXPECT_TRUE(conn.queueCalls().empty());
}

}  // namespace
