// The replay's verdict on hand-made reports of runs that delivered nothing on a moving track, the
// device enrolled: what kept every position off (the user's answer, the OS, the host's Info.plist,
// the world) is no fault of the framework only as long as the device never could hand the app a
// fix while the location permission was "always". Once it could, no position is the framework's
// failure, whatever the permission, the Info.plist or the device came to be; a framework that
// never asked for the permission although the app was in the foreground with location services
// on after the device enrolled failed too. A framework at fault cannot be played by a scenario (it
// tracks as soon as it may), hence the hand-made reports.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Report.h"

using nlohmann::json;
using quorvel::replay::failureText;
using quorvel::replay::problemsOf;

namespace {

const char* const kEnrolled = "2024-05-01T08:00:01Z";

/// A run over a drive of 2.7 km that enrolled in the foreground and delivered nothing, with the
/// location permission and the device's readiness as given.
json report(const json& permission, const json& readiness, const json& declares) {
    return {{"facadeAtEnd", {{"deviceRegistered", true}}},
            {"track", {{"reachMetres", 2700.0}, {"replayedParts", json::array()}}},
            {"delivered", {{"total", 0}}},
            {"backendReceived", {{"observed", true}, {"positions", 0}}},
            {"enrolments",
             json::array(
                 {{{"at", kEnrolled}, {"launch", 1}, {"carriedBy", {{"cause", "foreground"}}}}})},
            {"infoPlistDeclares", declares},
            {"locationPermission", permission},
            {"fixReadiness", readiness},
            {"audit", json::object()}};
}

json permission(const std::string& status, int prompts, const json& withServices = true) {
    return {{"statusAtEnd", status},
            {"promptsShown", prompts},
            {"neverAsked", prompts == 0 && status == "notDetermined"},
            {"lastForegroundAt", "2024-05-01T08:03:00Z"},
            {"foregroundAfterEnrolment", true},
            {"foregroundWithServicesAfterEnrolment", withServices}};
}

/// The device's readiness: the first tick it could hand the app a fix (with "always", or at all),
/// and the states noted with their seconds.
json readiness(const json& withAlways, const json& atAll, const json& seconds) {
    json noted = json::array();
    for (const auto& [state, s] : seconds.items()) {
        noted.push_back(state);
    }
    return {{"firstPossibleAt", atAll},
            {"firstPossibleWithAlwaysAt", withAlways},
            {"noted", noted},
            {"seconds", seconds}};
}

const json kDeclares = {{"fetchBackgroundMode", true}, {"locationUsageTexts", true}};
const json kLacksTexts = {{"fetchBackgroundMode", true},
                          {"locationUsageTexts", false},
                          {"lacks", {"NSLocationAlwaysUsageDescription"}}};

}  // namespace

TEST(NoFaultVerdict, WhatKeptEveryPositionOffIsNoFaultOnlyUntilTheDeviceCouldHandAFixWithAlways) {
    const char* const ready = "2024-05-01T08:00:07Z";
    struct Case {
        const char* name;
        json report;
        /// What the problem of no position ends with.
        std::string says;
        bool noFault;
    };
    const Case cases[] = {
        {"\"when in use\" all along: the device was ready in the foreground",
         report(permission("authorizedWhenInUse", 1),
                readiness(nullptr, ready, {{"ready", 170}, {"permissionPrompt", 4}}), kDeclares),
         "the location permission was \"when in use\"", true},
        {"\"when in use\" at the end, after the device was ready with \"always\"",
         report(permission("authorizedWhenInUse", 1),
                readiness(ready, ready, {{"ready", 170}, {"permissionPrompt", 4}}), kDeclares),
         "the location permission was \"when in use\"", false},
        {"denied all along",
         report(permission("denied", 1),
                readiness(nullptr, nullptr, {{"denied", 176}, {"permissionPrompt", 4}}), kDeclares),
         "the location permission was denied", true},
        {"denied at the end, after the device was ready with \"always\"",
         report(permission("denied", 1),
                readiness(ready, ready, {{"ready", 60}, {"denied", 116}, {"permissionPrompt", 4}}),
                kDeclares),
         "the location permission was denied", false},
        {"no location usage texts, the permission never granted",
         report(permission("notDetermined", 0),
                readiness(nullptr, nullptr, {{"notDetermined", 180}}), kLacksTexts),
         "the Info.plist lacks NSLocationAlwaysUsageDescription", true},
        {"no location usage texts, the permission granted before and revoked after the device was "
         "ready",
         report(permission("denied", 0), readiness(ready, ready, {{"ready", 60}, {"denied", 120}}),
                kLacksTexts),
         "the Info.plist lacks NSLocationAlwaysUsageDescription", false},
        {"no fix of 68 m or better from the device",
         report(permission("authorizedAlways", 1),
                readiness(nullptr, nullptr, {{"coarseFixes", 169}, {"warmingUp", 7}}), kDeclares),
         "no fix of 68 m or better from the device", true},
        // Never asked: location services off whenever the app was in the foreground, on only in
        // the background; or on while it was there, where the framework should have asked; or
        // unknown, a launch killed outright having left no word of it.
        {"never asked, location services on only in the background",
         report(permission("notDetermined", 0, false),
                readiness(nullptr, nullptr, {{"servicesOff", 120}, {"notDetermined", 60}}),
                kDeclares),
         "location services were off whenever the app was in the foreground", true},
        {"never asked, location services on while the app was in the foreground",
         report(permission("notDetermined", 0, true),
                readiness(nullptr, nullptr, {{"servicesOff", 20}, {"notDetermined", 160}}),
                kDeclares),
         "the scenario's permissions, environment and events", false},
        {"never asked, a launch killed outright left no word of the foreground",
         report(permission("notDetermined", 0, nullptr),
                readiness(nullptr, nullptr, {{"servicesOff", 120}, {"notDetermined", 60}}),
                kDeclares),
         "the scenario's permissions, environment and events", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json r = c.report;
        const auto problems = problemsOf(r);
        ASSERT_EQ(problems.size(), 1u) << json(problems).dump();
        EXPECT_EQ(problems[0].rfind("the framework delivered no position although the track moved "
                                    "2.7 km: ",
                                    0),
                  0u)
            << problems[0];
        EXPECT_NE(problems[0].find(c.says), std::string::npos) << problems[0];
        r["problems"] = problems;
        const std::string text = failureText(r);
        EXPECT_EQ(text.rfind(c.noFault ? "nothing was tracked, through no fault of the framework: "
                                       : "the framework did not work: ",
                             0),
                  0u)
            << text;
    }
}
