// The replay's audit of the host's callbacks on hand-made runs: a clean run of two launches
// passes, each kind of broken promise is caught in its own kind, and what a new process may
// rightly skip after a launch killed outright, or start again after a damaged store, is not
// counted, while nothing the host heard may be heard again after a kill.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CallbackAudit.h"

using nlohmann::json;
using quorvel::replay::callbackAudit;
using quorvel::replay::callbackProblem;
using quorvel::replay::HostGeofence;

namespace {

json position(const std::string& time, double visitDuration, const std::string& confirmedAt,
              int launch) {
    return {{"time", time},
            {"visitDuration", visitDuration},
            {"confirmedAt", confirmedAt},
            {"launch", launch}};
}

json change(const std::string& started, const std::string& at, const std::string& finished,
            const std::string& finishedAt, int launch) {
    return {{"started", started},   {"startedAt", at},          {"startedEnd", nullptr},
            {"finished", finished}, {"finishedAt", finishedAt}, {"finishedEnd", at},
            {"launch", launch}};
}

json crossing(const std::string& id, const std::string& name, const std::string& event,
              const std::string& time, int launch) {
    return {{"id", id}, {"name", name}, {"event", event}, {"time", time}, {"launch", launch}};
}

const std::vector<HostGeofence> kGeofences = {{"1", "office", std::nullopt}, {"2", "home", 3600}};

/// Two launches: the first killed, the next one goes on where it stopped.
std::vector<json> cleanRun() {
    json first = {{"ended", "killed"},
                  {"launch", {{"cause", "user"}, {"at", "2012-12-18T10:00:00Z"}}},
                  {"delivered",
                   {position("2012-12-18T10:00:00Z", 0, "2012-12-18T10:00:00Z", 1),
                    position("2012-12-18T10:00:00Z", 300, "2012-12-18T10:05:00Z", 1)}},
                  {"activityChanges",
                   {change("walking", "2012-12-18T10:06:00Z", "still", "2012-12-18T09:00:00Z", 1)}},
                  {"geofenceCrossings",
                   {crossing("1", "office", "exit", "2012-12-18T10:06:00Z", 1),
                    crossing("2", "home", "enter", "2012-12-18T10:30:00Z", 1)}},
                  {"consentScreen", {{"shown", true}, {"completions", 1}}}};
    json second = {
        {"ended", "completed"},
        {"storeDamagedBefore", false},
        {"launch", {{"cause", "location"}, {"at", "2012-12-18T10:40:00Z"}}},
        {"delivered", {position("2012-12-18T10:06:00Z", 0, "2012-12-18T10:06:00Z", 2)}},
        {"activityChanges",
         {change("automotive", "2012-12-18T10:45:00Z", "walking", "2012-12-18T10:06:00Z", 2)}},
        {"geofenceCrossings",
         {crossing("1", "office", "enter", "2012-12-18T10:50:00Z", 2),
          crossing("2", "home", "exit", "2012-12-18T10:59:59Z", 2)}}};
    return {first, second};
}

}  // namespace

TEST(CallbackAudit, ACleanRunPassesAndCountsWhatWasHeard) {
    json audit = callbackAudit(cleanRun(), kGeofences);
    EXPECT_EQ(audit["broken"], 0) << audit.dump(2);
    EXPECT_EQ(audit["positions"]["heard"], 3);
    EXPECT_EQ(audit["activityChanges"]["heard"], 2);
    EXPECT_EQ(audit["geofenceCrossings"]["heard"], 4);
    EXPECT_EQ(audit["consentCompletions"]["heard"], 1);
    EXPECT_FALSE(callbackProblem(audit).has_value());

    // A screen that could not be shown, answered once with the consents as they stand.
    auto run = cleanRun();
    run[0]["consentScreen"]["shown"] = false;
    EXPECT_EQ(callbackAudit(run, kGeofences)["broken"], 0);
}

TEST(CallbackAudit, EachBrokenPromiseIsCaughtInItsKind) {
    struct Case {
        const char* what;
        const char* kind;
        std::function<void(std::vector<json>&)> breakIt;
    };
    const std::vector<Case> cases = {
        {"a confirmation before its time", "positions",
         [](auto& run) { run[1]["delivered"][0]["visitDuration"] = -5; }},
        {"a position released twice with the same times", "positions",
         [](auto& run) {
             run[0]["delivered"].push_back(
                 position("2012-12-18T10:00:00Z", 300, "2012-12-18T10:05:00Z", 1));
         }},
        {"a new position inside the stay released before it", "positions",
         [](auto& run) {
             run[1]["delivered"][0] =
                 position("2012-12-18T10:04:00Z", 0, "2012-12-18T10:04:00Z", 2);
         }},
        {"a change that finished what the previous one did not start", "activityChanges",
         [](auto& run) { run[1]["activityChanges"][0]["finished"] = "running"; }},
        {"a change to the same activity", "activityChanges",
         [](auto& run) { run[1]["activityChanges"][0]["started"] = "walking"; }},
        {"a started activity with an end", "activityChanges",
         [](auto& run) { run[0]["activityChanges"][0]["startedEnd"] = "2012-12-18T10:07:00Z"; }},
        {"a crossing of a geofence the host never set", "geofenceCrossings",
         [](auto& run) {
             run[1]["geofenceCrossings"].push_back(
                 crossing("7", "office", "enter", "2012-12-18T10:51:00Z", 2));
         }},
        {"a geofence under another name", "geofenceCrossings",
         [](auto& run) { run[1]["geofenceCrossings"][0]["name"] = "gym"; }},
        {"two exits in a row across a relaunch", "geofenceCrossings",
         [](auto& run) { run[1]["geofenceCrossings"][0]["event"] = "exit"; }},
        {"a crossing after the geofence expired", "geofenceCrossings",
         [](auto& run) { run[1]["geofenceCrossings"][1]["time"] = "2012-12-18T11:00:01Z"; }},
        {"a crossing after the geofence expired, a launch killed outright before it",
         "geofenceCrossings",
         [](auto& run) {
             run[1]["geofenceCrossings"][1]["time"] = "2012-12-18T11:00:01Z";
             // It died before it ran: the next launch set the geofences as it started.
             run.insert(run.begin(), json{{"ended", "crashed"},
                                          {"launch", nullptr},
                                          {"endedAt", "2012-12-18T10:00:00Z"}});
         }},
        {"two completions of one screen", "consentCompletions",
         [](auto& run) { run[0]["consentScreen"]["completions"] = 2; }},
        // A screen that could not be shown is answered once too, with the consents as they
        // stand.
        {"two completions of a screen not shown", "consentCompletions",
         [](auto& run) {
             run[0]["consentScreen"]["shown"] = false;
             run[0]["consentScreen"]["completions"] = 2;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = cleanRun();
        c.breakIt(run);
        json audit = callbackAudit(run, kGeofences);
        EXPECT_EQ(audit["broken"], 1) << audit.dump(2);
        EXPECT_EQ(audit[c.kind]["broken"], 1);
        ASSERT_EQ(audit[c.kind]["examples"].size(), 1u);
        auto problem = callbackProblem(audit);
        ASSERT_TRUE(problem.has_value());
        EXPECT_EQ(problem->rfind("1 host callbacks broke", 0), 0u) << *problem;
    }

    // Examples stop at 20; every broken promise is counted.
    auto run = cleanRun();
    for (int i = 0; i < 30; ++i) {
        run[1]["delivered"].push_back(
            position("2012-12-18T10:06:00Z", 0, "2012-12-18T10:06:00Z", 2));
    }
    json audit = callbackAudit(run, kGeofences);
    EXPECT_EQ(audit["positions"]["broken"], 30);
    EXPECT_EQ(audit["positions"]["examples"].size(), 20u);
}

TEST(CallbackAudit, AfterAnOutrightKillWhatTheHostHeardIsNeverHeardAgain) {
    // The second launch skips what the first one may have stored but not told: a change from an
    // activity nobody heard start, an entry after an entry (a crossing of a killed process is not
    // on record).
    auto skipped = [](std::vector<json> run) {
        run[1]["activityChanges"][0]["finished"] = "running";
        run[1]["geofenceCrossings"][1]["event"] = "enter";
        return run;
    };
    // The second launch repeats what the host heard: a release with the same times, the same
    // change (a new process detects it again, with a start of its own).
    auto repeated = [](std::vector<json> run) {
        run[1]["delivered"][0] = position("2012-12-18T10:00:00Z", 300, "2012-12-18T10:05:00Z", 2);
        run[1]["activityChanges"][0] =
            change("walking", "2012-12-18T10:41:00Z", "still", "2012-12-18T09:00:00Z", 2);
        return run;
    };
    struct Case {
        const char* what;
        std::function<std::vector<json>(std::vector<json>)> change;
        const char* endedFirst;
        bool storeDamaged;
        int broken;
    };
    const Case cases[] = {
        {"skipped after a kill the framework saw", skipped, "killed", false, 2},
        {"skipped after an outright kill", skipped, "crashed", false, 0},
        {"repeated after an outright kill", repeated, "crashed", false, 2},
        {"repeated after a kill the framework saw", repeated, "killed", false, 2},
        {"skipped after the store was damaged", skipped, "killed", true, 0},
        {"repeated after the store was damaged", repeated, "crashed", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = c.change(cleanRun());
        run[0]["ended"] = c.endedFirst;
        run[1]["storeDamagedBefore"] = c.storeDamaged;
        json audit = callbackAudit(run, kGeofences);
        EXPECT_EQ(audit["broken"], c.broken) << audit.dump(2);
    }
}
