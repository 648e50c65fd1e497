// The replay's audit of the heard positions on hand-made runs of three launches, the second of
// which may be killed outright: what the backend holds and the host never heard (a confirmation
// newer than the one it heard, a position it never heard) is put down to the launch that first
// shows it, by the requests it sent or by what its store held when it ended. Only a launch killed
// outright may have queued it without its host hearing it; anything else stays a fault, whatever
// the times it carries.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Report.h"

using nlohmann::json;
using quorvel::replay::deliveryAudit;
using quorvel::replay::JsonLines;
using quorvel::replay::LaunchLists;
using quorvel::replay::ReplayRun;

namespace {

// The position the host heard in launch 1, unconfirmed; the device left its stay at kLeft, before
// launch 1 ended (kEnded1) and the second launch began.
const char* const kHeard = "2012-12-18T10:38:25Z";
const char* const kLeft = "2012-12-18T10:44:32Z";
const char* const kEnded1 = "2012-12-18T10:44:41Z";
const char* const kEnded2 = "2012-12-18T10:49:41Z";
// A position at the backend the host never heard, and a time inside the second launch's span.
const char* const kUnheard = "2012-12-18T10:47:00Z";
const char* const kDuringSecond = "2012-12-18T10:46:00Z";

json queued(const std::string& time, const std::string& confirmedAt) {
    return {{"timestamp", time}, {"lat", 47.37}, {"lng", 8.55}, {"confirmedAt", confirmedAt}};
}

json post(std::uint64_t sequence, const std::string& time, const std::string& confirmedAt) {
    return {{"fault", ""},
            {"refused", false},
            {"sequence", sequence},
            {"timestamps", {time}},
            {"confirmations", {confirmedAt}}};
}

json patch(std::uint64_t sequence, const std::string& time, const std::string& confirmedAt) {
    return {{"sequence", sequence}, {"timestamp", time}, {"confirmedAt", confirmedAt}};
}

/// Launch 1 ended by the scenario's kill (requests 1), launch 2 ended as `second` says (requests 2
/// and 3), launch 3 completed (requests 4 and 5). The host heard `kHeard` in launch 1, which posted
/// it; the backend holds it confirmed at `atBackend`.
ReplayRun run(const std::string& second, const std::string& atBackend) {
    ReplayRun r;
    r.launches = {{{"ended", "killed"},
                   {"endedAt", kEnded1},
                   {"launch", {{"cause", "user"}, {"at", "2012-12-18T10:00:00Z"}}},
                   {"requestsFrom", 0},
                   {"requestsTo", 1},
                   {"uploadQueue", json::array()},
                   {"waitingPatch", nullptr}},
                  {{"ended", second},
                   {"endedAt", kEnded2},
                   {"launch", second == "crashed"
                                  ? json(nullptr)
                                  : json({{"cause", "region"}, {"at", "2012-12-18T10:45:10Z"}})},
                   {"requestsFrom", 1},
                   {"requestsTo", 3},
                   {"uploadQueue", json::array()},
                   {"waitingPatch", nullptr}},
                  {{"ended", "completed"},
                   {"endedAt", "2012-12-18T11:30:00Z"},
                   {"launch", {{"cause", "region"}, {"at", kEnded2}}},
                   {"requestsFrom", 3},
                   {"requestsTo", 5},
                   {"uploadQueue", json::array()},
                   {"waitingPatch", nullptr},
                   {"stamps", {{"uploadCallOpen", false}, {"forwardSendOpen", false}}}}};
    r.heard.resize(3);
    r.heard[0].delivered.push_back({{"time", kHeard}, {"confirmedAt", kHeard}});
    r.backend = json{{"devices", 1},
                     {"refusedConfirmations", json::array()},
                     {"registrationSequences", json::array()},
                     {"confirmationPatches", json::array()}};
    r.backendPosts.push_back(post(1, kHeard, kHeard));
    r.backendPositions.push_back(
        {{"device", "d1"}, {"timestamp", kHeard}, {"confirmedAt", atBackend}});
    return r;
}

/// The backend holds `kUnheard` too, which the host never heard.
void unheardAtBackend(ReplayRun& r) {
    r.backendPositions.push_back(
        {{"device", "d1"}, {"timestamp", kUnheard}, {"confirmedAt", kUnheard}});
}

}  // namespace

TEST(DeliveryAudit, WhatTheHostNeverHeardIsPutDownToTheLaunchThatFirstShowsIt) {
    struct Case {
        const char* name;
        /// How launch 2 ended, and the confirmation of `kHeard` at the backend.
        std::string second;
        std::string atBackend;
        std::function<void(ReplayRun&)> evidence;
        std::uint64_t stale = 0, notHeard = 0, afterOutrightKill = 0;
    };
    auto backendPatches = [](ReplayRun& r) -> json& { return (*r.backend)["confirmationPatches"]; };
    const Case cases[] = {
        // Launch 2 released the stay, left before it began, and died before its host heard it.
        {"released by the launch killed outright, which sent the patch", "crashed", kLeft,
         [&](ReplayRun& r) { backendPatches(r).push_back(patch(2, kHeard, kLeft)); }, 0, 0, 1},
        {"released by the launch killed outright, which left it in its store for the next to send",
         "crashed", kLeft,
         [&](ReplayRun& r) {
             r.launches[1]["waitingPatch"] = kHeard;
             r.launches[1]["waitingPatchConfirmedAt"] = kLeft;
             backendPatches(r).push_back(patch(4, kHeard, kLeft));
         },
         0, 0, 1},
        {"released by the launch killed outright, which queued it unposted in its store", "crashed",
         kLeft,
         [&](ReplayRun& r) {
             r.launches[1]["uploadQueue"] = json::array({queued(kHeard, kLeft)});
             r.backendPosts.push_back(post(4, kHeard, kLeft));
         },
         0, 0, 1},
        // Whatever else: stale.
        {"released by a launch the scenario killed, whose host heard everything it delivered",
         "killed", kLeft,
         [&](ReplayRun& r) { backendPatches(r).push_back(patch(2, kHeard, kLeft)); }, 1, 0, 0},
        {"sent by the launch killed outright, but held by the launch before it when it ended",
         "crashed", kLeft,
         [&](ReplayRun& r) {
             r.launches[0]["waitingPatch"] = kHeard;
             r.launches[0]["waitingPatchConfirmedAt"] = kLeft;
             backendPatches(r).push_back(patch(2, kHeard, kLeft));
         },
         1, 0, 0},
        {"shown by no launch, its time inside the span of the launch killed outright", "crashed",
         kDuringSecond, [](ReplayRun&) {}, 1, 0, 0},
        {"another confirmation of the position shown by the launch killed outright", "crashed",
         kLeft, [&](ReplayRun& r) { backendPatches(r).push_back(patch(2, kHeard, kDuringSecond)); },
         1, 0, 0},
        // A position the host never heard.
        {"a position the launch killed outright posted", "crashed", kHeard,
         [](ReplayRun& r) {
             unheardAtBackend(r);
             r.backendPosts.push_back(post(3, kUnheard, kUnheard));
         },
         0, 0, 1},
        {"a position the launch killed outright left queued for the next to post", "crashed",
         kHeard,
         [](ReplayRun& r) {
             unheardAtBackend(r);
             r.launches[1]["uploadQueue"] = json::array({queued(kUnheard, kUnheard)});
             r.backendPosts.push_back(post(5, kUnheard, kUnheard));
         },
         0, 0, 1},
        {"a position a launch the scenario killed posted", "killed", kHeard,
         [](ReplayRun& r) {
             unheardAtBackend(r);
             r.backendPosts.push_back(post(3, kUnheard, kUnheard));
         },
         0, 1, 0},
        {"a position no launch posted or held", "crashed", kHeard, unheardAtBackend, 0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayRun r = run(c.second, c.atBackend);
        c.evidence(r);
        const json audit = deliveryAudit(r);
        EXPECT_EQ(audit["heard"], 1) << audit.dump();
        EXPECT_EQ(audit["atBackend"], 1) << audit.dump();
        EXPECT_EQ(audit["lost"], 0) << audit.dump();
        EXPECT_EQ(audit["staleConfirmations"], c.stale) << audit.dump();
        EXPECT_EQ(audit["atBackendNotHeard"], c.notHeard) << audit.dump();
        EXPECT_EQ(audit["notHeardAfterOutrightKill"], c.afterOutrightKill) << audit.dump();
    }
}

// The forwards to the host's endpoint: a position the endpoint refused last, which the forwarder
// gave up on as it documents, is refused, not lost; one whose last forward the endpoint did not
// refuse and that never reached it is lost, whatever it refused before; the endpoint holding a
// position, or the queue still holding it at the end, wins over any refusal.
TEST(DeliveryAudit, WhatTheHostEndpointRefusedLastIsRefusedAndNotLost) {
    const char* const atEndpoint = "2012-12-18T10:10:00Z";
    const char* const refusedLast = "2012-12-18T10:20:00Z";
    const char* const neverRefused = "2012-12-18T10:30:00Z";
    const char* const refusedThenTaken = "2012-12-18T10:40:00Z";
    const char* const refusedStillQueued = "2012-12-18T10:50:00Z";
    ReplayRun r = run("killed", kHeard);
    r.forwarding = true;
    for (const char* t :
         {atEndpoint, refusedLast, neverRefused, refusedThenTaken, refusedStillQueued}) {
        r.heard[2].delivered.push_back({{"time", t}, {"confirmedAt", t}});
        r.backendPosts.push_back(post(5, t, t));
        r.backendPositions.push_back({{"device", "d1"}, {"timestamp", t}, {"confirmedAt", t}});
    }
    // What the endpoint holds: the forwarded items carry their location's time in seconds.
    auto item = [](const char* t) {
        return json{{"location", {{"time", quorvel::replay::secondsOf(t).value()}}}};
    };
    (*r.backend)["forwarded"] =
        json::array({item(kHeard), item(atEndpoint), item(refusedThenTaken)});
    // The times whose last forward the endpoint refused.
    (*r.backend)["forwardsRefused"] = json::array({item(refusedLast)["location"]["time"],
                                                   item(refusedThenTaken)["location"]["time"],
                                                   item(refusedStillQueued)["location"]["time"]});
    r.launches[2]["forwardQueue"] = json::array({refusedStillQueued});
    const json audit = deliveryAudit(r);
    const json& f = audit["forwarded"];
    EXPECT_EQ(f["items"], 3) << f.dump();
    EXPECT_EQ(f["distinct"], 3) << f.dump();
    EXPECT_EQ(f["stillQueued"], 1) << f.dump();
    EXPECT_EQ(f["refusedByEndpoint"], 1) << f.dump();
    EXPECT_EQ(f["lost"], 1) << f.dump();
    // The backend's audit is untouched by it.
    EXPECT_EQ(audit["lost"], 0) << audit.dump();
    EXPECT_EQ(audit["refusedByBackend"], 0) << audit.dump();
}
