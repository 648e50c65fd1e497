#include "CallbackAudit.h"

#include <cmath>
#include <map>

#include "platform/simulator/Track.h"

namespace quorvel::replay {

using nlohmann::json;

std::optional<long long> secondsOf(const json& text) {
    if (text.is_number()) {
        return static_cast<long long>(std::floor(text.get<double>()));
    }
    if (!text.is_string()) {
        return std::nullopt;
    }
    auto t = platform::parseIsoTime(text.get<std::string>());
    if (!t) {
        return std::nullopt;
    }
    return static_cast<long long>(std::floor(platform::toEpochSeconds(*t)));
}

namespace {

constexpr std::size_t kMaxExamples = 20;

std::string textOf(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

/// One kind of callback: how many were heard and which broke a promise.
struct Kind {
    std::uint64_t heard = 0;
    std::uint64_t broken = 0;
    json examples = json::array();

    void breaks(int launch, const std::string& what) {
        ++broken;
        if (examples.size() < kMaxExamples) {
            examples.push_back("launch " + std::to_string(launch) + ": " + what);
        }
    }

    json toJson() const { return {{"heard", heard}, {"broken", broken}, {"examples", examples}}; }
};

/// Whether what the host heard before this launch says nothing about what it hears now: a store
/// damaged between two launches starts the framework afresh (the last activity, the stay in
/// progress and the geofences go with it). Anywhere else the framework keeps in its store what it
/// needs to go on (the last detected activity, the visit engine's state, each geofence's status),
/// and has stored it before the host hears of it, so a relaunch continues where the previous
/// process stopped.
bool startsAfresh(const std::vector<json>& launches, std::size_t i) {
    return i == 0 || launches[i].value("storeDamagedBefore", false);
}

/// Whether the launch before this one was killed outright. It may have died between storing what
/// it was about to tell the host and the host's callback: the next process rightly goes on from
/// what it stored, so a release or an activity change may be missing from what the host heard
/// (never heard twice). Its geofence crossings are not on record.
bool afterOutrightKill(const std::vector<json>& launches, std::size_t i) {
    return i > 0 && launches[i - 1].value("ended", "") == "crashed";
}

/// The tracking listener: a position's confirmation is never before its time (its visit duration
/// is never negative); a stay grows by releasing the same position again with a later
/// confirmation; a new position never comes before the end of the stay released before it; and
/// no position is released twice with the same times.
Kind auditPositions(const std::vector<json>& launches, const std::vector<LaunchLists>& lists) {
    Kind kind;
    struct Release {
        long long time = 0;
        long long confirmedAt = 0;
        double visitDuration = 0;
    };
    bool any = false;  // whether `previous` holds a release to go on from
    Release previous;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        if (startsAfresh(launches, i)) {
            any = false;
        }
        // After an outright kill only a release heard twice breaks a promise (see above).
        bool continuing = afterOutrightKill(launches, i);
        for (const auto& p : lists[i].delivered) {
            ++kind.heard;
            const int launch = p.value("launch", static_cast<int>(i + 1));
            auto time = secondsOf(p.value("time", json()));
            auto confirmedAt = secondsOf(p.value("confirmedAt", json()));
            const json duration = p.value("visitDuration", json());
            if (!time || !confirmedAt || !duration.is_number()) {
                kind.breaks(launch,
                            "a position without a readable time, confirmation or visit "
                            "duration: " +
                                p.dump());
                continue;
            }
            const Release now{*time, *confirmedAt, duration.get<double>()};
            const std::string at = textOf(p["time"]);
            if (now.visitDuration < 0) {
                kind.breaks(launch, at + ": a negative visit duration (" +
                                        std::to_string(now.visitDuration) + " s)");
            }
            if (any && continuing) {
                if (now.time == previous.time && now.visitDuration == previous.visitDuration) {
                    kind.breaks(launch,
                                at + ": released again with the same times after a relaunch (" +
                                    textOf(p["confirmedAt"]) + ")");
                }
            } else if (any) {
                if (now.time == previous.time) {
                    if (now.visitDuration <= previous.visitDuration) {
                        kind.breaks(launch, at + ": released again with " +
                                                (now.visitDuration == previous.visitDuration
                                                     ? std::string("the same times")
                                                     : std::string("an earlier confirmation")) +
                                                " (" + textOf(p["confirmedAt"]) + ")");
                    }
                } else if (now.time < previous.confirmedAt) {
                    kind.breaks(launch, at + ": a new position before the end of the stay "
                                             "released before it");
                }
            }
            previous = now;
            any = true;
            continuing = false;
        }
    }
    return kind;
}

/// The activity delegate (registered for every type): each change names the activity that
/// started (still lasting: no end time) and the one that finished (with its end), of another
/// type; the one that finished is of the type the previous change started. (Its start time is
/// that of the last detection of its type, not the previous change's: not compared.)
Kind auditActivityChanges(const std::vector<json>& launches,
                          const std::vector<LaunchLists>& lists) {
    Kind kind;
    std::optional<std::string> lastStarted;
    json lastChange;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        if (startsAfresh(launches, i)) {
            lastStarted.reset();
            lastChange = nullptr;
        }
        // After an outright kill the first change may follow one the host never heard; it must
        // not be the last one heard again.
        bool continuing = afterOutrightKill(launches, i);
        for (const auto& c : lists[i].activityChanges) {
            ++kind.heard;
            const int launch = c.value("launch", static_cast<int>(i + 1));
            const json started = c.value("started", json());
            const json finished = c.value("finished", json());
            const std::string what = "a change to " + textOf(started) + " at " +
                                     textOf(c.value("startedAt", json())) + " from " +
                                     textOf(finished);
            if (!started.is_string() || !finished.is_string()) {
                kind.breaks(launch, what + ": the started or the finished activity is missing");
                lastStarted.reset();
                continue;
            }
            const json change = {started, finished, c.value("finishedAt", json())};
            if (started == finished) {
                kind.breaks(launch, what + ": not a change of activity");
            } else if (!c.value("startedEnd", json()).is_null()) {
                kind.breaks(launch, what + ": the started activity already has an end");
            } else if (!secondsOf(c.value("finishedEnd", json()))) {
                kind.breaks(launch, what + ": the finished activity has no end");
            } else if (change == lastChange) {
                kind.breaks(launch, what + ": heard twice");
            } else if (lastStarted && *lastStarted != finished.get<std::string>() && !continuing) {
                kind.breaks(launch, what + ": the previous change started " + *lastStarted);
            }
            lastStarted = started.get<std::string>();
            lastChange = change;
            continuing = false;
        }
    }
    return kind;
}

/// The geofence listener: crossings only of geofences the host set, under the name it gave, at
/// a time (the position's) not after the geofence expired; entries and exits of one geofence
/// alternate, since a crossing is a change of its status.
Kind auditGeofenceCrossings(const std::vector<json>& launches,
                            const std::vector<HostGeofence>& geofences) {
    Kind kind;
    std::map<std::string, const HostGeofence*> byId;
    for (const auto& g : geofences) {
        byId[g.id] = &g;
    }
    // The host sets its geofences when its first launch starts. A launch killed outright tells
    // no start: the first start on record is then the latest they may have been set.
    std::optional<long long> setAt;
    for (const auto& launch : launches) {
        if (launch.value("launch", json()).is_object()) {
            setAt = secondsOf(launch["launch"].value("at", json()));
            break;
        }
    }
    std::map<std::string, std::string> lastEvent;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        if (startsAfresh(launches, i) || afterOutrightKill(launches, i)) {
            lastEvent.clear();
        }
        for (const auto& c : launches[i].value("geofenceCrossings", json::array())) {
            ++kind.heard;
            const int launch = c.value("launch", static_cast<int>(i + 1));
            const std::string id = textOf(c.value("id", json()));
            const std::string event = textOf(c.value("event", json()));
            const std::string what = event + " of geofence " + id + " (" +
                                     textOf(c.value("name", json())) + ") at " +
                                     textOf(c.value("time", json()));
            auto host = byId.find(id);
            if (host == byId.end()) {
                kind.breaks(launch, what + ": a geofence the host did not set");
                continue;
            }
            if (c.value("name", json()) != json(host->second->name)) {
                kind.breaks(launch, what + ": the host named it " + host->second->name);
            }
            if (event != "enter" && event != "exit") {
                kind.breaks(launch, what + ": neither an entry nor an exit");
                continue;
            }
            auto time = secondsOf(c.value("time", json()));
            if (!time) {
                kind.breaks(launch, what + ": no time of the change");
            } else if (setAt && host->second->expiresAfterSeconds) {
                // The expiry counts from the launch's exact start, which its whole-second text
                // may precede by up to a second.
                const double expiry =
                    static_cast<double>(*setAt) + 1.0 + *host->second->expiresAfterSeconds;
                if (static_cast<double>(*time) >= expiry) {
                    kind.breaks(launch, what + ": after the geofence expired");
                }
            }
            auto last = lastEvent.find(id);
            if (last != lastEvent.end() && last->second == event) {
                kind.breaks(launch, what + ": a second " + event + " in a row");
            }
            lastEvent[id] = event;
        }
    }
    return kind;
}

/// The consent screen's completion: at most once for each screen asked for, shown or not (one
/// that could not be shown hears the consents as they stand).
Kind auditConsentCompletions(const std::vector<json>& launches) {
    Kind kind;
    for (std::size_t i = 0; i < launches.size(); ++i) {
        const json screen = launches[i].value("consentScreen", json());
        if (!screen.is_object()) {
            continue;
        }
        const auto heard = screen.value("completions", std::uint64_t{0});
        kind.heard += heard;
        const bool shown = screen.value("shown", false);
        if (heard > 1u) {
            kind.breaks(static_cast<int>(i + 1),
                        std::to_string(heard) + " completions of " +
                            (shown ? "one screen" : "a screen that was not shown"));
        }
    }
    return kind;
}

}  // namespace

json callbackAudit(const std::vector<json>& launches, const std::vector<HostGeofence>& geofences) {
    std::vector<LaunchLists> lists;
    for (const auto& launch : launches) {
        lists.push_back({JsonLines::fromArray(launch.value("tracked", json::array())),
                         JsonLines::fromArray(launch.value("delivered", json::array())),
                         JsonLines::fromArray(launch.value("activityChanges", json::array())),
                         JsonLines::fromArray(launch.value("backgroundFetches", json::array())),
                         JsonLines::fromArray(launch.value("enrolments", json::array()))});
    }
    return callbackAudit(launches, lists, geofences);
}

json callbackAudit(const std::vector<json>& launches, const std::vector<LaunchLists>& lists,
                   const std::vector<HostGeofence>& geofences) {
    const Kind kinds[] = {auditPositions(launches, lists), auditActivityChanges(launches, lists),
                          auditGeofenceCrossings(launches, geofences),
                          auditConsentCompletions(launches)};
    const char* names[] = {"positions", "activityChanges", "geofenceCrossings",
                           "consentCompletions"};
    json audit = json::object();
    std::uint64_t broken = 0;
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        audit[names[k]] = kinds[k].toJson();
        broken += kinds[k].broken;
    }
    audit["broken"] = broken;
    return audit;
}

namespace {

std::string countOf(const json& callbacks, const char* kind, const char* key) {
    return std::to_string(callbacks[kind][key].get<std::uint64_t>());
}

}  // namespace

std::optional<std::string> callbackProblem(const json& callbacks) {
    if (!callbacks.is_object() || callbacks.value("broken", std::uint64_t{0}) == 0) {
        return std::nullopt;
    }
    return std::to_string(callbacks["broken"].get<std::uint64_t>()) +
           " host callbacks broke what the framework documents (positions " +
           countOf(callbacks, "positions", "broken") + ", activity changes " +
           countOf(callbacks, "activityChanges", "broken") + ", geofence crossings " +
           countOf(callbacks, "geofenceCrossings", "broken") + ", consent completions " +
           countOf(callbacks, "consentCompletions", "broken") +
           "): see the audit's \"callbacks\" examples";
}

std::string callbackSummary(const json& callbacks) {
    if (!callbacks.is_object()) {
        return "";
    }
    return "Host callbacks heard: " + countOf(callbacks, "positions", "heard") + " positions, " +
           countOf(callbacks, "activityChanges", "heard") + " activity changes, " +
           countOf(callbacks, "geofenceCrossings", "heard") + " geofence crossings, " +
           countOf(callbacks, "consentCompletions", "heard") + " consent completions; " +
           std::to_string(callbacks["broken"].get<std::uint64_t>()) +
           " broke a documented promise\n";
}

}  // namespace quorvel::replay
