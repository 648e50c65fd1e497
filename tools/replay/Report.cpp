#include "Report.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "DayReport.h"
#include "Launch.h"
#include "platform/location/DeviceSimulator.h"

namespace quorvel::replay {

using nlohmann::json;

namespace {

double round3(double v) {
    return std::round(v * 1000.0) / 1000.0;
}

std::string fixed(double v, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

/// Counts the values of `key` in the items (a missing or null value counts as "unknown").
json countBy(const json& items, const char* key) {
    std::map<std::string, std::uint64_t> counts;
    for (const auto& item : items) {
        const json& v = item.contains(key) ? item[key] : json(nullptr);
        counts[v.is_string() ? v.get<std::string>() : std::string("unknown")]++;
    }
    return counts;
}

/// A position's identity across the host and the backend: its time and coordinates.
std::string positionKey(const json& time, const json& lat, const json& lng) {
    if (!time.is_string() || !lat.is_number() || !lng.is_number()) {
        return {};
    }
    return time.get<std::string>() + " " + fixed(lat.get<double>(), 7) + " " +
           fixed(lng.get<double>(), 7);
}

double totalSeconds(const platform::LocationCounters& c) {
    double total = 0;
    for (const auto& [accuracy, seconds] : c.standardSeconds) {
        total += seconds;
    }
    return total;
}

json energyOf(const platform::LocationCounters& c) {
    json seconds = json::object();
    for (const auto& [accuracy, s] : c.standardSeconds) {
        seconds[accuracy] = round3(s);
    }
    return {{"standardActivations", c.standardActivations},
            {"standardSeconds", round3(totalSeconds(c))},
            {"standardSecondsByAccuracy", seconds},
            {"gpsSeconds", round3(c.gpsSeconds)},
            {"fixesDelivered", c.fixesDelivered},
            {"regionRegistrations", c.regionRegistrations}};
}

json share(double part, double whole) {
    return whole > 0 ? json(round3(part / whole)) : json(nullptr);
}

/// What the summary's energy lines mean.
const char* const kEnergyLegend =
    "standard updates: seconds the location engine ran for the app (GPS: of them, seconds "
    "giving GPS fixes); fixes: fixes handed to the app's location managers; starts: starts of "
    "standard updates; significant changes and region events: device events, each counted once "
    "however many managers heard it; wakes: events that woke the suspended app; continuous: "
    "the same device tracking all the time at the best accuracy";

json energyReport(const json& simulator, const json& baseline) {
    std::string why;
    auto stats = platform::SimulatorStats::fromJson(simulator, &why);
    auto base = platform::SimulatorStats::fromJson(baseline, &why);
    if (!stats || !base) {
        return nullptr;
    }
    platform::LocationCounters framework = stats->locationTotal();
    platform::LocationCounters continuous = base->locationTotal();
    std::uint64_t wakes = 0;
    for (const auto& [cause, n] : stats->app.wakes) {
        wakes += n;
    }
    json fw = energyOf(framework);
    // Device events once each, not once per manager that heard them.
    fw["significantChanges"] = stats->app.significantChanges;
    fw["regionEvents"] = stats->app.regionEvents;
    fw["wakes"] = wakes;
    fw["backgroundAwakeSeconds"] = round3(stats->app.backgroundAwakeSeconds);
    return {{"legend", kEnergyLegend},
            {"framework", fw},
            {"continuousBaseline", energyOf(continuous)},
            {"shareOfBaseline",
             {{"standardSeconds", share(totalSeconds(framework), totalSeconds(continuous))},
              {"gpsSeconds", share(framework.gpsSeconds, continuous.gpsSeconds)},
              {"fixesDelivered", share(static_cast<double>(framework.fixesDelivered),
                                       static_cast<double>(continuous.fixesDelivered))}}}};
}

json backendReport(const std::optional<json>& backend) {
    if (!backend) {
        return {{"observed", false}};
    }
    const json& positions = (*backend)["positions"];
    std::uint64_t confirmed = 0;
    for (const auto& p : positions) {
        confirmed += p.contains("confirmedAt") ? 1 : 0;
    }
    return {{"observed", true},
            {"requests", (*backend)["requests"]},
            {"devices", (*backend)["devices"]},
            {"positions", positions.size()},
            {"positionsByMotionType", countBy(positions, "motionActivity")},
            {"positionsWithConfirmation", confirmed},
            {"activities", (*backend)["activities"].size()},
            {"activitiesByType", countBy((*backend)["activities"], "type")}};
}

}  // namespace

json allOf(const ReplayRun& run, const char* key) {
    json all = json::array();
    for (const auto& launch : run.launches) {
        for (const auto& item : launch[key]) {
            all.push_back(item);
        }
    }
    return all;
}

json buildReport(const ReplayRun& run) {
    json tracked = allOf(run, "tracked");
    json delivered = allOf(run, "delivered");
    json changes = allOf(run, "activityChanges");

    json launches = json::array();
    std::uint64_t afterRelaunch = 0;
    for (std::size_t i = 0; i < run.launches.size(); ++i) {
        const json& r = run.launches[i];
        const json& launch = r["launch"];
        launches.push_back({{"launch", i + 1},
                            {"cause", launch.is_null() ? json(nullptr) : launch["cause"]},
                            {"launchedAt", launch.is_null() ? json(nullptr) : launch["at"]},
                            {"ended", r["ended"]},
                            {"endedAt", r["endedAt"]},
                            {"trackedFixes", r["tracked"].size()},
                            {"positionsDelivered", r["delivered"].size()}});
        if (i > 0) {
            afterRelaunch += r["delivered"].size();
        }
    }

    json deliveredJson = {{"total", delivered.size()},
                          {"afterARelaunch", afterRelaunch},
                          {"byMotionType", countBy(delivered, "motion")}};
    if (run.backend) {
        std::set<std::string> atBackend;
        for (const auto& p : (*run.backend)["positions"]) {
            atBackend.insert(positionKey(p.value("timestamp", json()), p.value("lat", json()),
                                         p.value("lng", json())));
        }
        // What the uploader still holds when the replay ends is waiting for its batch to be due,
        // not missing.
        std::set<std::string> waiting;
        for (const auto& p : run.launches.back().value("uploadQueue", json::array())) {
            waiting.insert(positionKey(p.value("timestamp", json()), p.value("lat", json()),
                                       p.value("lng", json())));
        }
        std::uint64_t missing = 0;
        std::uint64_t missingFromKilled = 0;
        std::uint64_t stillQueued = 0;
        for (std::size_t i = 0; i < run.launches.size(); ++i) {
            bool killed = run.launches[i]["ended"] == "killed";
            for (const auto& p : run.launches[i]["delivered"]) {
                const std::string key = positionKey(p["time"], p["lat"], p["lng"]);
                if (atBackend.count(key) != 0) {
                    continue;
                }
                if (waiting.count(key) != 0) {
                    ++stillQueued;
                    continue;
                }
                ++missing;
                missingFromKilled += killed ? 1 : 0;
            }
        }
        deliveredJson["notAtBackend"] = missing;
        deliveredJson["stillQueuedForUpload"] = stillQueued;
        deliveredJson["fromKilledLaunchesNotAtBackend"] = missingFromKilled;
    }

    const json& last = run.launches.back();
    json report = {
        {"track",
         {{"file", run.trackName},
          {"points", run.trackPoints},
          {"skippedUntimedPoints", run.skippedUntimedPoints},
          {"from", wireTime(run.from)},
          {"to", wireTime(run.to)},
          {"hours", round3((platform::toEpochSeconds(run.to) - platform::toEpochSeconds(run.from)) /
                           3600.0)}}},
        {"seed", run.seed},
        {"scenario", run.scenarioName ? json(*run.scenarioName) : json(nullptr)},
        {"infoPlist", run.infoPlistName},
        {"backend", run.backend ? "emulator" : "external"},
        {"launches", launches},
        {"trackedFixes",
         {{"visible", run.diagnosticLines},
          {"total", tracked.size()},
          {"byOrigin", countBy(tracked, "origin")}}},
        {"delivered", deliveredJson},
        {"activityChanges",
         {{"total", changes.size()}, {"byStarted", countBy(changes, "started")}}},
        {"backendReceived", backendReport(run.backend)},
        {"facadeAtEnd", last["facade"]},
        {"energy", energyReport(last["simulator"], run.baseline)},
        {"simulator", last["simulator"]}};
    for (const auto& [key, value] : run.day.items()) {
        report[key] = value;
    }
    report["track"]["reachMetres"] = std::round(run.trackReachMetres);
    report["frameworkConsole"] = {{"files", run.consoleFiles}, {"lastErrors", run.lastErrors}};
    auto problems = problemsOf(report);
    report["problems"] = problems;
    report["ok"] = problems.empty();
    return report;
}

bool isErrorLine(const std::string& line) {
    if (line.rfind("[QV-logLocationsTracker]", 0) == 0) {
        return false;  // a tracked fix's record
    }
    std::string lower;
    for (char c : line) {
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const char* word : {"error", "warning", "failed", "denied", "not found", "cannot"}) {
        if (lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> problemsOf(const json& report) {
    std::vector<std::string> problems;
    const json& facade = report["facadeAtEnd"];
    if (facade.is_object() && !facade.value("deviceRegistered", false)) {
        problems.push_back(
            "the framework did not enrol the device (no device id at the end): check the "
            "Info.plist's QVMobileKey and the backend (URL, certificate)");
    }
    const double reach = report["track"].value("reachMetres", 0.0);
    if (report["delivered"]["total"] == 0 && reach > kTrackMovedMetres) {
        problems.push_back("the framework delivered no position although the track moved " +
                           fixed(reach / 1000.0, 1) +
                           " km: check the Info.plist's location usage texts and background "
                           "modes, and the scenario's permissions");
    }
    // When the user answered the consent screen: a screen that never answered is a failure, and a
    // refusal of every purpose must keep every position on the device.
    bool refused = false;
    const auto screen = report.find("consentScreen");
    if (screen != report.end() && screen->is_object()) {
        const json completion = screen->value("completion", json());
        if (!completion.is_object()) {
            problems.push_back("the consent screen did not answer (" +
                               std::string(screen->value("shown", false) ? "shown" : "not shown") +
                               "): check the framework's console lines");
        } else {
            refused =
                !completion.value("customization", false) && !completion.value("analysis", false);
        }
    }
    const json& backend = report["backendReceived"];
    if (refused && backend.value("observed", false) && backend["positions"] != 0) {
        problems.push_back("the backend received " +
                           std::to_string(backend["positions"].get<std::uint64_t>()) +
                           " position(s) although the user refused every consent on the screen");
    }
    if (!refused && backend.value("observed", false) && report["delivered"]["total"] != 0 &&
        backend["positions"] == 0) {
        problems.push_back(
            "the framework's positions reached no backend: it received none of the " +
            std::to_string(report["delivered"]["total"].get<std::uint64_t>()) + " the host heard");
    }
    return problems;
}

namespace {

std::string counts(const json& byKey) {
    if (byKey.empty()) {
        return "none";
    }
    std::string text;
    for (const auto& [key, n] : byKey.items()) {
        text += (text.empty() ? "" : ", ") + key + " " + std::to_string(n.get<std::uint64_t>());
    }
    return text;
}

std::string number(const json& v) {
    return v.is_null() ? std::string("-") : std::to_string(v.get<std::uint64_t>());
}

std::string percentOf(const json& ratio) {
    return ratio.is_null() ? std::string("-") : fixed(ratio.get<double>() * 100.0, 1) + "%";
}

}  // namespace

std::string summaryText(const json& report) {
    std::string s;
    const json& track = report["track"];
    s += "Replay of " + track["file"].get<std::string>() + ": " + track["from"].get<std::string>() +
         " to " + track["to"].get<std::string>() + " (" + fixed(track["hours"].get<double>(), 1) +
         " h, " + number(track["points"]) + " points), seed " +
         std::to_string(report["seed"].get<std::uint64_t>()) + "\n";
    s += "Launches:";
    for (const auto& l : report["launches"]) {
        s += " [" + std::to_string(l["launch"].get<int>()) + ": " +
             (l["cause"].is_null()
                  ? std::string("not launched")
                  : l["cause"].get<std::string>() + " " + l["launchedAt"].get<std::string>()) +
             ", " + l["ended"].get<std::string>() + " " + l["endedAt"].get<std::string>() + "]";
    }
    s += "\n";
    const json& tracked = report["trackedFixes"];
    s += "Tracked fixes: " + number(tracked["total"]) + " (" + counts(tracked["byOrigin"]) + ")";
    if (!tracked["visible"].get<bool>()) {
        s += " - not visible: the Info.plist does not set QVDebugLogDevelopment";
    }
    s += "\n";
    const json& delivered = report["delivered"];
    s += "Positions delivered to the host listener: " + number(delivered["total"]) + " (" +
         number(delivered["afterARelaunch"]) +
         " after a relaunch); motion types: " + counts(delivered["byMotionType"]) + "\n";
    s += "Activity changes heard by the host: " + number(report["activityChanges"]["total"]) +
         " (" + counts(report["activityChanges"]["byStarted"]) + ")\n";
    const json& backend = report["backendReceived"];
    if (backend["observed"].get<bool>()) {
        const json& r = backend["requests"];
        s += "Backend emulator received: " + number(r["registrations"]) + " registrations, " +
             number(backend["positions"]) + " positions in " + number(r["positionPosts"]) +
             " posts, " + number(r["confirmationPatches"]) + " confirmation patches, " +
             number(backend["activities"]) + " activities (" + counts(backend["activitiesByType"]) +
             "), " + number(r["modulePatches"]) + " module patches, " + number(r["tokenRequests"]) +
             " token requests\n";
        s += "Delivered positions not at the backend: " + number(delivered["notAtBackend"]) +
             " (from killed launches: " + number(delivered["fromKilledLaunchesNotAtBackend"]) +
             "); still queued for upload at the end: " + number(delivered["stillQueuedForUpload"]) +
             "\n";
    } else {
        s += "Backend: an external one; what it received is not observed here\n";
    }
    s += daySummary(report);
    const json& energy = report["energy"];
    if (!energy.is_null()) {
        const json& fw = energy["framework"];
        const json& base = energy["continuousBaseline"];
        const json& ratio = energy["shareOfBaseline"];
        s += "Energy, seconds (framework of continuous): standard updates " +
             fixed(fw["standardSeconds"].get<double>(), 0) + " of " +
             fixed(base["standardSeconds"].get<double>(), 0) + " (" +
             percentOf(ratio["standardSeconds"]) + "), GPS " +
             fixed(fw["gpsSeconds"].get<double>(), 0) + " of " +
             fixed(base["gpsSeconds"].get<double>(), 0) + " (" + percentOf(ratio["gpsSeconds"]) +
             "); awake in the background " + fixed(fw["backgroundAwakeSeconds"].get<double>(), 0) +
             "\n";
        s += "Energy, counts: fixes " + number(fw["fixesDelivered"]) + " of " +
             number(base["fixesDelivered"]) + " continuous (" + percentOf(ratio["fixesDelivered"]) +
             "), " + number(fw["standardActivations"]) + " starts of standard updates, " +
             number(fw["significantChanges"]) + " significant changes, " +
             number(fw["regionEvents"]) + " region events, " + number(fw["wakes"]) + " wakes\n";
        s += "  (" + energy["legend"].get<std::string>() + ")\n";
    }
    const json& errors = report["frameworkConsole"]["lastErrors"];
    if (!errors.empty()) {
        s += "The framework's last error lines (all lines: " +
             report["frameworkConsole"]["files"][0].get<std::string>() +
             (report["frameworkConsole"]["files"].size() > 1 ? " ..." : "") + "):\n";
        for (const auto& line : errors) {
            s += "  " + line.get<std::string>() + "\n";
        }
    }
    if (report["problems"].empty()) {
        s += "Result: the framework enrolled, tracked and delivered\n";
    } else {
        for (const auto& p : report["problems"]) {
            s += "Result: FAILED: " + p.get<std::string>() + "\n";
        }
    }
    return s;
}

}  // namespace quorvel::replay
