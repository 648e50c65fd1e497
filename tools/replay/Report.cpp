#include "Report.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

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
            {"significantChangeDeliveries", c.slcDeliveries},
            {"regionRegistrations", c.regionRegistrations},
            {"regionEvents", c.regionEnterEvents + c.regionExitEvents}};
}

json share(double part, double whole) {
    return whole > 0 ? json(round3(part / whole)) : json(nullptr);
}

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
    fw["wakes"] = wakes;
    fw["backgroundAwakeSeconds"] = round3(stats->app.backgroundAwakeSeconds);
    return {{"framework", fw},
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
        std::uint64_t missing = 0;
        std::uint64_t missingFromKilled = 0;
        for (std::size_t i = 0; i < run.launches.size(); ++i) {
            bool killed = run.launches[i]["ended"] == "killed";
            for (const auto& p : run.launches[i]["delivered"]) {
                if (atBackend.count(positionKey(p["time"], p["lat"], p["lng"])) == 0) {
                    ++missing;
                    missingFromKilled += killed ? 1 : 0;
                }
            }
        }
        deliveredJson["notAtBackend"] = missing;
        deliveredJson["fromKilledLaunchesNotAtBackend"] = missingFromKilled;
    }

    const json& last = run.launches.back();
    return {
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
             ")\n";
    } else {
        s += "Backend: an external one; what it received is not observed here\n";
    }
    const json& energy = report["energy"];
    if (!energy.is_null()) {
        const json& fw = energy["framework"];
        const json& base = energy["continuousBaseline"];
        const json& ratio = energy["shareOfBaseline"];
        s += "Energy against continuous tracking: standard updates " +
             fixed(fw["standardSeconds"].get<double>(), 0) + " s of " +
             fixed(base["standardSeconds"].get<double>(), 0) + " s (" +
             percentOf(ratio["standardSeconds"]) + "), GPS " +
             fixed(fw["gpsSeconds"].get<double>(), 0) + " s of " +
             fixed(base["gpsSeconds"].get<double>(), 0) + " s (" + percentOf(ratio["gpsSeconds"]) +
             "), fixes " + number(fw["fixesDelivered"]) + " of " + number(base["fixesDelivered"]) +
             "; " + number(fw["standardActivations"]) + " activations, " +
             number(fw["significantChangeDeliveries"]) + " significant changes, " +
             number(fw["regionEvents"]) + " region events, " + number(fw["wakes"]) + " wakes, " +
             fixed(fw["backgroundAwakeSeconds"].get<double>(), 0) + " s awake in the background\n";
    }
    return s;
}

}  // namespace quorvel::replay
