#include "Report.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "ConsentScreenScenario.h"
#include "DayReport.h"
#include "FrameworkConsole.h"
#include "Launch.h"
#include "base/Costants.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Track.h"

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
template <typename Items>
json countBy(const Items& items, const char* key) {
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
    fw["wakesByCause"] = stats->app.wakes;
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

json backendReport(const std::optional<json>& backend, const JsonLines& positions) {
    if (!backend) {
        return {{"observed", false}};
    }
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
            {"activities", (*backend)["activities"]},
            {"activitiesByType", (*backend)["activitiesByType"]},
            {"enrolment", backend->value("enrolment", json())},
            {"bytes", (*backend)["bytes"]}};
}

}  // namespace

JsonLines allOf(const ReplayRun& run, const char* key) {
    const std::string list = key;
    JsonLines all;
    for (std::size_t i = 0; i < run.launches.size(); ++i) {
        if (i < run.heard.size() && list == "tracked") {
            all.append(run.heard[i].tracked);
        } else if (i < run.heard.size() && list == "delivered") {
            all.append(run.heard[i].delivered);
        } else if (i < run.heard.size() && list == "activityChanges") {
            all.append(run.heard[i].activityChanges);
        } else if (i < run.heard.size() && list == "backgroundFetches") {
            all.append(run.heard[i].backgroundFetches);
        } else if (i < run.heard.size() && list == "enrolments") {
            all.append(run.heard[i].enrolments);
        } else {
            all.append(JsonLines::fromArray(run.launches[i].value(list, json::array())));
        }
    }
    return all;
}

namespace {

/// Whether the user refused every purpose on the consent screen (`screen`: what a launch's result
/// or the report holds of it).
bool everyConsentRefused(const json& screen) {
    const json completion = screen.is_object() ? screen.value("completion", json()) : json();
    return completion.is_object() && !completion.value("customization", false) &&
           !completion.value("analysis", false);
}

/// When a launch's application was launched (a launch's result holds it under "launch").
std::optional<long long> launchedAt(const json& result) {
    const json& launch = result.value("launch", json());
    return launch.is_object() ? secondsOf(launch.value("at", json())) : std::nullopt;
}

/// The time of a forwarded item: its location's "time" (seconds since 1970).
json forwardedTime(const json& item) {
    if (item.is_object() && item.contains("location") && item["location"].is_object()) {
        return item["location"].value("time", json());
    }
    return nullptr;
}

/// The first launch that shows each position and each confirmation of one (a position's time
/// and the time it confirms, in seconds; a position without a confirmation confirms its own time):
/// whose requests carried it to the backend (a post of positions, a confirmation's patch), or
/// whose store held it, queued for upload or as the confirmation to send, when the launch ended
/// (a launch killed outright: as the file held it after the kill). A position or confirmation
/// queued in one launch and sent by a later one is shown by both: the first queued it.
class Shown {
public:
    void add(std::size_t launch, const json& time, const json& confirmedAt) {
        const auto t = secondsOf(time);
        if (!t) {
            return;
        }
        keep(positions_, *t, launch);
        keep(confirmations_, {*t, secondsOf(confirmedAt).value_or(*t)}, launch);
    }

    /// The first launch that shows the position at `t` (with `confirmedAt`: that confirmation
    /// of it), by its index; nothing when none does.
    std::optional<std::size_t> first(long long t,
                                     std::optional<long long> confirmedAt = std::nullopt) const {
        if (confirmedAt) {
            const auto found = confirmations_.find({t, *confirmedAt});
            return found != confirmations_.end() ? std::optional(found->second) : std::nullopt;
        }
        const auto found = positions_.find(t);
        return found != positions_.end() ? std::optional(found->second) : std::nullopt;
    }

private:
    template <typename Key>
    static void keep(std::map<Key, std::size_t>& into, const Key& key, std::size_t launch) {
        const auto [at, added] = into.try_emplace(key, launch);
        if (!added) {
            at->second = std::min(at->second, launch);
        }
    }

    std::map<long long, std::size_t> positions_;
    std::map<std::pair<long long, long long>, std::size_t> confirmations_;
};

/// The launch whose requests hold the emulator's request `sequence` (a launch's requests are
/// those after the last the emulator had received when it started, up to the last it had
/// received once the launch ended), by its index.
std::optional<std::size_t> launchOf(const std::vector<json>& launches, std::uint64_t sequence) {
    for (std::size_t i = 0; i < launches.size(); ++i) {
        const json& l = launches[i];
        if (l.contains("requestsFrom") && sequence > l.value("requestsFrom", std::uint64_t{0}) &&
            sequence <= l.value("requestsTo", std::uint64_t{0})) {
            return i;
        }
    }
    return std::nullopt;
}

Shown shownByLaunch(const ReplayRun& run) {
    Shown shown;
    for (std::size_t i = 0; i < run.launches.size(); ++i) {
        const json& launch = run.launches[i];
        for (const auto& p : launch.value("uploadQueue", json::array())) {
            shown.add(i, p.value("timestamp", json()), p.value("confirmedAt", json()));
        }
        shown.add(i, launch.value("waitingPatch", json()),
                  launch.value("waitingPatchConfirmedAt", json()));
    }
    for (const auto& post : run.backendPosts) {
        const auto launch = launchOf(run.launches, post.value("sequence", std::uint64_t{0}));
        const json times = post.value("timestamps", json::array());
        const json confirmations = post.value("confirmations", json::array());
        for (std::size_t k = 0; launch && k < times.size(); ++k) {
            shown.add(*launch, times[k], k < confirmations.size() ? confirmations[k] : json());
        }
    }
    for (const auto& patch : (*run.backend).value("confirmationPatches", json::array())) {
        if (const auto launch = launchOf(run.launches, patch.value("sequence", std::uint64_t{0}))) {
            shown.add(*launch, patch.value("timestamp", json()),
                      patch.value("confirmedAt", json()));
        }
    }
    return shown;
}

}  // namespace

json deliveryAudit(const ReplayRun& run) {
    if (!run.backend) {
        return nullptr;
    }
    // The latest confirmation the host heard for each timestamp.
    std::map<long long, long long> heard;
    for (const auto& p : allOf(run, "delivered")) {
        auto t = secondsOf(p["time"]);
        auto c = secondsOf(p["confirmedAt"]);
        if (t) {
            auto& latest = heard.try_emplace(*t, c.value_or(*t)).first->second;
            latest = std::max(latest, c.value_or(*t));
        }
    }
    std::map<long long, std::vector<long long>> stored;  // confirmations of each copy, in order
    // The devices holding a copy of each timestamp: a device enrolled anew after its credentials
    // were lost rightly receives again what waited for a confirmation.
    std::map<long long, std::set<std::string>> holders;
    for (const auto& p : run.backendPositions) {
        if (auto t = secondsOf(p.value("timestamp", json()))) {
            auto c = secondsOf(p.value("confirmedAt", json()));
            stored[*t].push_back(c.value_or(*t));
            holders[*t].insert(p.value("device", ""));
        }
    }
    // Posts whose answer the framework never took in although the backend stored them: an
    // answer too late for the client, or the last post of a launch that died with its upload
    // call open (killed outright, or killed with the call's stamp still set).
    std::map<std::size_t, std::uint64_t> lastPostOf;  // by launch
    for (const auto& post : run.backendPosts) {
        const auto sequence = post.value("sequence", std::uint64_t{0});
        if (const auto launch = launchOf(run.launches, sequence)) {
            lastPostOf[*launch] = sequence;
        }
    }
    std::set<std::uint64_t> answerLost;
    for (const auto& [i, last] : lastPostOf) {
        const json& launch = run.launches[i];
        const bool callOpen =
            launch.value("ended", "") == "crashed" ||
            (launch.value("ended", "") == "killed" &&
             launch.value("stamps", json::object()).value("uploadCallOpen", false));
        if (callOpen) {
            answerLost.insert(last);
        }
    }
    // Enrolments whose answer the app never took in: a launch died while it enrolled (killed
    // outright, or killed with its enrolment running) after the backend received the request.
    // The next launch rightly enrols again.
    std::set<std::size_t> enrolledIn;  // the launches that sent a registration
    for (const auto& sequence : (*run.backend).value("registrationSequences", json::array())) {
        if (const auto launch = launchOf(run.launches, sequence.get<std::uint64_t>())) {
            enrolledIn.insert(*launch);
        }
    }
    std::uint64_t enrolmentsAnswerLost = 0;
    for (const std::size_t i : enrolledIn) {
        const json& launch = run.launches[i];
        const std::string ended = launch.value("ended", "");
        if (ended == "crashed" || (ended == "killed" && launch.value("enrolling", false))) {
            ++enrolmentsAnswerLost;
        }
    }
    std::set<long long> refused, refusedConfirmations;
    for (const auto& post : run.backendPosts) {
        if (post.value("refused", false)) {
            for (const auto& t : post["timestamps"]) {
                if (auto s = secondsOf(t)) {
                    refused.insert(*s);
                }
            }
        }
    }
    for (const auto& t : (*run.backend).value("refusedConfirmations", json::array())) {
        if (auto s = secondsOf(t)) {
            refusedConfirmations.insert(*s);
        }
    }
    std::set<long long> lateAnswered;
    for (const auto& post : run.backendPosts) {
        const std::string fault = post.value("fault", "");
        if (fault == "delay" || fault == "answerLate" ||
            answerLost.count(post.value("sequence", std::uint64_t{0})) != 0) {
            for (const auto& t : post["timestamps"]) {
                if (auto s = secondsOf(t)) {
                    lateAnswered.insert(*s);
                }
            }
        }
    }
    const json& last = run.launches.back();
    // What a user who refused every consent keeps on the device is not lost; nor is it known lost
    // when the store the last launch went on without could not be read after it.
    const bool keptOnDevice = run.consentScreen && everyConsentRefused(consentScreenAnswered(
                                                       run.launches, *run.consentScreen));
    const json storeAtEnd = last.value("storeAtEnd", json());
    const bool storeUnread = storeAtEnd.is_object() && !storeAtEnd.value("read", true);
    std::set<long long> queued;
    for (const auto& p : last.value("uploadQueue", json::array())) {
        if (auto t = secondsOf(p.value("timestamp", json()))) {
            queued.insert(*t);
        }
    }
    const json stamps = last.value("stamps", json::object());
    const bool patchWaiting = stamps.value("waitingPatch", false);
    // What a store held when it was damaged between two launches is gone with it: the positions
    // waiting for upload or forwarding, and a confirmation still to be sent.
    std::set<long long> droppedUploads, droppedForwards, droppedPatches;
    for (std::size_t i = 1; i < run.launches.size(); ++i) {
        if (!run.launches[i].value("storeDamagedBefore", false)) {
            continue;
        }
        const json& before = run.launches[i - 1];
        for (const auto& p : before.value("uploadQueue", json::array())) {
            if (auto t = secondsOf(p.value("timestamp", json()))) {
                droppedUploads.insert(*t);
            }
        }
        for (const auto& t : before.value("forwardQueue", json::array())) {
            if (auto s = secondsOf(t)) {
                droppedForwards.insert(*s);
            }
        }
        if (auto t = secondsOf(before.value("waitingPatch", json()))) {
            droppedPatches.insert(*t);
        }
    }

    // A launch killed outright may die after the framework queued a position or a release for
    // upload and before the host's listener heard it (the uploader takes them first): the backend
    // then rightly holds what the host never heard, sent by that launch or a later one. The launch
    // that queued it is the first that shows it (Shown), whatever times it carries; only one
    // killed outright explains it.
    const Shown shown = shownByLaunch(run);
    auto killedOutright = [&run](std::optional<std::size_t> launch) {
        return launch && run.launches[*launch].value("ended", "") == "crashed";
    };
    std::uint64_t notHeardAfterOutrightKill = 0;

    std::uint64_t once = 0, lost = 0, stillQueued = 0, duplicates = 0, afterLate = 0, stale = 0,
                  onNewDevice = 0, pendingConfirmation = 0, withDamagedStore = 0,
                  refusedByBackend = 0, confirmationRefused = 0, kept = 0, unread = 0;
    json lostTimes = json::array();
    json staleTimes = json::array();
    for (const auto& [t, confirmed] : heard) {
        auto it = stored.find(t);
        if (it == stored.end()) {
            if (queued.count(t) != 0) {
                ++stillQueued;
            } else if (droppedUploads.count(t) != 0) {
                ++withDamagedStore;
            } else if (refused.count(t) != 0) {
                ++refusedByBackend;
            } else if (keptOnDevice) {
                ++kept;
            } else if (storeUnread) {
                ++unread;
            } else {
                ++lost;
                if (lostTimes.size() < 20) {
                    lostTimes.push_back(
                        wireTime(platform::fromEpochSeconds(static_cast<double>(t))));
                }
            }
            continue;
        }
        ++once;
        const std::uint64_t otherDevices = holders[t].size() - 1;
        const std::uint64_t extra = it->second.size() - 1;
        duplicates += extra;
        onNewDevice += otherDevices;
        afterLate += lateAnswered.count(t) != 0 ? extra - otherDevices : 0;
        // A copy carries the latest confirmation, unless its patch still waits at the end.
        // The latest confirmation any copy holds (a copy whose answer came late may have been
        // stored after a newer one).
        const long long atBackend = *std::max_element(it->second.begin(), it->second.end());
        if (atBackend > confirmed && killedOutright(shown.first(t, atBackend))) {
            ++notHeardAfterOutrightKill;
        } else if (atBackend != confirmed) {
            const bool waiting =
                atBackend < confirmed && (patchWaiting || droppedPatches.count(t) != 0);
            const bool wasRefused = !waiting && refusedConfirmations.count(t) != 0;
            ++(waiting ? pendingConfirmation : wasRefused ? confirmationRefused : stale);
            if (!waiting && !wasRefused && staleTimes.size() < 20) {
                staleTimes.push_back(
                    wireTime(platform::fromEpochSeconds(static_cast<double>(t))) +
                    " at the backend " +
                    wireTime(platform::fromEpochSeconds(static_cast<double>(atBackend))) +
                    ", heard " +
                    wireTime(platform::fromEpochSeconds(static_cast<double>(confirmed))));
            }
        }
    }
    // A stamp left by a launch that died with its call open clears at the next launch's start
    // (an upload) or when a later launch's forward is answered (a forward, which such a stamp
    // does not hold): a last launch that ran less than 16 minutes, as when the launch before it was
    // killed outright at the very end, or one in which the app never ran again, may not have
    // cleared it yet.
    const bool stampsOpen =
        stamps.value("uploadCallOpen", false) || stamps.value("forwardSendOpen", false);
    const auto lastLaunchedAt = launchedAt(last);
    const auto lastEndedAt = secondsOf(last.value("endedAt", json()));
    const bool lastLaunchSettled =
        lastLaunchedAt && (!lastEndedAt || *lastEndedAt - *lastLaunchedAt >= 16 * 60);
    std::uint64_t notHeard = 0;
    for (const auto& [t, copies] : stored) {
        if (heard.count(t) == 0) {
            ++(killedOutright(shown.first(t)) ? notHeardAfterOutrightKill : notHeard);
        }
    }
    json audit = {{"heard", heard.size()},
                  {"atBackend", once},
                  {"stillQueued", stillQueued},
                  {"lost", lost},
                  {"lostTimes", lostTimes},
                  {"droppedWithDamagedStore", withDamagedStore},
                  {"refusedByBackend", refusedByBackend},
                  {"confirmationsRefused", confirmationRefused},
                  {"duplicates", duplicates},
                  {"duplicatesAfterLostAnswer", afterLate},
                  {"duplicatesOnNewDevice", onNewDevice},
                  {"staleConfirmations", stale},
                  {"staleTimes", staleTimes},
                  {"confirmationsStillWaiting", pendingConfirmation},
                  {"atBackendNotHeard", notHeard},
                  {"notHeardAfterOutrightKill", notHeardAfterOutrightKill},
                  {"devicesEnrolled", (*run.backend)["devices"]},
                  {"enrolmentsAnswerLost", enrolmentsAnswerLost},
                  {"stampsOpenAtEnd", stampsOpen && lastLaunchSettled},
                  {"stampsOpenAfterAShortLaunch", stampsOpen && !lastLaunchSettled}};
    if (keptOnDevice) {
        audit["keptOnDevice"] = kept;
    }
    if (storeUnread) {
        audit["inUnreadStore"] = unread;
    }
    if (run.forwarding) {
        std::set<long long> atEndpoint;
        std::uint64_t items = 0;
        for (const auto& item : (*run.backend)["forwarded"]) {
            ++items;
            if (auto t = secondsOf(forwardedTime(item))) {
                atEndpoint.insert(*t);
            }
        }
        std::set<long long> forwardQueued;
        for (const auto& t : last.value("forwardQueue", json::array())) {
            if (auto s = secondsOf(t)) {
                forwardQueued.insert(*s);
            }
        }
        // What the endpoint refused last is given up on, as the forwarder documents: not lost.
        std::set<long long> forwardRefused;
        for (const auto& t : (*run.backend).value("forwardsRefused", json::array())) {
            if (auto s = secondsOf(t)) {
                forwardRefused.insert(*s);
            }
        }
        std::uint64_t forwardLost = 0, forwardWaiting = 0, forwardDropped = 0,
                      refusedByEndpoint = 0;
        for (const auto& [t, confirmed] : heard) {
            if (atEndpoint.count(t) == 0) {
                ++(forwardQueued.count(t) != 0     ? forwardWaiting
                   : droppedForwards.count(t) != 0 ? forwardDropped
                   : forwardRefused.count(t) != 0  ? refusedByEndpoint
                                                   : forwardLost);
            }
        }
        audit["forwarded"] = {{"items", items},
                              {"distinct", atEndpoint.size()},
                              {"stillQueued", forwardWaiting},
                              {"droppedWithDamagedStore", forwardDropped},
                              {"refusedByEndpoint", refusedByEndpoint},
                              {"lost", forwardLost}};
    }
    return audit;
}

namespace {

/// What became of the location permission: its status at the end, the prompts the OS showed,
/// when the app was last in the foreground (the framework asks only then) and whether it was
/// there at or after the first enrolment the host heard, and there with location services on
/// (null without one; the latter null too when a launch killed outright left no word of it).
json locationPermission(const std::vector<json>& launches, const json& enrolments) {
    json status = nullptr;
    json prompts = nullptr;
    std::string lastForeground;
    std::string lastForegroundWithServices;
    bool unknown = false;
    for (const auto& launch : launches) {
        const json& withServices = launch.value("lastActiveWithServicesAt", json());
        if (withServices.is_string() &&
            withServices.get<std::string>() > lastForegroundWithServices) {
            lastForegroundWithServices = withServices.get<std::string>();
        }
        unknown = unknown || !launch.contains("lastActiveWithServicesAt");
        if (launch.contains("locationAuthorization")) {
            status = launch["locationAuthorization"];
        }
        // A launch killed outright has no figures of the device.
        const json simulator = launch.value("simulator", json());
        if (simulator.is_object() && simulator.value("app", json()).contains("locationPrompts")) {
            prompts = simulator["app"]["locationPrompts"];
        }
        const json& at = launch.value("lastActiveAt", json());
        if (at.is_string() && at.get<std::string>() > lastForeground) {
            lastForeground = at.get<std::string>();
        }
    }
    json afterEnrolment = nullptr;
    json withServicesAfterEnrolment = nullptr;
    if (!enrolments.empty()) {
        const std::string enrolled = enrolments.front().value("at", std::string());
        afterEnrolment = !lastForeground.empty() && lastForeground >= enrolled;
        if (!lastForegroundWithServices.empty() && lastForegroundWithServices >= enrolled) {
            withServicesAfterEnrolment = true;
        } else if (!unknown) {
            withServicesAfterEnrolment = false;
        }
    }
    return {{"statusAtEnd", status},
            {"promptsShown", prompts},
            {"neverAsked", prompts == 0 && status == "notDetermined"},
            {"lastForegroundAt", lastForeground.empty() ? json(nullptr) : json(lastForeground)},
            {"foregroundAfterEnrolment", afterEnrolment},
            {"foregroundWithServicesAfterEnrolment", withServicesAfterEnrolment}};
}

/// The items of `list`, each as its compact JSON text (see Rows).
json rowsAsText(const JsonLines& list) {
    json rows = json::array();
    for (const auto& item : list) {
        rows.push_back(item.dump());
    }
    return rows;
}

}  // namespace

json buildReport(ReplayRun& run) {
    const JsonLines tracked = allOf(run, "tracked");
    const JsonLines delivered = allOf(run, "delivered");
    const JsonLines changes = allOf(run, "activityChanges");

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
                            {"trackedFixes", run.heard[i].tracked.size()},
                            {"positionsDelivered", run.heard[i].delivered.size()}});
        if (i > 0) {
            afterRelaunch += run.heard[i].delivered.size();
        }
    }

    json deliveredJson = {{"total", delivered.size()},
                          {"afterARelaunch", afterRelaunch},
                          {"byMotionType", countBy(delivered, "motion")}};
    if (run.backend) {
        std::set<std::string> atBackend;
        for (const auto& p : run.backendPositions) {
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
            for (const auto& p : run.heard[i].delivered) {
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

    // Every enrolment the host heard of (its device id), when, and what kept the app running.
    const json enrolments = allOf(run, "enrolments").toArray();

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
        {"developmentSwitch", run.developmentSwitch},
        {"backend", run.backend ? "emulator" : "external"},
        {"launches", launches},
        {"trackedFixes", {{"total", tracked.size()}, {"byOrigin", countBy(tracked, "origin")}}},
        {"delivered", deliveredJson},
        {"activityChanges",
         {{"total", changes.size()}, {"byStarted", countBy(changes, "started")}}},
        {"backendReceived", backendReport(run.backend, run.backendPositions)},
        {"enrolments", enrolments},
        {"backgroundFetches", rowsAsText(allOf(run, "backgroundFetches"))},
        {"facadeAtEnd", last["facade"]},
        {"energy", energyReport(last["simulator"], run.baseline)},
        {"simulator", last["simulator"]}};
    // The day's parts move into the report: a long span's timeline and stays are not held twice.
    for (auto& [key, value] : run.day.items()) {
        report[key] = std::move(value);
    }
    run.day = json();
    report["track"]["reachMetres"] = std::round(run.trackReachMetres);
    if (std::round(run.replayedReachMetres) < std::round(run.trackReachMetres)) {
        report["track"]["replayedReachMetres"] = std::round(run.replayedReachMetres);
    }
    report["track"]["pointsAtZero"] = run.pointsAtZero;
    // The parts the launches replayed, each with the first tick the device could hand the app a
    // fix in it: a part with none before its end requires no position, unless the framework
    // delivered in it or its end shows the app's own doing (ReplayedPart::counts).
    json parts = json::array();
    for (const auto& part : run.parts) {
        const auto seconds = [&part](platform::TimePoint t) {
            return std::round(platform::toEpochSeconds(t) - platform::toEpochSeconds(part.from));
        };
        parts.push_back(
            {{"from", wireTime(part.from)},
             {"to", wireTime(part.to)},
             {"seconds", seconds(part.to)},
             {"reachMetres", std::round(part.reachMetres)},
             {"firstFixPossibleAt",
              part.firstFixPossibleAt ? json(wireTime(*part.firstFixPossibleAt)) : json(nullptr)},
             {"firstFixPossibleAfterSeconds",
              part.firstFixPossibleAt ? json(seconds(*part.firstFixPossibleAt)) : json(nullptr)},
             {"deviceAtEnd", part.deviceAtEnd.empty() ? json(nullptr) : json(part.deviceAtEnd)},
             {"sourceWarmAfterSeconds", part.warmAt ? json(seconds(*part.warmAt)) : json(nullptr)},
             {"delivered", part.delivered},
             {"counts", part.counts()}});
    }
    report["track"]["replayedParts"] = parts;
    // Whether the device could hand the app a fix the framework takes: the first tick it could,
    // the seconds it could and why not, and every state the launches noted.
    json readiness = {
        {"firstPossibleAt", nullptr}, {"seconds", json::object()}, {"noted", json::array()}};
    std::set<std::string> noted;
    for (const auto& change : run.readiness) {
        if (change.readiness == "ready" && readiness["firstPossibleAt"].is_null()) {
            readiness["firstPossibleAt"] = wireTime(change.at);
        }
        noted.insert(change.readiness);
    }
    readiness["noted"] = noted;
    readiness["firstPossibleWithAlwaysAt"] =
        run.readyWithAlwaysAt ? json(wireTime(*run.readyWithAlwaysAt)) : json(nullptr);
    for (const auto& [state, seconds] : run.readinessSeconds) {
        readiness["seconds"][state] = std::round(seconds);
    }
    report["fixReadiness"] = readiness;
    json rejected = run.rejectedFixes;
    rejected["visible"] = run.developmentSwitch;
    report["rejectedFixes"] = rejected;
    json warnings = json::array();
    if (run.pointsAtZero > 0) {
        warnings.push_back(std::to_string(run.pointsAtZero) +
                           " point(s) of the track lie at 0°, 0°, where recorders put a point "
                           "without a fix: they are replayed as they stand (the device goes there "
                           "and back); remove them from the file if they are not real");
    }
    const std::string steps = implausibleStepsWarning(run.implausibleSteps);
    if (!steps.empty()) {
        warnings.push_back(steps);
    }
    report["track"]["implausibleSteps"] = run.implausibleSteps;
    if (last.contains("storeAtEnd")) {
        report["storeAtEnd"] = last["storeAtEnd"];
        if (last["storeAtEnd"].value("read", false)) {
            warnings.push_back(
                "the last launch went on without the framework's store, which could not be "
                "opened when the app opened it (" +
                last["storeAtEnd"].value("cause", std::string()) +
                "): whether the device is enrolled and what waits for upload are read from the "
                "store file after that launch");
        }
    }
    report["warnings"] = warnings;
    report["infoPlistDeclares"] = {{"fetchBackgroundMode", run.backgroundFetchMode},
                                   {"locationUsageTexts", run.locationUsageTexts}};
    if (!run.infoPlistLacks.empty()) {
        report["infoPlistDeclares"]["lacks"] = run.infoPlistLacks;
    }
    report["locationPermission"] = locationPermission(run.launches, enrolments);
    report["frameworkConsole"] = {{"files", run.consoleFiles}, {"lastErrors", run.lastErrors}};
    json audit = deliveryAudit(run);
    if (audit.is_null()) {
        audit = json::object();  // an external backend: only what the host heard is checked
    }
    audit["callbacks"] = callbackAudit(run.launches, run.heard, run.geofences);
    report["audit"] = audit;
    if (run.consentScreen) {
        report["consentScreen"] =
            consentScreenReport(run.launches, *run.consentScreen, run.backend);
    }
    auto problems = problemsOf(report);
    report["problems"] = problems;
    report["ok"] = problems.empty();
    return report;
}

namespace {

/// Why the device has no device id at the end, as far as what the backend received and what the
/// device did tell.
std::string notEnrolledProblem(const json& report) {
    const std::string problem = "the framework did not enrol the device (no device id at the end)";
    const json& backend = report["backendReceived"];
    const json enrolment = backend.value("enrolment", json());
    if (!backend.value("observed", false) || !enrolment.is_object()) {
        return problem + ": check the Info.plist's QVMobileKey and the backend (URL, certificate)";
    }
    const auto requests = enrolment.value("requests", std::uint64_t{0});
    if (requests == 0) {
        return problem +
               ": no enrolment request reached the backend: check the Info.plist's QVMobileKey "
               "and the backend (URL, certificate)";
    }
    // 3xx and 4xx: the backend refused the host's credentials; 5xx: it was not able to answer;
    // neither is a success.
    std::uint64_t refused = 0;
    std::uint64_t serverErrors = 0;
    std::uint64_t unanswered = 0;
    std::string answers;
    const json answered = enrolment.value("answers", json::object());
    for (const auto& [answer, n] : answered.items()) {
        const auto count = n.get<std::uint64_t>();
        const int status = answer == "no answer" ? 0 : std::atoi(answer.c_str());
        if (status == 0) {
            unanswered += count;
        } else if (status >= 500) {
            serverErrors += count;
        } else if (status >= 300) {
            refused += count;
        }
        answers += (answers.empty() ? "" : ", ") + std::to_string(count) + " " +
                   (status == 0 ? answer : "answered " + answer);
    }
    std::string why;
    if (refused > 0 && serverErrors + unanswered > 0) {
        why = "the backend refused or did not answer the enrolment with success";
    } else if (refused > 0) {
        why = "the backend refused the enrolment";
    } else if (serverErrors > 0) {
        why = "the backend did not answer the enrolment with success";
    } else if (unanswered > 0) {
        why = "the backend did not answer the enrolment";
    } else {
        why = "the backend answered the enrolment, yet the framework kept no device id";
    }
    why += " (" + std::to_string(requests) + " requests since the last enrolment: " + answers + ")";
    if (refused > 0) {
        why += ": check the Info.plist's QVMobileKey and CFBundleIdentifier against the backend";
    } else if (serverErrors + unanswered == 0) {
        why += ": check the framework's console lines";
    } else {
        // An unenrolled device tries again while the app runs: a suspended app that nothing
        // woke did not.
        const json simulator = report.value("simulator", json());
        const json app = simulator.is_object() ? simulator.value("app", json()) : json();
        std::uint64_t wakes = 0;
        const json byCause = app.is_object() ? app.value("wakes", json::object()) : json::object();
        for (const auto& [cause, n] : byCause.items()) {
            wakes += n.get<std::uint64_t>();
        }
        if (app.is_object() && app.value("suspendedSeconds", 0.0) > 0 && wakes == 0) {
            const bool fetchMode = report.value("infoPlistDeclares", json::object())
                                       .value("fetchBackgroundMode", true);
            why += ", and the suspended app was never woken to try again (" +
                   std::string(fetchMode ? "no background fetch came"
                                         : "the Info.plist declares no `fetch` background mode, "
                                           "so the OS does not wake it for a background fetch") +
                   "): an unenrolled device waits until the user opens the app";
        }
    }
    return problem + ": " + why;
}

/// Why nothing was tracked when the location permission was never asked although the Info.plist
/// has its texts: the framework asks only while the app is in the foreground, and it never was
/// with location services on after the device enrolled: it enrolled while the app was in the
/// background and the app was not in the foreground after it, or location services were off
/// whenever it was and came on only while it was in the background. Nothing when that is not the
/// case.
std::optional<std::string> permissionNeverAsked(const json& report) {
    const json& permission = report.value("locationPermission", json());
    const json& enrolments = report.value("enrolments", json::array());
    if (!permission.is_object() || !permission.value("neverAsked", false) || enrolments.empty() ||
        !report.value("infoPlistDeclares", json::object()).value("locationUsageTexts", true)) {
        return std::nullopt;
    }
    const json& first = enrolments.front();
    const json carried = first.value("carriedBy", json::object());
    const std::string cause = carried.is_object() ? carried.value("cause", "") : "";
    const std::string osRule =
        "; the OS asks for the permission only while the app is in the foreground (the OS's "
        "rule, not a fault of the framework or of the Info.plist: the user opening the app";
    if (permission.value("foregroundAfterEnrolment", json()) == false && !cause.empty() &&
        cause != "foreground") {
        return "the location permission was never asked: the device enrolled at " +
               first.value("at", std::string()) + " " +
               (cause == "background" ? std::string("in the background")
                                      : "on a wake by " + cause + " of the suspended app") +
               ", and the app was not in the foreground after it" + osRule +
               ", as a scenario's \"launch\" event does, lets it ask)";
    }
    // Location services came on while the app ran with the permission undecided, but never while
    // it was in the foreground.
    const json& readiness = report.value("fixReadiness", json());
    const json noted = readiness.is_object() ? readiness.value("noted", json::array()) : json();
    const bool undecidedWithServices =
        noted.is_array() && std::find(noted.begin(), noted.end(), "notDetermined") != noted.end();
    if (permission.value("foregroundWithServicesAfterEnrolment", json()) == false &&
        undecidedWithServices) {
        return "the location permission was never asked: location services were off whenever "
               "the app was in the foreground after the device enrolled at " +
               first.value("at", std::string()) +
               ", and came on only while it was in the background, where no prompt can show" +
               osRule + " with location services on lets it ask)";
    }
    return std::nullopt;
}

std::optional<std::string> whatKeptEveryPositionOff(const json& report);

/// What the report shows kept every position off through no fault of the framework, as the
/// problem of no position ends with: what lies with the user, the OS, the host's configuration or
/// the world (whatKeptEveryPositionOff), as long as the device never could hand the app a fix
/// while the location permission was "always", the one the framework tracks with; once it could,
/// no position is the framework's failure, whatever the permission came to be. The run still did
/// not track, and the replay's status says so.
std::vector<std::string> noFaultCauses(const json& report) {
    const json& readiness = report.value("fixReadiness", json());
    if (readiness.is_object() && !readiness.value("firstPossibleWithAlwaysAt", json()).is_null()) {
        return {};
    }
    if (auto keptOff = whatKeptEveryPositionOff(report)) {
        return {std::move(*keptOff)};
    }
    return {};
}

/// Whether `problem`, one of the report's, is no fault of the framework: it ends with one of
/// `causes` (noFaultCauses).
bool noFaultOfTheFramework(const std::vector<std::string>& causes, const std::string& problem) {
    return std::any_of(causes.begin(), causes.end(),
                       [&problem](const std::string& cause) { return problem.ends_with(cause); });
}

/// What to check when nothing was tracked: the keys the Info.plist lacks for the framework to ask
/// for the location permission, when it lacks any; else what may still explain it (never the
/// usage texts it has).
std::string infoPlistAdvice(const json& report) {
    std::string lacks;
    const json& declares = report.value("infoPlistDeclares", json::object());
    const json keys = declares.is_object() ? declares.value("lacks", json::array()) : json();
    for (std::size_t i = 0; keys.is_array() && i < keys.size(); ++i) {
        const std::string key = keys[i].is_string() ? keys[i].get<std::string>() : "";
        lacks += (i == 0 ? "" : i + 1 == keys.size() ? " and " : ", ") + key;
        if (key == "NSLocationAlwaysUsageDescription") {
            lacks += " (without it the framework never asks for the location permission)";
        } else if (key == "QVDisablePrePopUp") {
            lacks +=
                " set to true (without it the framework shows its own popup before the OS's "
                "dialog, and nobody taps it in a replay)";
        }
    }
    if (!lacks.empty()) {
        return "the Info.plist lacks " + lacks;
    }
    // It has the usage texts; the built-in one has the background modes too.
    const bool builtIn = report.value("infoPlist", json()) == "built-in";
    return std::string("check ") + (builtIn ? "" : "the Info.plist's background modes, ") +
           "the scenario's permissions, environment and events, and the framework's console lines";
}

/// What the device shows kept every fix from the app in a run in which it could never hand the
/// app one the framework takes: location services off, the app suspended without the location
/// background mode, no fix of 68 m or better from the device (every fix it handed coarser, or no
/// source there that fine). Nothing when it could at some point, when none of these held, or when
/// the app also ran with location services on and the permission undecided and only the first two
/// held.
std::optional<std::string> deviceKeptEveryFixOff(const json& report) {
    const json& readiness = report.value("fixReadiness", json());
    if (!readiness.is_object() || !readiness.value("firstPossibleAt", json()).is_null()) {
        return std::nullopt;
    }
    const json noted = readiness.value("noted", json::array());
    const json seconds = readiness.value("seconds", json::object());
    // The seconds spent in the states, when any of them was noted.
    auto held = [&](std::initializer_list<const char*> states) -> std::optional<double> {
        std::optional<double> total;
        for (const char* state : states) {
            if (noted.is_array() && std::find(noted.begin(), noted.end(), state) != noted.end()) {
                total =
                    total.value_or(0.0) + (seconds.is_object() ? seconds.value(state, 0.0) : 0.0);
            }
        }
        return total;
    };
    auto during = [](double n) {
        return n > 0 ? " (" + fixed(n, 0) + " s of the replay)" : std::string();
    };
    std::string causes;
    auto add = [&causes](const std::string& cause) {
        causes += (causes.empty() ? "" : "; and ") + cause;
    };
    if (auto n = held({"servicesOff"})) {
        add("location services were off on the device" + during(*n) +
            ", so the OS gave the app no location");
    }
    if (auto n = held({"suspendedWithoutLocationMode"})) {
        add("the app was suspended in the background" + during(*n) +
            " without the location background mode (the scenario's \"backgroundLocationMode\" "
            "is false), so the OS handed it no location updates");
    }
    const auto coarse = held({"coarseFixes", "noFineSource"});
    if (coarse) {
        add("no fix of " + fixed(Costants::MAXIMUM_HORIZONTAL_ACCURACY, 0) +
            " m or better from the device, the first fix the framework waits for, while the app "
            "could have had a location" +
            during(*coarse) + ": check the scenario's environment and the accuracy of its sources");
    }
    // Location services off or the app suspended say nothing of the time the app ran with
    // services on and the permission undecided, no prompt up, when the framework may have failed
    // to ask; sources that hand nothing that fine kept every fix off all the same.
    if (!coarse && held({"notDetermined"})) {
        return std::nullopt;
    }
    return causes.empty() ? std::nullopt : std::optional<std::string>(causes);
}

/// What the run shows kept every position off, on any track: an Info.plist that lacks what the
/// framework asks for the location permission with, where the permission was not granted
/// otherwise; a location permission denied (or restricted), or only "when in use"; one never
/// asked because the app was not in the foreground after the device enrolled; or what kept every
/// fix from the app (deviceKeptEveryFixOff). Nothing when it shows none of these.
std::optional<std::string> whatKeptEveryPositionOff(const json& report) {
    if (auto neverAsked = permissionNeverAsked(report)) {
        return neverAsked;
    }
    const json& permission = report.value("locationPermission", json());
    const json status = permission.is_object() ? permission.value("statusAtEnd", json()) : json();
    const bool granted = status == "authorizedAlways" || status == "authorizedWhenInUse";
    const json& declares = report.value("infoPlistDeclares", json::object());
    const json lacks = declares.is_object() ? declares.value("lacks", json::array()) : json();
    if (!granted && lacks.is_array() && !lacks.empty()) {
        return infoPlistAdvice(report);
    }
    if (status == "denied" || status == "restricted") {
        return "the location permission was " + status.get<std::string>() +
               " (its status at the end), so the OS gave the app no location";
    }
    if (status == "authorizedWhenInUse") {
        return "the location permission was \"when in use\" (authorizedWhenInUse, its status at "
               "the end): the framework tracks only with \"always\", and the OS gives an app no "
               "location in the background with \"when in use\"";
    }
    return deviceKeptEveryFixOff(report);
}

}  // namespace

std::vector<std::string> problemsOf(const json& report) {
    std::vector<std::string> problems;
    const json& facade = report["facadeAtEnd"];
    // A last launch without its store held no device id: the store file says whether the device
    // is enrolled.
    const json store = report.value("storeAtEnd", json());
    const bool storeUnread = store.is_object() && !store.value("read", true);
    const bool enrolledInStore = store.is_object() && store.value("deviceEnrolled", false);
    const bool notEnrolled = facade.is_object() && !facade.value("deviceRegistered", false) &&
                             !enrolledInStore && !storeUnread;
    if (storeUnread) {
        problems.push_back(
            "the last launch went on without the framework's store, which could not be opened (" +
            store.value("cause", std::string()) +
            "), and the store could not be read after it: whether the device is enrolled and "
            "which positions wait in it is not known");
    }
    if (notEnrolled) {
        problems.push_back(notEnrolledProblem(report));
    }
    // What the launches replayed, long enough for a first fix, is what must give a position; a
    // run that shows what kept every position off fails on any track that moves, however short
    // its parts.
    const double reach = report["track"].value("reachMetres", 0.0);
    const double replayedReach = report["track"].value("replayedReachMetres", reach);
    const auto keptOff = whatKeptEveryPositionOff(report);
    if (report["delivered"]["total"] == 0 &&
        (replayedReach > kTrackMovedMetres || (keptOff && reach > kTrackMovedMetres))) {
        // The trackers run only on an enrolled device, and with the location permission.
        problems.push_back("the framework delivered no position although the track moved " +
                           fixed(reach / 1000.0, 1) + " km: " +
                           (notEnrolled && report.value("enrolments", json::array()).empty()
                                ? std::string("the device never enrolled")
                            : keptOff ? *keptOff
                                      : infoPlistAdvice(report)));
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
            refused = everyConsentRefused(*screen);
        }
        for (const auto& tap : screen->value("taps", json::array())) {
            if (!tap.value("done", true)) {
                const std::string why = tap.value("refused", "");
                problems.push_back("the consent screen has no " + tap.value("view", "") +
                                   " to tap" + (why.empty() ? "" : " (" + why + ")") +
                                   ": the scenario's answer was not given");
            }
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
    // Positions a user kept on the device by refusing every consent are not lost.
    const json& audit = report.value("audit", json());
    if (!refused && audit.is_object() && audit.contains("lost") &&
        audit["lost"].get<std::uint64_t>() > 0) {
        problems.push_back(std::to_string(audit["lost"].get<std::uint64_t>()) +
                           " positions the host heard reached no backend and are no longer queued");
    }
    if (audit.is_object() && audit.contains("forwarded") &&
        audit["forwarded"]["lost"].get<std::uint64_t>() > 0) {
        problems.push_back(std::to_string(audit["forwarded"]["lost"].get<std::uint64_t>()) +
                           " positions the host heard never reached its endpoint and are no "
                           "longer queued for it");
    }
    if (audit.is_object()) {
        if (auto problem = callbackProblem(audit.value("callbacks", json()))) {
            problems.push_back(*problem);
        }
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

/// "1 registration", "2 registrations", "- registrations".
std::string counted(const json& v, const std::string& one, const std::string& many) {
    return number(v) + " " + (v.is_number() && v.get<std::uint64_t>() == 1 ? one : many);
}

std::string percentOf(const json& ratio) {
    return ratio.is_null() ? std::string("-") : fixed(ratio.get<double>() * 100.0, 1) + "%";
}

/// What kept the device from handing the app a fix at the end of a part of the track that
/// requires no position (ReplayedPart::counts), as the launches noted it.
std::string whyNoFixYet(const json& part) {
    const json state = part.value("deviceAtEnd", json());
    const std::string s = state.is_string() ? state.get<std::string>() : "";
    const json warm = part.value("sourceWarmAfterSeconds", json());
    return s == "warmingUp"
               ? "its location source had no fix yet" +
                     (warm.is_number() ? ", due " + fixed(warm.get<double>(), 0) + " s in"
                                       : std::string())
           : s == "servicesOff"           ? "location services were off"
           : s == "denied"                ? "the location permission was denied"
           : s == "restricted"            ? "the location permission was restricted"
           : s == "whenInUseInBackground" ? "the app was in the background with a \"when in "
                                            "use\" permission"
           : s == "suspendedWithoutLocationMode"
               ? "the app was suspended without the location background mode"
           : s == "coarseFixes" ? "the fixes it handed were all coarser than the " +
                                      fixed(Costants::MAXIMUM_HORIZONTAL_ACCURACY, 0) +
                                      " m the framework's first fix needs"
           : s == "noFineSource" ? "no location source was fine enough"
           : s == "ready"        ? "its first fix came as the track ended"
                                 : "the launch replayed none of it";
}

/// How the app's process ended in `part`: the last launch the scenario killed in it, when it
/// was killed ("the app's process was killed 3 s in").
std::string processEnded(const json& report, const json& part) {
    const auto from = secondsOf(part.value("from", json()));
    const auto to = secondsOf(part.value("to", json()));
    std::optional<long long> killed;
    for (const auto& launch : report.value("launches", json::array())) {
        const auto ended = secondsOf(launch.value("endedAt", json()));
        if (launch.value("ended", "") == "killed" && ended && from && to && *ended >= *from &&
            *ended <= *to) {
            killed = ended;
        }
    }
    return killed ? "the app's process was killed " + std::to_string(*killed - *from) + " s in"
                  : std::string("the app's process had ended");
}

/// Why a track gave no position without a problem: it moved 500 m or less, or it ended before
/// the device could hand the app a first fix, or the parts the launches replayed of it (a launch
/// killed outright skips some) moved that little or ended that soon.
std::string whyNoPositionWasRequired(const json& report) {
    const json& track = report["track"];
    const double reach = track.value("reachMetres", 0.0);
    const std::string moves = "moves more than " + fixed(kTrackMovedMetres, 0) + " m";
    if (reach <= kTrackMovedMetres) {
        return "the track moved " + fixed(reach, 0) +
               " m from its first point, and only a track "
               "that " +
               moves + " requires a position";
    }
    const std::string moved =
        "the track moved " + fixed(reach / 1000.0, 1) + " km from its first point";
    const json parts = track.value("replayedParts", json::array());
    if (parts.is_array() && parts.size() == 1) {
        const json& part = parts[0];
        const std::string state = part.value("deviceAtEnd", json()).is_string()
                                      ? part["deviceAtEnd"].get<std::string>()
                                      : std::string();
        const std::string lasted = moved + " in " + fixed(part.value("seconds", 0.0), 0) + " s";
        const std::string rule = ", and only a track that " + moves +
                                 " and lasts past the device's first fix requires a position";
        if (state == "notRunning") {
            return lasted + ", but " + processEnded(report, part) +
                   " before the device could hand the app a fix and did not run again before "
                   "the track ended, and only a track that " +
                   moves + " while the app runs past the device's first fix requires a position";
        }
        if (state == "permissionPrompt") {
            // Whether the user would have answered later is not known: only that they had not.
            return lasted +
                   ", and the user had not answered the permission prompts by its end, so the "
                   "device could hand the app no fix" +
                   rule;
        }
        if (state == "coarseFixes") {
            // However long it lasted, the device handed nothing the framework takes: no claim
            // that a longer track would have had a fix.
            return lasted + ", and the device handed the app no fix of " +
                   fixed(Costants::MAXIMUM_HORIZONTAL_ACCURACY, 0) + " m or better in it (" +
                   whyNoFixYet(part) + ")" + rule;
        }
        return lasted +
               ", too short for a first fix: it ended before the device could hand the app "
               "one (" +
               whyNoFixYet(part) + ")" + rule;
    }
    return moved +
           ", but the replay skipped part of it after a launch killed outright, and only a part it "
           "replayed that " +
           moves + " and lasts past the device's first fix in it requires a position (none did)";
}

/// What the framework did in a run without a problem, and nothing it did not: a track that moves
/// 500 m or less (or too briefly, in what the launches replayed) need not give a position, and
/// what a user who refused every consent keeps on the device never goes to the backend.
std::string resultWithoutProblem(const json& report) {
    const bool tracked = report["trackedFixes"].value("total", std::uint64_t{0}) > 0;
    const bool delivered = report["delivered"].value("total", std::uint64_t{0}) > 0;
    std::string s = "the framework enrolled";
    s += tracked && delivered ? ", tracked and delivered"
         : tracked            ? " and tracked"
         : delivered          ? " and delivered"
                              : "";
    if (delivered && everyConsentRefused(report.value("consentScreen", json()))) {
        const json& audit = report["audit"];
        s += " to the host; the user refused every consent on the consent screen, so none went to "
             "the backend";
        if (audit.is_object() && audit.contains("keptOnDevice")) {
            s += " and the " + number(audit["keptOnDevice"]) +
                 " positions the host heard stay on the device";
        }
    }
    if (!delivered) {
        s +=
            std::string(tracked ? "; it delivered nothing" : "; it tracked and delivered nothing") +
            ": " + whyNoPositionWasRequired(report);
    }
    return s;
}

}  // namespace

std::string failureText(const json& report) {
    std::string why;
    bool fault = false;
    const json problems = report.value("problems", json::array());
    const auto causes = problems.empty() ? std::vector<std::string>() : noFaultCauses(report);
    for (const auto& p : problems) {
        const std::string problem = p.is_string() ? p.get<std::string>() : std::string();
        why += (why.empty() ? "" : "; ") + problem;
        fault = fault || !noFaultOfTheFramework(causes, problem);
    }
    return (fault ? "the framework did not work: "
                  : "nothing was tracked, through no fault of the framework: ") +
           why;
}

std::string summaryText(const json& report) {
    std::string s;
    const json& track = report["track"];
    s += "Replay of " + track["file"].get<std::string>() + ": " + track["from"].get<std::string>() +
         " to " + track["to"].get<std::string>() + " (" + fixed(track["hours"].get<double>(), 1) +
         " h, " + number(track["points"]) + " points), seed " +
         std::to_string(report["seed"].get<std::uint64_t>()) + "\n";
    s += "Launches:";
    for (const auto& l : report["launches"]) {
        s += " [" + std::to_string(l["launch"].get<int>()) + ": ";
        if (l["ended"] == "crashed") {
            // Its process was killed outright: what it ran is not known, only how far it got.
            s += "killed outright, by " + l["endedAt"].get<std::string>() + "]";
            continue;
        }
        s += (l["cause"].is_null()
                  ? std::string("not launched")
                  : l["cause"].get<std::string>() + " " + l["launchedAt"].get<std::string>()) +
             ", " + l["ended"].get<std::string>() + " " + l["endedAt"].get<std::string>() + "]";
    }
    s += "\n";
    const json& tracked = report["trackedFixes"];
    s += "Tracked fixes: " + number(tracked["total"]) + " (" + counts(tracked["byOrigin"]) + ")\n";
    const json& delivered = report["delivered"];
    s += "Positions delivered to the host listener: " + number(delivered["total"]) + " (" +
         number(delivered["afterARelaunch"]) +
         " after a relaunch); motion types: " + counts(delivered["byMotionType"]) + "\n";
    s += "Activity changes heard by the host: " + number(report["activityChanges"]["total"]) +
         " (" + counts(report["activityChanges"]["byStarted"]) + ")\n";
    const json& backend = report["backendReceived"];
    if (backend["observed"].get<bool>()) {
        const json& r = backend["requests"];
        s += "Backend emulator received: " +
             counted(r["registrations"], "registration", "registrations") + ", " +
             counted(backend["positions"], "position", "positions") + " in " +
             counted(r["positionPosts"], "post", "posts") + ", " +
             counted(r["confirmationPatches"], "confirmation patch", "confirmation patches") +
             ", " + counted(backend["activities"], "activity", "activities") + " (" +
             counts(backend["activitiesByType"]) + "), " +
             counted(r["modulePatches"], "module patch", "module patches") + ", " +
             counted(r["tokenRequests"], "token request", "token requests") + "\n";
        // Three parts that add up to every delivery: at the backend, waiting on the device, and
        // neither (what a user who refused every consent keeps on the device, as the audit says).
        const auto total = delivered["total"].get<std::uint64_t>();
        const auto queued = delivered["stillQueuedForUpload"].get<std::uint64_t>();
        const auto neither = delivered["notAtBackend"].get<std::uint64_t>();
        const json& audit = report["audit"];
        const bool kept = audit.is_object() && audit.contains("keptOnDevice");
        s += "Delivered positions (each delivery): " +
             std::to_string(total >= queued + neither ? total - queued - neither : 0) +
             " at the backend, " + std::to_string(queued) +
             " still queued for upload at the end (not sent yet), " + std::to_string(neither) +
             (kept ? " kept on the device (every consent refused; from killed launches: "
                   : " neither at the backend nor queued (from killed launches: ") +
             number(delivered["fromKilledLaunchesNotAtBackend"]) + ")\n";
    } else {
        s += "Backend: an external one; what it received is not observed here\n";
    }
    s += "Enrolment: ";
    const json& enrolments = report.value("enrolments", json::array());
    if (enrolments.empty()) {
        s += "none heard by the host";
    } else if (enrolments.size() > 1) {
        s += std::to_string(enrolments.size()) + " devices, ";
    }
    for (std::size_t i = 0; i < enrolments.size(); ++i) {
        const json& e = enrolments[i];
        const json& carried = e["carriedBy"];
        const std::string cause = carried.value("cause", "");
        s += (i > 0 ? "; " : "") +
             (enrolments.size() > 1 ? "device " + std::to_string(i + 1) + " at " : std::string()) +
             e["at"].get<std::string>() + " (launch " + std::to_string(e["launch"].get<int>()) +
             ", " +
             (cause == "foreground" ? std::string("in the foreground")
              : cause == "background"
                  ? std::string("in the background before a suspension")
                  : "on a wake by " + cause + " at " + carried.value("wokenAt", std::string())) +
             ")";
    }
    // Devices the backend enrolled whose id the host never heard (a launch that died first).
    const json& audit = report["audit"];
    const auto atBackend = audit.is_object() ? audit.value("devicesEnrolled", std::uint64_t{0}) : 0;
    if (atBackend > enrolments.size()) {
        s += std::string(enrolments.empty() ? "; " : "; and ") +
             std::to_string(atBackend - enrolments.size()) + (enrolments.empty() ? "" : " more") +
             " device(s) the backend enrolled, whose id the host never heard";
    }
    s += "\n";
    if (audit.is_object() && audit.contains("heard")) {
        s += "Audit of the heard positions: " + number(audit["atBackend"]) + " of " +
             number(audit["heard"]) + " at the backend, " + number(audit["stillQueued"]) +
             " still queued, " +
             (audit.contains("keptOnDevice")
                  ? number(audit["keptOnDevice"]) + " kept on the device (every consent refused), "
                  : std::string()) +
             (audit.contains("inUnreadStore")
                  ? number(audit["inUnreadStore"]) + " in a store that could not be read, "
                  : std::string()) +
             number(audit["lost"]) + " lost; " + number(audit["duplicates"]) + " duplicates (" +
             number(audit["duplicatesAfterLostAnswer"]) + " after a lost answer, " +
             number(audit["duplicatesOnNewDevice"]) + " on a device enrolled anew), " +
             number(audit["staleConfirmations"]) + " stale confirmations; " +
             number(audit["devicesEnrolled"]) + " device(s) enrolled" +
             (audit["stampsOpenAtEnd"].get<bool>() ? "; a call stamp left open" : "") + "\n";
        if (audit.contains("forwarded")) {
            const json& f = audit["forwarded"];
            s += "Forwarded to the host endpoint: " + number(f["items"]) + " items, " +
                 number(f["distinct"]) + " distinct positions; " + number(f["stillQueued"]) +
                 " still queued, " + number(f["refusedByEndpoint"]) + " refused by the endpoint, " +
                 number(f["lost"]) + " lost\n";
        }
    }
    if (audit.is_object() && audit.contains("callbacks")) {
        s += callbackSummary(audit["callbacks"]);
    }
    if (report.contains("backendEvents") && !report["backendEvents"].empty()) {
        s += "Backend events played:";
        for (const auto& e : report["backendEvents"]) {
            s += " [" + e["at"].get<std::string>() + " " + e["what"].get<std::string>() + "]";
        }
        s += "\n";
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
             number(fw["regionEvents"]) + " region events, " + number(fw["wakes"]) + " wakes" +
             (fw.value("wakesByCause", json::object()).empty()
                  ? std::string()
                  : " (" + counts(fw["wakesByCause"]) + ")") +
             "\n";
        s += "  (" + energy["legend"].get<std::string>() + ")\n";
    }
    const json& rejected = report.value("rejectedFixes", json());
    if (rejected.is_object()) {
        s += "Fixes the framework's rules rejected: ";
        if (!rejected.value("visible", false)) {
            s += "not visible: the framework's development switch is off (--debug turns it on)\n";
        } else if (rejected.value("total", std::uint64_t{0}) == 0) {
            s += "none\n";
        } else {
            s += number(rejected["total"]) + " (" + rejectedText(rejected) + ")\n";
        }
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
    for (const auto& warning : report.value("warnings", json::array())) {
        s += "Warning: " + warning.get<std::string>() + "\n";
    }
    if (report["problems"].empty()) {
        s += "Result: " + resultWithoutProblem(report) + "\n";
    } else {
        const auto causes = noFaultCauses(report);
        for (const auto& p : report["problems"]) {
            const std::string problem = p.get<std::string>();
            s += (noFaultOfTheFramework(causes, problem) ? "Result: NOT TRACKED: "
                                                         : "Result: FAILED: ") +
                 problem + "\n";
        }
    }
    return s;
}

}  // namespace quorvel::replay
