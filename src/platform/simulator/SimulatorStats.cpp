/*
 * Adds up, writes and reads back the simulator's counters. Each whole-number counter appears once
 * in a table pairing its JSON key with a member pointer, so add, toJson and the readers all walk
 * the same list; a new whole-number field that is left out of its table is never summed, written
 * or read. Fields that are real-valued or keyed (seconds, wakes, standardSeconds) are handled by
 * hand beside the tables. SimulatorStats nests counters by manager label, then by the name
 * toString gives each app bucket; toJson writes that shape and fromJson reads it back, turning any
 * malformed part into an empty result with a message.
 */
#include "platform/simulator/DeviceSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/runtime/Utf8.h"
#include "platform/simulator/Geo.h"

namespace quorvel::platform {

// ---------------------------------------------------------------------------------------------
// Counters. The tables name every whole-number counter once, for adding, writing and reading.

namespace {

using nlohmann::json;

// A counter's key and a pointer to its member, so one loop can read or write any counter through
// c.*member.
struct LocationCount {
    const char* name;
    std::uint64_t LocationCounters::*member;
};
const LocationCount kLocationCounts[] = {
    {"standardStartCalls", &LocationCounters::standardStartCalls},
    {"standardActivations", &LocationCounters::standardActivations},
    {"standardStops", &LocationCounters::standardStops},
    {"deliveries", &LocationCounters::deliveries},
    {"fixesDelivered", &LocationCounters::fixesDelivered},
    {"pauses", &LocationCounters::pauses},
    {"slcStarts", &LocationCounters::slcStarts},
    {"slcStops", &LocationCounters::slcStops},
    {"slcDeliveries", &LocationCounters::slcDeliveries},
    {"regionRegistrations", &LocationCounters::regionRegistrations},
    {"regionRemovals", &LocationCounters::regionRemovals},
    {"regionFailures", &LocationCounters::regionFailures},
    {"regionEnterEvents", &LocationCounters::regionEnterEvents},
    {"regionExitEvents", &LocationCounters::regionExitEvents},
    {"authorizationCallbacks", &LocationCounters::authorizationCallbacks},
    {"errors", &LocationCounters::errors},
};

struct MotionCount {
    const char* name;
    std::uint64_t MotionCounters::*member;
};
const MotionCount kMotionCounts[] = {
    {"starts", &MotionCounters::starts},
    {"stops", &MotionCounters::stops},
    {"updates", &MotionCounters::updates},
    {"queries", &MotionCounters::queries},
    {"queryAnswers", &MotionCounters::queryAnswers},
};

struct AppCount {
    const char* name;
    std::uint64_t AppCounters::*member;
};
// Only the whole-number fields: wakes (a map) and seconds (an array) have their own code in toJson
// and appCountersFrom.
const AppCount kAppCounts[] = {
    {"relaunches", &AppCounters::relaunches},
    {"regionEvents", &AppCounters::regionEvents},
    {"significantChanges", &AppCounters::significantChanges},
    {"launches", &AppCounters::launches},
    {"kills", &AppCounters::kills},
    {"locationPrompts", &AppCounters::locationPrompts},
    {"motionPrompts", &AppCounters::motionPrompts},
};

struct AppSeconds {
    const char* name;
    double AppCounters::*member;
};
// Real-valued fields, kept out of kAppCounts so they are read with secondsFrom instead of
// counterFrom.
const AppSeconds kAppSeconds[] = {
    {"backgroundAwakeSeconds", &AppCounters::backgroundAwakeSeconds},
    {"suspendedSeconds", &AppCounters::suspendedSeconds},
    {"backgroundTaskSeconds", &AppCounters::backgroundTaskSeconds},
};

// Readers of the forms toJson writes; each throws a json exception on a malformed value.

// A counter of a saved state: a whole number of 0 or more (a real would not convert safely).
std::uint64_t counterFrom(const json& j) {
    // Non-negative integers parsed from text are unsigned. The second branch accepts a signed
    // value that is still 0 or more; -1, 2.5 or a string all throw.
    if (j.is_number_unsigned()) {
        return j.get<std::uint64_t>();
    }
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(j.get<std::int64_t>());
    }
    throw std::invalid_argument("expected a count, found " + j.dump());
}

// Seconds of a saved state: a finite number from 0 to 1e12.
double secondsFrom(const json& j) {
    // Rejects NaN, infinity, negatives and anything above 1e12. An integer value such as 30 passes
    // and is returned as 30.0.
    if (j.is_number() && std::isfinite(j.get<double>()) && j.get<double>() >= 0 &&
        j.get<double>() <= 1e12) {
        return j.get<double>();
    }
    throw std::invalid_argument("expected seconds, found " + j.dump());
}

LocationCounters locationCountersFrom(const json& j) {
    LocationCounters c;
    for (const auto& f : kLocationCounts) {
        // at() throws when a key is missing, so every tabled key is required; keys that are not in
        // the table are ignored.
        c.*f.member = counterFrom(j.at(f.name));
    }
    // Accuracy-class names are taken as written; only their values are checked.
    for (const auto& [k, v] : j.at("standardSeconds").items()) {
        c.standardSeconds[k] = secondsFrom(v);
    }
    c.gpsSeconds = secondsFrom(j.at("gpsSeconds"));
    return c;
}

MotionCounters motionCountersFrom(const json& j) {
    MotionCounters c;
    for (const auto& f : kMotionCounts) {
        c.*f.member = counterFrom(j.at(f.name));
    }
    return c;
}

AppCounters appCountersFrom(const json& j) {
    AppCounters c;
    for (const auto& f : kAppCounts) {
        c.*f.member = counterFrom(j.at(f.name));
    }
    for (const auto& f : kAppSeconds) {
        c.*f.member = secondsFrom(j.at(f.name));
    }
    for (const auto& [k, v] : j.at("wakes").items()) {
        c.wakes[k] = counterFrom(v);
    }
    // Indices 0 to 3 match AppBucket's values, so all four bucket names must appear under
    // secondsByState.
    for (int b = 0; b < 4; ++b) {
        c.seconds[static_cast<std::size_t>(b)] =
            secondsFrom(j.at("secondsByState").at(toString(static_cast<AppBucket>(b))));
    }
    return c;
}

/// label -> app state -> counters, as SimulatorStats::toJson writes them.
template <typename Counters, typename Read>
std::map<std::string, std::array<Counters, 4>> byLabelFrom(const json& j, Read read) {
    std::map<std::string, std::array<Counters, 4>> out;
    for (const auto& [label, byState] : j.items()) {
        auto& slot = out[label];
        for (int b = 0; b < 4; ++b) {
            slot[static_cast<std::size_t>(b)] =
                read(byState.at(toString(static_cast<AppBucket>(b))));
        }
    }
    return out;
}

template <typename Counters>
json byLabelJson(const std::map<std::string, std::array<Counters, 4>>& byLabel) {
    // Starts from an empty object so that an empty map is written as {} and reads back as no
    // labels.
    json out = json::object();
    for (const auto& [label, byState] : byLabel) {
        for (int b = 0; b < 4; ++b) {
            out[label][toString(static_cast<AppBucket>(b))] =
                byState[static_cast<std::size_t>(b)].toJson();
        }
    }
    return out;
}

}  // namespace

void LocationCounters::add(const LocationCounters& o) {
    for (const auto& f : kLocationCounts) {
        // Sums every tabled counter. standardSeconds is merged per class: a class only the other
        // side has is created at 0 and then added to.
        this->*f.member += o.*f.member;
    }
    for (const auto& [k, v] : o.standardSeconds) {
        standardSeconds[k] += v;
    }
    gpsSeconds += o.gpsSeconds;
}

nlohmann::json LocationCounters::toJson() const {
    nlohmann::json seconds = nlohmann::json::object();
    for (const auto& [k, v] : standardSeconds) {
        seconds[k] = v;
    }
    // The two seconds fields are set first and each tabled counter is added under its key, giving
    // the same keys locationCountersFrom requires.
    nlohmann::json j{{"standardSeconds", seconds}, {"gpsSeconds", gpsSeconds}};
    for (const auto& f : kLocationCounts) {
        j[f.name] = this->*f.member;
    }
    return j;
}

void MotionCounters::add(const MotionCounters& o) {
    for (const auto& f : kMotionCounts) {
        this->*f.member += o.*f.member;
    }
}

nlohmann::json MotionCounters::toJson() const {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& f : kMotionCounts) {
        j[f.name] = this->*f.member;
    }
    return j;
}

nlohmann::json AppCounters::toJson() const {
    nlohmann::json byState = nlohmann::json::object();
    // Buckets are written by name, not by index, matching what appCountersFrom looks up.
    for (int b = 0; b < 4; ++b) {
        byState[toString(static_cast<AppBucket>(b))] = seconds[static_cast<std::size_t>(b)];
    }
    nlohmann::json wakesJson = nlohmann::json::object();
    for (const auto& [k, v] : wakes) {
        wakesJson[k] = v;
    }
    nlohmann::json j{{"wakes", wakesJson}, {"secondsByState", byState}};
    for (const auto& f : kAppCounts) {
        j[f.name] = this->*f.member;
    }
    for (const auto& f : kAppSeconds) {
        j[f.name] = this->*f.member;
    }
    return j;
}

// An unknown label gives all-zero counters, not an error.
LocationCounters SimulatorStats::locationTotal(const std::string& label) const {
    LocationCounters total;
    auto it = location.find(label);
    if (it != location.end()) {
        for (const auto& c : it->second) {
            total.add(c);
        }
    }
    return total;
}

MotionCounters SimulatorStats::motionTotal(const std::string& label) const {
    MotionCounters total;
    auto it = motion.find(label);
    if (it != motion.end()) {
        for (const auto& c : it->second) {
            total.add(c);
        }
    }
    return total;
}

// Sums every label's four buckets, so the total mixes all managers.
LocationCounters SimulatorStats::locationTotal() const {
    LocationCounters total;
    for (const auto& [label, byState] : location) {
        for (const auto& c : byState) {
            total.add(c);
        }
    }
    return total;
}

nlohmann::json SimulatorStats::toJson() const {
    return nlohmann::json{{"location", byLabelJson(location)},
                          {"motion", byLabelJson(motion)},
                          {"app", app.toJson()}};
}

std::optional<SimulatorStats> SimulatorStats::fromJson(const nlohmann::json& j,
                                                       std::string* error) {
    // The result is built in a local, so a failure part way returns nothing rather than partial
    // stats. The json exceptions and invalid_argument are both std::exception.
    try {
        SimulatorStats stats;
        stats.location = byLabelFrom<LocationCounters>(j.at("location"), locationCountersFrom);
        stats.motion = byLabelFrom<MotionCounters>(j.at("motion"), motionCountersFrom);
        stats.app = appCountersFrom(j.at("app"));
        return stats;
    } catch (const std::exception& e) {
        // The error is optional; the message gets the "statistics: " prefix after passing through
        // shownText.
        if (error != nullptr) {
            *error = "statistics: " + shownText(e.what());
        }
        return std::nullopt;
    }
}

}  // namespace quorvel::platform
