/*
 * Turns a scenario's JSON text into a Scenario made of four parts: changes to the simulator
 * settings, initial-state actions, environment ranges, and timed events. Each key is checked
 * against the paths listed by plainKeys(), the settings knob tables and the host keys, and the
 * first bad key stops the parse with a message. The knob tables drive the validation, the listing
 * keys() returns (with units, ranges and defaults) and the check of knobs that must go in order.
 * apply reads the track, applies the settings, loads the track, then adds the ranges, runs the
 * initial actions and posts the events. All times count in seconds from the moment apply captures
 * its start.
 */
#include "platform/simulator/Scenario.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/app/Application.h"
#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Utf8.h"

namespace quorvel::platform {

// NaN and the infinities fail the isfinite test. Both ends of the range are accepted, so 0 and
// kLongestOffsetSeconds themselves pass.
std::optional<double> checkedOffset(double seconds, std::string* why) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongestOffsetSeconds) {
        if (why != nullptr) {
            *why = "expected seconds from 0 to " +
                   std::to_string(static_cast<long long>(kLongestOffsetSeconds));
        }
        return std::nullopt;
    }
    return seconds;
}

// Splits on colons into at most three parts, read as H:MM:SS, M:SS or plain seconds. For example,
// "1:02:03.5" gives parts 1, 02 and 03.5, and ((1·60)+2)·60 + 3.5 = 3723.5 s. An empty text is one
// empty part and fails, as does ":30".
std::optional<double> parseTimeOffset(const std::string& text, std::string* why) {
    const std::string expected =
        "expected seconds, M:SS or H:MM:SS, not \"" + shownExcerpt(text) + "\"";
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == ':') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    if (parts.size() > 3) {
        if (why != nullptr) {
            *why = expected;
        }
        return std::nullopt;
    }
    double total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        // A part must be digits with at most one dot, not a lone dot, and at most 20 characters,
        // so strtod reads all of it. ".5" reads as 0.5 and "5." as 5.
        bool digits = !part.empty() && part != "." &&
                      part.find_first_not_of("0123456789.") == std::string::npos &&
                      std::count(part.begin(), part.end(), '.') <= 1 && part.size() <= 20;
        // Only the last part may have a fraction; minutes and seconds after a colon stay below 60.
        if (!digits || (i + 1 < parts.size() && part.find('.') != std::string::npos)) {
            if (why != nullptr) {
                *why = expected;
            }
            return std::nullopt;
        }
        // Nothing but digits and one dot can reach strtod, so its end pointer is not needed.
        double value = std::strtod(part.c_str(), nullptr);
        // Only parts after a colon are held below 60; the first part is unlimited. So "90" is 90 s
        // and "120:00" is 7200 s, while "1:75" fails.
        if (i > 0 && value >= 60.0) {
            if (why != nullptr) {
                *why = "minutes and seconds must be below 60 in \"" + shownExcerpt(text) + "\"";
            }
            return std::nullopt;
        }
        // Each part shifts the total by 60, so "2:30" gives 2·60 + 30 = 150.
        total = total * 60.0 + value;
    }
    // The combined total must still lie within the offset range.
    return checkedOffset(total, why);
}

namespace {

using nlohmann::json;

// The largest number of seconds a setting takes: over 30 years, far from the limits of the
// integer clock.
constexpr double kMostSeconds = 1e9;
// The largest distance, accuracy or noise in metres: 1000 km.
constexpr double kMostMetres = 1e6;
// The largest speed bound of the motion model (m/s), as a track's speeds.
constexpr double kMostSpeed = 10000;

/// A number knob of "settings" ("motion.NAME" for one of "settings.motion"): where it lives, the
/// unit it is given in and the range it takes.
struct NumberKnob {
    // The name as written under "settings"; motion knobs carry the "motion." prefix that parse
    // builds from the nested object.
    const char* name;
    // Exactly one of member and motionMember is set: a null member means the knob lives in
    // settings.motion.
    double SimulatorSettings::*member;
    double MotionModelSettings::*motionMember;
    const char* unit;
    double least;
    double most;
    // Returns a reference into the given settings, picking the top-level member when it is set and
    // the motion one otherwise.
    double& in(SimulatorSettings& s) const {
        return member != nullptr ? s.*member : s.motion.*motionMember;
    }
    double of(const SimulatorSettings& s) const {
        return member != nullptr ? s.*member : s.motion.*motionMember;
    }
};
// A true/false setting, looked up by name under "settings" only; none of them lives in
// settings.motion.
struct BoolKnob {
    const char* name;
    bool SimulatorSettings::*member;
};

// Time knobs take 0 to kMostSeconds.
constexpr NumberKnob secondsKnob(const char* name, double SimulatorSettings::*member) {
    return {name, member, nullptr, "s", 0, kMostSeconds};
}
// Distance knobs take 0 to kMostMetres.
constexpr NumberKnob metresKnob(const char* name, double SimulatorSettings::*member) {
    return {name, member, nullptr, "m", 0, kMostMetres};
}
// Motion time knobs have the same range as the top-level ones but point into MotionModelSettings.
constexpr NumberKnob motionSeconds(const char* name, double MotionModelSettings::*member) {
    return {name, nullptr, member, "s", 0, kMostSeconds};
}
// Motion speed bounds take 0 to kMostSpeed m/s.
constexpr NumberKnob motionSpeed(const char* name, double MotionModelSettings::*member) {
    return {name, nullptr, member, "m/s", 0, kMostSpeed};
}

// A double setting becomes a scenario knob only through a row here: parse validates against it,
// keys() lists it with its default, and the order check reads it. rangeText and the order check
// dereference numberKnob's result for each name in kOrderedKnobs, and parse does the same for
// "promptDelay", so each of those names needs a row here.
const NumberKnob kNumberKnobs[] = {
    secondsKnob("eventWakeWindow", &SimulatorSettings::eventWakeWindow),
    secondsKnob("backgroundFetchOsMinimum", &SimulatorSettings::backgroundFetchOsMinimum),
    secondsKnob("backgroundFetchOsSpread", &SimulatorSettings::backgroundFetchOsSpread),
    secondsKnob("backgroundFetchWindow", &SimulatorSettings::backgroundFetchWindow),
    secondsKnob("cellTimeToFix", &SimulatorSettings::cellTimeToFix),
    secondsKnob("wifiTimeToFix", &SimulatorSettings::wifiTimeToFix),
    secondsKnob("gpsTimeToFix", &SimulatorSettings::gpsTimeToFix),
    {"markedImprovementRatio", &SimulatorSettings::markedImprovementRatio, nullptr, "", 0, 1},
    secondsKnob("autoPauseAfterFitness", &SimulatorSettings::autoPauseAfterFitness),
    secondsKnob("autoPauseAfterOther", &SimulatorSettings::autoPauseAfterOther),
    metresKnob("autoPauseRadius", &SimulatorSettings::autoPauseRadius),
    secondsKnob("locationUnknownAfter", &SimulatorSettings::locationUnknownAfter),
    metresKnob("gpsNoiseSigma", &SimulatorSettings::gpsNoiseSigma),
    secondsKnob("gpsNoiseTau", &SimulatorSettings::gpsNoiseTau),
    metresKnob("gpsAccuracyMean", &SimulatorSettings::gpsAccuracyMean),
    metresKnob("gpsAccuracySigma", &SimulatorSettings::gpsAccuracySigma),
    secondsKnob("gpsAccuracyTau", &SimulatorSettings::gpsAccuracyTau),
    metresKnob("gpsAccuracyMin", &SimulatorSettings::gpsAccuracyMin),
    metresKnob("gpsAccuracyMax", &SimulatorSettings::gpsAccuracyMax),
    metresKnob("wifiAccuracy", &SimulatorSettings::wifiAccuracy),
    metresKnob("wifiNoiseSigma", &SimulatorSettings::wifiNoiseSigma),
    secondsKnob("wifiNoiseTau", &SimulatorSettings::wifiNoiseTau),
    metresKnob("cellAccuracyMean", &SimulatorSettings::cellAccuracyMean),
    metresKnob("cellAccuracySigma", &SimulatorSettings::cellAccuracySigma),
    secondsKnob("cellAccuracyTau", &SimulatorSettings::cellAccuracyTau),
    metresKnob("cellAccuracyMin", &SimulatorSettings::cellAccuracyMin),
    metresKnob("cellAccuracyMax", &SimulatorSettings::cellAccuracyMax),
    metresKnob("cellNoiseSigma", &SimulatorSettings::cellNoiseSigma),
    secondsKnob("cellNoiseTau", &SimulatorSettings::cellNoiseTau),
    metresKnob("slcMinDistance", &SimulatorSettings::slcMinDistance),
    secondsKnob("slcMinInterval", &SimulatorSettings::slcMinInterval),
    secondsKnob("slcInitialDelay", &SimulatorSettings::slcInitialDelay),
    // Looked at once a second: 3600 an hour is a change at every look.
    {"slcSpuriousPerHour", &SimulatorSettings::slcSpuriousPerHour, nullptr, "per hour", 0, 3600},
    metresKnob("maximumRegionMonitoringDistance",
               &SimulatorSettings::maximumRegionMonitoringDistance),
    metresKnob("regionMinimumRadius", &SimulatorSettings::regionMinimumRadius),
    metresKnob("regionHysteresis", &SimulatorSettings::regionHysteresis),
    secondsKnob("regionDwell", &SimulatorSettings::regionDwell),
    secondsKnob("regionLatencyMin", &SimulatorSettings::regionLatencyMin),
    secondsKnob("regionLatencyMax", &SimulatorSettings::regionLatencyMax),
    secondsKnob("regionFixLeadMin", &SimulatorSettings::regionFixLeadMin),
    secondsKnob("regionFixLeadMax", &SimulatorSettings::regionFixLeadMax),
    secondsKnob("promptDelay", &SimulatorSettings::promptDelay),
    secondsKnob("motionFirstUpdateDelay", &SimulatorSettings::motionFirstUpdateDelay),
    secondsKnob("motionQueryLatency", &SimulatorSettings::motionQueryLatency),
    motionSpeed("motion.stationaryBelow", &MotionModelSettings::stationaryBelow),
    motionSpeed("motion.walkingBelow", &MotionModelSettings::walkingBelow),
    motionSpeed("motion.runningBelow", &MotionModelSettings::runningBelow),
    motionSpeed("motion.cyclingBelow", &MotionModelSettings::cyclingBelow),
    motionSeconds("motion.speedWindow", &MotionModelSettings::speedWindow),
    motionSeconds("motion.stationaryLatencyMin", &MotionModelSettings::stationaryLatencyMin),
    motionSeconds("motion.stationaryLatencyMax", &MotionModelSettings::stationaryLatencyMax),
    motionSeconds("motion.walkingLatencyMin", &MotionModelSettings::walkingLatencyMin),
    motionSeconds("motion.walkingLatencyMax", &MotionModelSettings::walkingLatencyMax),
    motionSeconds("motion.runningLatencyMin", &MotionModelSettings::runningLatencyMin),
    motionSeconds("motion.runningLatencyMax", &MotionModelSettings::runningLatencyMax),
    motionSeconds("motion.cyclingLatencyMin", &MotionModelSettings::cyclingLatencyMin),
    motionSeconds("motion.cyclingLatencyMax", &MotionModelSettings::cyclingLatencyMax),
    motionSeconds("motion.automotiveLatencyMin", &MotionModelSettings::automotiveLatencyMin),
    motionSeconds("motion.automotiveLatencyMax", &MotionModelSettings::automotiveLatencyMax),
    motionSeconds("motion.automotiveStopMax", &MotionModelSettings::automotiveStopMax),
};

/// Knobs whose values go in order: the first at most the second (a range's ends, the speed
/// classes' upper bounds).
const std::pair<const char*, const char*> kOrderedKnobs[] = {
    {"gpsAccuracyMin", "gpsAccuracyMax"},
    {"cellAccuracyMin", "cellAccuracyMax"},
    {"regionLatencyMin", "regionLatencyMax"},
    {"regionFixLeadMin", "regionFixLeadMax"},
    {"motion.stationaryBelow", "motion.walkingBelow"},
    {"motion.walkingBelow", "motion.runningBelow"},
    {"motion.runningBelow", "motion.cyclingBelow"},
    {"motion.stationaryLatencyMin", "motion.stationaryLatencyMax"},
    {"motion.walkingLatencyMin", "motion.walkingLatencyMax"},
    {"motion.runningLatencyMin", "motion.runningLatencyMax"},
    {"motion.cyclingLatencyMin", "motion.cyclingLatencyMax"},
    {"motion.automotiveLatencyMin", "motion.automotiveLatencyMax"},
};

// The flags a scenario may set under "settings"; keys() lists each with its default.
const BoolKnob kBoolKnobs[] = {
    {"suspensionModel", &SimulatorSettings::suspensionModel},
    {"environmentFromRecordedAccuracy", &SimulatorSettings::environmentFromRecordedAccuracy},
    {"indoorsAtStays", &SimulatorSettings::indoorsAtStays},
    {"deliverCachedFixOnStart", &SimulatorSettings::deliverCachedFixOnStart},
    {"slcRedeliverOnRestart", &SimulatorSettings::slcRedeliverOnRestart},
    {"regionEventsToAllManagers", &SimulatorSettings::regionEventsToAllManagers},
    {"promptMakesAppInactive", &SimulatorSettings::promptMakesAppInactive},
    {"motionFirstUpdateNil", &SimulatorSettings::motionFirstUpdateNil},
    {"motionQueryIncludesInProgress", &SimulatorSettings::motionQueryIncludesInProgress},
};

/// The most regions the device may monitor at once, as a setting.
constexpr int kMostRegionLimit = 100000;

// A linear search by full name, "motion." prefix included. The pointer refers to the static table
// and stays valid for the whole program.
const NumberKnob* numberKnob(const std::string& name) {
    for (const auto& knob : kNumberKnobs) {
        if (name == knob.name) {
            return &knob;
        }
    }
    return nullptr;
}

/// A number as the scenario's texts write it: a whole number in full, otherwise the shortest
/// decimal that reads back as it.
std::string numberText(double v) {
    // Whole values below 1e15 print without a fraction, so 1e9 prints as "1000000000". Others take
    // to_chars' shortest form that reads back to the same double, so 0.1 prints as "0.1".
    if (v == std::trunc(v) && std::fabs(v) < 1e15) {
        return std::to_string(static_cast<long long>(v));
    }
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, written.ptr);
}

/// "A to B", with the knobs this one goes in order with.
std::string rangeText(const NumberKnob& knob) {
    // For example, "motion.walkingBelow" is the greater of one pair and the lesser of the next,
    // giving "0 to 10000, at least settings.motion.stationaryBelow, at most
    // settings.motion.runningBelow".
    std::string text = numberText(knob.least) + " to " + numberText(knob.most);
    for (const auto& [lesser, greater] : kOrderedKnobs) {
        if (knob.name == std::string_view(lesser)) {
            text += ", at most settings." + std::string(greater);
        } else if (knob.name == std::string_view(greater)) {
            text += ", at least settings." + std::string(lesser);
        }
    }
    return text;
}

/// "a, b or c".
std::string listText(const std::vector<std::string>& names, const std::string& last = " or ") {
    // {"a", "b", "c"} gives "a, b or c", and with last ", " it gives "a, b, c". One name gives
    // that name alone, and no names give an empty text.
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
    }
    return text;
}

// Scenario names of the app states, read by Checker::appState for "appState" and for an event's
// appState.
const std::pair<const char*, ApplicationState> kAppStates[] = {
    {"active", ApplicationState::Active},
    {"inactive", ApplicationState::Inactive},
    {"background", ApplicationState::Background},
};
// Battery state names for the "state" key of a battery object.
const std::pair<const char*, BatteryState> kBatteryStates[] = {
    {"unknown", BatteryState::Unknown},
    {"unplugged", BatteryState::Unplugged},
    {"charging", BatteryState::Charging},
    {"full", BatteryState::Full},
};
// The failures a scenario may name; any other code is given by its number.
const std::pair<const char*, LocationErrorCode> kFailures[] = {
    {"locationUnknown", LocationErrorCode::LocationUnknown},
    {"denied", LocationErrorCode::Denied},
    {"network", LocationErrorCode::Network},
};
// The checks below take the authorisation statuses as the consecutive numbers 0 to this one.
constexpr int kLastAuthorization = static_cast<int>(AuthorizationStatus::AuthorizedWhenInUse);
constexpr int kLastMotionAuthorization = static_cast<int>(MotionAuthorizationStatus::Authorized);
// Failure codes are accepted by number from 0 to this one, including codes that have no name in
// kFailures.
constexpr int kLastFailureCode =
    static_cast<int>(LocationErrorCode::RegionMonitoringResponseDelayed);

// The names in table order, for error messages and the ranges in the key listing.
template <typename T, std::size_t N>
std::vector<std::string> namesOf(const std::pair<const char*, T> (&table)[N]) {
    std::vector<std::string> names;
    for (const auto& [name, value] : table) {
        names.emplace_back(name);
    }
    return names;
}

/// The authorisation statuses by name, with the short names a scenario may also give.
std::optional<AuthorizationStatus> authorizationNamed(const std::string& text) {
    // The full names from toString are tried first, then the two short ones.
    for (int raw = 0; raw <= kLastAuthorization; ++raw) {
        if (toString(static_cast<AuthorizationStatus>(raw)) == text) {
            return static_cast<AuthorizationStatus>(raw);
        }
    }
    if (text == "always") {
        return AuthorizationStatus::AuthorizedAlways;
    }
    if (text == "whenInUse") {
        return AuthorizationStatus::AuthorizedWhenInUse;
    }
    return std::nullopt;
}

// The listing and error text: every full name, the two short names, and the number range.
std::string authorizationRange() {
    std::vector<std::string> names;
    for (int raw = 0; raw <= kLastAuthorization; ++raw) {
        names.push_back(toString(static_cast<AuthorizationStatus>(raw)));
    }
    return listText(names, ", ") + " (also always, whenInUse), or their number from 0 to " +
           std::to_string(kLastAuthorization);
}

// Names only the three entries of kFailures, while any code up to kLastFailureCode is accepted.
std::string failureRange() {
    return listText(namesOf(kFailures), ", ") + ", or a code from 0 to " +
           std::to_string(kLastFailureCode);
}

// Motion statuses are given only by name; there is no number form.
std::string motionAuthorizationRange() {
    std::vector<std::string> names;
    for (int raw = 0; raw <= kLastMotionAuthorization; ++raw) {
        names.push_back(toString(static_cast<MotionAuthorizationStatus>(raw)));
    }
    return listText(names);
}

/// Every key a scenario may hold but the knobs of "settings", by its path ("battery.level",
/// "events[].fix.latitude"); the keys left to the host application are named alone.
std::vector<ScenarioKey> plainKeys() {
    // These rows are what deviceReads accepts: top-level keys, the keys inside battery, prompts
    // and motion, and events[].NAME and events[].fix.NAME. The type, unit and range texts serve
    // only the listing keys() returns; parse does the checking itself. A new key needs a row here
    // as well as a branch in parse.
    const std::string time = "seconds or H:MM:SS";
    const std::string offsets = "0 to " + numberText(kLongestOffsetSeconds) + " (100 years)";
    const std::string authorizations = authorizationRange();
    const std::string motionAuthorizations = motionAuthorizationRange();
    const std::string appStates = listText(namesOf(kAppStates));
    const std::string environments =
        "gps, wifi, cell (any of them, separated by commas, blanks or +), indoor, outdoor or none";
    const std::string fixValue = "number or \"NaN\"";
    const auto row = [](std::string key, std::string type, std::string unit, std::string range) {
        ScenarioKey made;
        made.key = std::move(key);
        made.type = std::move(type);
        made.unit = std::move(unit);
        made.range = std::move(range);
        return made;
    };
    return {
        row("seed", "whole number", "", "0 to 18446744073709551615"),
        row("track", "text", "", "a file, relative to the scenario's folder"),
        row("authorization", "text or whole number", "", authorizations),
        row("locationServicesEnabled", "true or false", "", ""),
        row("backgroundLocationMode", "true or false", "", ""),
        row("appState", "text", "", appStates),
        row("battery", "object", "", "level, state"),
        row("battery.level", "number", "", "-1 (unknown), or 0 to 1"),
        row("battery.state", "text", "", listText(namesOf(kBatteryStates))),
        row("environment", "text", "", environments),
        row("prompts", "object", "", "location, motion, delay"),
        row("prompts.location", "text or whole number", "", authorizations),
        row("prompts.motion", "text", "", motionAuthorizations),
        row("prompts.delay", time, "s", rangeText(*numberKnob("promptDelay"))),
        row("motion", "object", "", "available, authorization"),
        row("motion.available", "true or false", "", ""),
        row("motion.authorization", "text", "", motionAuthorizations),
        row("settings", "object", "", "the knobs settings.NAME below"),
        row("settings.motion", "object", "", "the knobs settings.motion.NAME below"),
        row("backgroundFetch", "object", "", "interval or at, one of them"),
        row("backgroundFetch.interval", time, "s",
            "more than 0, at most " + numberText(kMostSeconds)),
        row("backgroundFetch.at", "list of seconds or H:MM:SS", "s", "each " + offsets),
        row("events", "list of objects", "", "each: at, one action, until with environment"),
        row("events[].at", time, "s", offsets),
        row("events[].until", time, "s", offsets + ", from at"),
        row("events[].appState", "text", "", appStates),
        row("events[].authorization", "text or whole number", "", authorizations),
        row("events[].locationPromptAnswer", "text or whole number", "", authorizations),
        row("events[].motionPromptAnswer", "text", "", motionAuthorizations),
        row("events[].locationServicesEnabled", "true or false", "", ""),
        row("events[].motionAvailable", "true or false", "", ""),
        row("events[].motionAuthorization", "text", "", motionAuthorizations),
        row("events[].kill", "true or false", "", ""),
        row("events[].launch", "true or false", "", ""),
        row("events[].battery", "object", "", "level, state (as battery)"),
        row("events[].environment", "text", "", environments),
        row("events[].failure", "text or whole number", "", failureRange()),
        row("events[].fix", "object", "", "latitude and longitude, and the keys below"),
        row("events[].fix.latitude", fixValue, "degrees", "any"),
        row("events[].fix.longitude", fixValue, "degrees", "any"),
        row("events[].fix.altitude", fixValue, "m", "any"),
        row("events[].fix.horizontalAccuracy", fixValue, "m", "any (negative: no valid fix)"),
        row("events[].fix.verticalAccuracy", fixValue, "m", "any (negative: unknown)"),
        row("events[].fix.speed", fixValue, "m/s", "any (negative: unknown)"),
        row("events[].fix.course", fixValue, "degrees", "any (negative: unknown)"),
    };
}

/// The keys left to the host application that plays the scenario.
const char* const kHostKeys[] = {"geofences",   "hostEndpoint", "backend",   "hardKills",
                                 "killWindows", "storeDamage",  "storeLock", "storeFault"};

/// Whether the device reads the key of this path (one of plainKeys()).
bool deviceReads(const std::string& path) {
    // The set is built once, on the first call; a C++ function-local static is initialised once
    // even when several threads call.
    static const std::set<std::string> paths = [] {
        std::set<std::string> made;
        for (const auto& key : plainKeys()) {
            made.insert(key.key);
        }
        return made;
    }();
    // Exact path match: for example, "battery.level" passes while "battery.levels" does not.
    return paths.count(path) != 0;
}

// Each check returns false after writing the message, and parse returns nullopt at the first
// false, so only the first error is reported.
struct Checker {
    std::string* error;
    // The message names the key's path, for example "scenario: \"events[2].at\": …". With a null
    // error pointer, only the false return remains.
    bool fail(const std::string& key, const std::string& what) {
        if (error != nullptr) {
            *error = "scenario: \"" + shownText(key) + "\": " + what;
        }
        return false;
    }
    /// A number of `knob`'s range.
    bool number(const json& v, const std::string& key, const NumberKnob& knob, double& out) {
        // Integers pass too; both ends are inclusive. For example, markedImprovementRatio 1.5
        // fails, with the message "expected a number from 0 to 1".
        if (!v.is_number() || !(v.get<double>() >= knob.least && v.get<double>() <= knob.most)) {
            return fail(key, "expected a number from " + rangeText(knob));
        }
        out = v.get<double>();
        return true;
    }
    bool boolean(const json& v, const std::string& key, bool& out) {
        if (!v.is_boolean()) {
            return fail(key, "expected true or false");
        }
        out = v.get<bool>();
        return true;
    }
    bool text(const json& v, const std::string& key, std::string& out) {
        if (!v.is_string()) {
            return fail(key, "expected a text");
        }
        out = v.get<std::string>();
        return true;
    }
    // An integer must lie in 0 to kLastAuthorization; a negative or larger one, or a number with a
    // fraction such as 1.0, fails. Texts go through authorizationNamed.
    bool authorization(const json& v, const std::string& key, AuthorizationStatus& out) {
        std::optional<AuthorizationStatus> s;
        if (v.is_number_integer()) {
            const auto raw = v.get<std::int64_t>();
            if (raw >= 0 && raw <= kLastAuthorization) {
                s = static_cast<AuthorizationStatus>(raw);
            }
        } else if (v.is_string()) {
            s = authorizationNamed(v.get<std::string>());
        }
        if (!s) {
            return fail(key, "expected " + authorizationRange());
        }
        out = *s;
        return true;
    }
    bool motionAuthorization(const json& v, const std::string& key,
                             MotionAuthorizationStatus& out) {
        std::optional<MotionAuthorizationStatus> s;
        if (v.is_string()) {
            s = motionAuthorizationStatusFromString(v.get<std::string>());
        }
        if (!s) {
            return fail(key, "expected " + motionAuthorizationRange());
        }
        out = *s;
        return true;
    }
    /// One of `table`'s names.
    template <typename T, std::size_t N>
    bool named(const json& v, const std::string& key, const std::pair<const char*, T> (&table)[N],
               T& out) {
        // A value that is not a text fails with "expected a text" before the names are compared.
        std::string s;
        if (!text(v, key, s)) {
            return false;
        }
        for (const auto& [name, value] : table) {
            if (s == name) {
                out = value;
                return true;
            }
        }
        return fail(key, "expected " + listText(namesOf(table)));
    }
    bool appState(const json& v, const std::string& key, ApplicationState& out) {
        return named(v, key, kAppStates, out);
    }
    // The reason Environment::parse gives is passed on unchanged as the message.
    bool environment(const json& v, const std::string& key, Environment& out) {
        std::string s;
        if (!text(v, key, s)) {
            return false;
        }
        std::string why;
        auto env = Environment::parse(s, &why);
        if (!env) {
            return fail(key, why);
        }
        out = *env;
        return true;
    }
    /// Seconds: a number >= 0, or "SS", "M:SS", "H:MM:SS".
    bool offset(const json& v, const std::string& key, double& out) {
        std::string why;
        std::optional<double> seconds;
        if (v.is_number()) {
            seconds = checkedOffset(v.get<double>(), &why);
        } else if (v.is_string()) {
            seconds = parseTimeOffset(v.get<std::string>(), &why);
        } else {
            why = "expected seconds or \"H:MM:SS\"";
        }
        if (!seconds) {
            return fail(key, why);
        }
        out = *seconds;
        return true;
    }
    // Both keys are optional, and an absent one stays nullopt; batteryAction fills it from the
    // device when the action runs. deviceReads limits the keys to level and state, and an empty
    // object passes.
    bool battery(const json& v, const std::string& key, std::optional<float>& level,
                 std::optional<BatteryState>& state) {
        if (!v.is_object()) {
            return fail(key, "expected {\"level\", \"state\"}");
        }
        for (const auto& [k, item] : v.items()) {
            if (!deviceReads("battery." + k)) {
                return fail(key + "." + k, "unknown key");
            }
            // deviceReads has let through only "level" and "state", so any key here that is not
            // "level" is "state".
            if (k == "level") {
                // -1 says the level is unknown.
                if (!item.is_number() || !(item.get<double>() == -1.0 ||
                                           (item.get<double>() >= 0 && item.get<double>() <= 1))) {
                    return fail(key + ".level", "expected -1 (unknown), or 0 to 1");
                }
                // -1 is kept as -1, the unknown level; other values are stored in [0, 1] as float.
                level = static_cast<float>(item.get<double>());
            } else {
                BatteryState given{};
                if (!named(item, key + ".state", kBatteryStates, given)) {
                    return false;
                }
                state = given;
            }
        }
        return true;
    }
};

// The missing value is read from the device when the action runs, not when the scenario is parsed.
// So {"state": "charging"} keeps whatever level the device has at that moment.
std::function<void(DeviceSimulator&)> batteryAction(std::optional<float> level,
                                                    std::optional<BatteryState> state) {
    return [level, state](DeviceSimulator& sim) {
        auto& device = Application::shared().device();
        sim.setBattery(level.value_or(device.batteryLevel), state.value_or(device.batteryState));
    };
}

// Integers 0 to kLastFailureCode give any code; texts give only the kFailures names. Anything else
// gives nullopt, which parse reports with failureRange().
std::optional<LocationError> failureFrom(const json& v) {
    if (v.is_number_integer()) {
        const auto raw = v.get<std::int64_t>();
        if (raw < 0 || raw > kLastFailureCode) {
            return std::nullopt;
        }
        return makeLocationError(static_cast<LocationErrorCode>(raw));
    }
    if (!v.is_string()) {
        return std::nullopt;
    }
    for (const auto& [name, code] : kFailures) {
        if (v.get<std::string>() == name) {
            return makeLocationError(code);
        }
    }
    return std::nullopt;
}

// JSON has no NaN literal, so the text "NaN" stands for it; any other text fails.
bool fixValue(const json& v, double& out) {
    if (v.is_number()) {
        out = v.get<double>();
        return true;
    }
    if (v.is_string() && v.get<std::string>() == "NaN") {
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    return false;
}

}  // namespace

// The plain rows come first, then one row per number knob and per flag, each with its default from
// a default-constructed SimulatorSettings. Number rows also carry their numeric bounds; the others
// carry nullopt. regionLimit is added on its own because it is an int, not a double.
std::vector<ScenarioKey> Scenario::keys() {
    std::vector<ScenarioKey> rows = plainKeys();
    const SimulatorSettings defaults;
    for (const auto& knob : kNumberKnobs) {
        rows.push_back({"settings." + std::string(knob.name), "number", knob.unit, rangeText(knob),
                        numberText(knob.of(defaults)), knob.least, knob.most});
    }
    for (const auto& knob : kBoolKnobs) {
        rows.push_back({"settings." + std::string(knob.name), "true or false", "", "",
                        defaults.*knob.member ? "true" : "false", std::nullopt, std::nullopt});
    }
    rows.push_back({"settings.regionLimit", "whole number", "",
                    "0 to " + std::to_string(kMostRegionLimit),
                    std::to_string(defaults.regionLimit), std::nullopt, std::nullopt});
    return rows;
}

// These are the keys parse accepts at the top level but does not read.
std::vector<std::string> Scenario::hostKeys() {
    return {std::begin(kHostKeys), std::end(kHostKeys)};
}

std::optional<Scenario> Scenario::parse(const std::string& text, std::string* error,
                                        const std::string& baseDirectory) {
    json doc;
    try {
        // Parse errors come back as a json::exception, which is turned into the error text rather
        // than passed on.
        doc = json::parse(text);
    } catch (const json::exception& e) {
        if (error != nullptr) {
            *error = "scenario: not JSON: " + shownText(e.what());
        }
        return std::nullopt;
    }
    // The Checker writes through the same error pointer, which may be null.
    Checker c{error};
    if (!doc.is_object()) {
        c.fail("(top)", "expected a JSON object");
        return std::nullopt;
    }
    // Settings are kept as closures, so parse can run them once over the defaults for the order
    // check and apply can later run them on the simulator's own settings.
    Scenario sc;
    // The knobs the scenario sets, for the check of those that go in order.
    std::set<std::string> knobsSet;
    // nlohmann::json keeps object keys in a std::map, so keys are visited in sorted order, not
    // document order. The settings closures run in that order too. For example, both "prompts" and
    // "settings" can set promptDelay, and "settings" comes later and wins.
    for (const auto& [key, v] : doc.items()) {
        // A key is known when the device reads it or it is one of the host keys.
        if (!deviceReads(key) &&
            std::find(std::begin(kHostKeys), std::end(kHostKeys), key) == std::end(kHostKeys)) {
            c.fail(key, "unknown key");
            return std::nullopt;
        }
        // nlohmann reports a non-negative integer as unsigned, so a negative number, a fraction or
        // a text fails.
        if (key == "seed") {
            if (!v.is_number_unsigned()) {
                c.fail(key, "expected a whole number from 0 to 18446744073709551615");
                return std::nullopt;
            }
            std::uint64_t seed = v.get<std::uint64_t>();
            sc.settings_.push_back([seed](SimulatorSettings& s) { s.seed = seed; });
        } else if (key == "track") {
            std::string path;
            if (!c.text(v, key, path)) {
                return std::nullopt;
            }
            // A relative path is joined to the scenario's folder, while one starting with '/' is
            // kept. With an empty baseDirectory, a relative path stays relative to the working
            // directory. The file is read only by apply.
            if (!baseDirectory.empty() && !path.empty() && path[0] != '/') {
                path = baseDirectory + "/" + path;
            }
            sc.trackPath_ = path;
        } else if (!deviceReads(key)) {
            // Read by the host application that plays the scenario, not by the device.
        } else if (key == "authorization") {
            AuthorizationStatus s{};
            if (!c.authorization(v, key, s)) {
                return std::nullopt;
            }
            // This sets the settings' own status, the one the simulator starts with.
            sc.settings_.push_back([s](SimulatorSettings& st) { st.authorization = s; });
        } else if (key == "locationServicesEnabled" || key == "backgroundLocationMode") {
            bool b = false;
            if (!c.boolean(v, key, b)) {
                return std::nullopt;
            }
            if (key == "locationServicesEnabled") {
                sc.settings_.push_back(
                    [b](SimulatorSettings& st) { st.locationServicesEnabled = b; });
            } else {
                sc.settings_.push_back(
                    [b](SimulatorSettings& st) { st.backgroundLocationModeDeclared = b; });
            }
        } else if (key == "appState") {
            ApplicationState s{};
            if (!c.appState(v, key, s)) {
                return std::nullopt;
            }
            // Initial actions run in apply after the settings, the track and the environment
            // ranges, and before any event is posted.
            sc.initial_.push_back(
                [s](DeviceSimulator&) { Application::shared().setStateSilently(s); });
        } else if (key == "battery") {
            std::optional<float> level;
            std::optional<BatteryState> state;
            if (!c.battery(v, key, level, state)) {
                return std::nullopt;
            }
            // The battery values are filled when apply runs this action.
            sc.initial_.push_back(batteryAction(level, state));
        } else if (key == "environment") {
            Environment env;
            if (!c.environment(v, key, env)) {
                return std::nullopt;
            }
            // The default environment is kept in the settings.
            sc.settings_.push_back([env](SimulatorSettings& st) { st.defaultEnvironment = env; });
        } else if (key == "prompts") {
            // Each key inside is checked as "prompts.NAME", so only location, motion and delay
            // pass.
            if (!v.is_object()) {
                c.fail(key, "expected an object");
                return std::nullopt;
            }
            for (const auto& [k, item] : v.items()) {
                std::string name = key + "." + k;
                if (!deviceReads(name)) {
                    c.fail(name, "unknown key");
                    return std::nullopt;
                }
                if (k == "location") {
                    AuthorizationStatus s{};
                    if (!c.authorization(item, name, s)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back(
                        [s](SimulatorSettings& st) { st.locationPromptAnswer = s; });
                } else if (k == "motion") {
                    MotionAuthorizationStatus s{};
                    if (!c.motionAuthorization(item, name, s)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back(
                        [s](SimulatorSettings& st) { st.motionPromptAnswer = s; });
                } else if (k == "delay") {
                    // The knob promptDelay, given as a time.
                    const NumberKnob& knob = *numberKnob("promptDelay");
                    double d = 0;
                    if (!c.offset(item, name, d)) {
                        return std::nullopt;
                    }
                    // The time check allows offsets beyond the knob's largest value, so this
                    // second check keeps promptDelay within 0 to kMostSeconds.
                    if (d > knob.most) {
                        c.fail(name, "expected seconds from " + rangeText(knob));
                        return std::nullopt;
                    }
                    sc.settings_.push_back([d](SimulatorSettings& st) { st.promptDelay = d; });
                    // Recording the knob here lets an order error name settings.promptDelay, as it
                    // would for a value given under "settings".
                    knobsSet.insert(knob.name);
                } else {
                    c.fail(name, "unknown key");
                    return std::nullopt;
                }
            }
        } else if (key == "motion") {
            // Only "available" and "authorization" are read inside "motion"; any other key fails
            // as unknown.
            if (!v.is_object()) {
                c.fail(key, "expected an object");
                return std::nullopt;
            }
            for (const auto& [k, item] : v.items()) {
                std::string name = key + "." + k;
                if (!deviceReads(name)) {
                    c.fail(name, "unknown key");
                    return std::nullopt;
                }
                if (k == "available") {
                    bool b = false;
                    if (!c.boolean(item, name, b)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back([b](SimulatorSettings& st) { st.motionAvailable = b; });
                } else if (k == "authorization") {
                    MotionAuthorizationStatus s{};
                    if (!c.motionAuthorization(item, name, s)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back(
                        [s](SimulatorSettings& st) { st.motionAuthorization = s; });
                } else {
                    c.fail(name, "unknown key");
                    return std::nullopt;
                }
            }
        } else if (key == "backgroundFetch") {
            // When the OS wakes the app for a background fetch: every "interval", or at the
            // times of "at"; without the key, as the OS chooses.
            if (!v.is_object() || v.size() != 1 || (!v.contains("interval") && !v.contains("at"))) {
                // The object must hold exactly one key, and that key must be "interval" or "at";
                // holding both, or neither, fails.
                c.fail(key, "expected {\"interval\": seconds} or {\"at\": [times]}");
                return std::nullopt;
            }
            if (v.contains("interval")) {
                double interval = 0;
                if (!c.offset(v["interval"], key + ".interval", interval)) {
                    return std::nullopt;
                }
                // The time check lets 0 through, but an interval must be above 0. So "0" fails,
                // while "15:00" gives 900 s.
                if (interval <= 0 || interval > kMostSeconds) {
                    c.fail(key + ".interval",
                           "expected seconds, more than 0, at most " + numberText(kMostSeconds));
                    return std::nullopt;
                }
                // Interval and times exclude each other: setting one empties the other. An empty
                // "at" list passes and leaves both empty.
                sc.settings_.push_back([interval](SimulatorSettings& st) {
                    st.backgroundFetchInterval = interval;
                    st.backgroundFetchTimes.clear();
                });
            } else {
                const json& at = v["at"];
                if (!at.is_array()) {
                    c.fail(key + ".at", "expected a list of times");
                    return std::nullopt;
                }
                std::vector<double> times;
                for (std::size_t i = 0; i < at.size(); ++i) {
                    double t = 0;
                    if (!c.offset(at[i], key + ".at[" + std::to_string(i) + "]", t)) {
                        return std::nullopt;
                    }
                    times.push_back(t);
                }
                sc.settings_.push_back([times](SimulatorSettings& st) {
                    st.backgroundFetchInterval = 0;
                    st.backgroundFetchTimes = times;
                });
            }
        } else if (key == "settings") {
            // Number knobs, flags and regionLimit all live under this one object.
            if (!v.is_object()) {
                c.fail(key, "expected an object");
                return std::nullopt;
            }
            // Each knob by its name under "settings" ("motion.NAME" under "settings.motion").
            std::vector<std::pair<std::string, const json*>> knobs;
            for (const auto& [k, item] : v.items()) {
                // Dotted names are refused, so a motion knob must sit inside "motion"; a flat
                // "motion.speedWindow" key fails as unknown.
                if (k.find('.') != std::string::npos) {
                    c.fail(key + "." + k, "unknown setting");
                    return std::nullopt;
                }
                // The nested motion object is flattened to "motion.NAME" to match the names in
                // kNumberKnobs. Its keys are not checked here; an unknown one fails in the loop
                // below.
                if (k != "motion") {
                    knobs.emplace_back(k, &item);
                } else if (!item.is_object()) {
                    c.fail(key + "." + k, "expected an object");
                    return std::nullopt;
                } else {
                    for (const auto& [mk, mv] : item.items()) {
                        knobs.emplace_back(k + "." + mk, &mv);
                    }
                }
            }
            // Each name is tried as a number knob, then a flag, then regionLimit; anything else
            // fails as an unknown setting.
            for (const auto& [k, item] : knobs) {
                const std::string name = key + "." + k;
                if (const NumberKnob* knob = numberKnob(k)) {
                    double d = 0;
                    if (!c.number(*item, name, *knob, d)) {
                        return std::nullopt;
                    }
                    // The knob pointer refers to the static table, so the closure can keep it
                    // after parse returns.
                    sc.settings_.push_back([knob, d](SimulatorSettings& st) { knob->in(st) = d; });
                    // Only number knobs are recorded, since they are the only ones the order check
                    // can name.
                    knobsSet.insert(k);
                    continue;
                }
                const auto flag =
                    std::find_if(std::begin(kBoolKnobs), std::end(kBoolKnobs),
                                 [&knobName = k](const BoolKnob& b) { return knobName == b.name; });
                if (flag != std::end(kBoolKnobs)) {
                    bool b = false;
                    if (!c.boolean(*item, name, b)) {
                        return std::nullopt;
                    }
                    sc.settings_.push_back(
                        [member = flag->member, b](SimulatorSettings& st) { st.*member = b; });
                } else if (k == "regionLimit") {
                    // The value must be an integer from 0 to kMostRegionLimit, so a fraction or a
                    // text fails. Once it is in range, get<int> cannot overflow.
                    if (!item->is_number_integer() || item->get<long long>() < 0 ||
                        item->get<long long>() > kMostRegionLimit) {
                        c.fail(name, "expected a whole number from 0 to " +
                                         std::to_string(kMostRegionLimit));
                        return std::nullopt;
                    }
                    const int limit = item->get<int>();
                    sc.settings_.push_back(
                        [limit](SimulatorSettings& st) { st.regionLimit = limit; });
                } else {
                    c.fail(name, "unknown setting");
                    return std::nullopt;
                }
            }
        } else if (key == "events") {
            // Events keep their index in this array; scheduleEvents skips and reports them by that
            // index.
            if (!v.is_array()) {
                c.fail(key, "expected an array");
                return std::nullopt;
            }
            for (std::size_t i = 0; i < v.size(); ++i) {
                const json& ev = v[i];
                std::string base = "events[" + std::to_string(i) + "]";
                // "at" is required; "until" is optional.
                if (!ev.is_object() || !ev.contains("at")) {
                    c.fail(base, "expected an object with \"at\"");
                    return std::nullopt;
                }
                Event event;
                // "at" counts in seconds from the start that apply captures.
                if (!c.offset(ev["at"], base + ".at", event.at)) {
                    return std::nullopt;
                }
                // "until" is read before the actions so that an environment action can use it. It
                // may equal "at" here, but an environment range needs it strictly later.
                std::optional<double> until;
                if (ev.contains("until")) {
                    double u = 0;
                    if (!c.offset(ev["until"], base + ".until", u)) {
                        return std::nullopt;
                    }
                    if (u < event.at) {
                        c.fail(base + ".until", "ends before \"at\"");
                        return std::nullopt;
                    }
                    until = u;
                }
                // Every key other than "at" and "until" counts as an action. All of them are
                // parsed before the count is checked, so a bad key inside a second action is
                // reported before the count.
                int actions = 0;
                for (const auto& [k, item] : ev.items()) {
                    if (k == "at" || k == "until") {
                        continue;
                    }
                    ++actions;
                    std::string name = base + "." + k;
                    // The "events[]." rows in plainKeys() list the accepted actions.
                    if (!deviceReads("events[]." + k)) {
                        c.fail(name, "unknown event");
                        return std::nullopt;
                    }
                    // The key and its compact JSON form make the text logged as "scenario: …" when
                    // the event runs, for example "appState \"background\"".
                    event.text = k + " " + item.dump();
                    if (k == "appState") {
                        ApplicationState s{};
                        if (!c.appState(item, name, s)) {
                            return std::nullopt;
                        }
                        // With no process running, "background" does nothing, and any other state
                        // first launches the app, then moves it to that state. With the process
                        // running, the state changes directly.
                        event.action = [s](DeviceSimulator& sim) {
                            if (!sim.processRunning()) {
                                if (s != ApplicationState::Background) {
                                    sim.launch();
                                    Application::shared().transitionTo(s);
                                }
                                return;
                            }
                            Application::shared().transitionTo(s);
                        };
                    } else if (k == "authorization") {
                        AuthorizationStatus s{};
                        if (!c.authorization(item, name, s)) {
                            return std::nullopt;
                        }
                        // Changes the status after the start, as if the user changed it.
                        event.action = [s](DeviceSimulator& sim) { sim.setAuthorizationStatus(s); };
                    } else if (k == "locationPromptAnswer") {
                        AuthorizationStatus s{};
                        if (!c.authorization(item, name, s)) {
                            return std::nullopt;
                        }
                        // Answers a location prompt, through the simulator.
                        event.action = [s](DeviceSimulator& sim) { sim.answerLocationPrompt(s); };
                    } else if (k == "motionPromptAnswer") {
                        MotionAuthorizationStatus s{};
                        if (!c.motionAuthorization(item, name, s)) {
                            return std::nullopt;
                        }
                        event.action = [s](DeviceSimulator& sim) { sim.answerMotionPrompt(s); };
                    } else if (k == "locationServicesEnabled" || k == "motionAvailable" ||
                               k == "kill" || k == "launch") {
                        bool b = false;
                        if (!c.boolean(item, name, b)) {
                            return std::nullopt;
                        }
                        if (k == "locationServicesEnabled") {
                            event.action = [b](DeviceSimulator& sim) {
                                sim.setLocationServicesEnabled(b);
                            };
                        } else if (k == "motionAvailable") {
                            event.action = [b](DeviceSimulator& sim) { sim.setMotionAvailable(b); };
                        } else if (k == "kill") {
                            // Counted at parse time: only "kill": true counts, and "kill": false
                            // neither counts nor does anything.
                            sc.kills_ += b ? 1 : 0;
                            event.action = [b](DeviceSimulator& sim) {
                                if (b) {
                                    sim.kill();
                                }
                            };
                        } else {
                            // "launch": false does nothing.
                            event.action = [b](DeviceSimulator& sim) {
                                if (b) {
                                    sim.launch();
                                }
                            };
                        }
                    } else if (k == "motionAuthorization") {
                        MotionAuthorizationStatus s{};
                        if (!c.motionAuthorization(item, name, s)) {
                            return std::nullopt;
                        }
                        event.action = [s](DeviceSimulator& sim) {
                            sim.setMotionAuthorizationStatus(s);
                        };
                    } else if (k == "battery") {
                        std::optional<float> level;
                        std::optional<BatteryState> state;
                        if (!c.battery(item, name, level, state)) {
                            return std::nullopt;
                        }
                        event.action = batteryAction(level, state);
                    } else if (k == "environment") {
                        Environment env;
                        if (!c.environment(item, name, env)) {
                            return std::nullopt;
                        }
                        // An environment needs an "until" later than "at". The range goes into
                        // ranges_, while the event itself gets an empty action, so it is still
                        // posted and logged at "at".
                        if (!until || *until <= event.at) {
                            c.fail(base + ".until",
                                   "an environment range needs an \"until\" after \"at\"");
                            return std::nullopt;
                        }
                        sc.ranges_.push_back(Range{event.at, *until, env});
                        event.action = [](DeviceSimulator&) {};
                    } else if (k == "failure") {
                        // A number or name that is not accepted fails with the list of names and
                        // the code range.
                        auto failure = failureFrom(item);
                        if (!failure) {
                            c.fail(name, "expected " + failureRange());
                            return std::nullopt;
                        }
                        event.action = [f = *failure](DeviceSimulator& sim) {
                            sim.injectFailure(f);
                        };
                    } else if (k == "fix") {
                        if (!item.is_object()) {
                            c.fail(name, "expected an object");
                            return std::nullopt;
                        }
                        // Defaults for the keys a fix may leave out: altitude 0, horizontal
                        // accuracy 5, and -1 for vertical accuracy, speed and course, which the
                        // key listing gives as unknown.
                        double lat = 0;
                        double lon = 0;
                        double alt = 0;
                        double hacc = 5;
                        double vacc = -1;
                        double speed = -1;
                        double course = -1;
                        std::set<std::string> seen;
                        for (const auto& [fk, fv] : item.items()) {
                            // deviceReads admits only the seven fix keys, so every key that passes
                            // maps to one of the targets below.
                            if (!deviceReads("events[].fix." + fk)) {
                                c.fail(name + "." + fk, "unknown key");
                                return std::nullopt;
                            }
                            double* target = fk == "latitude"             ? &lat
                                             : fk == "longitude"          ? &lon
                                             : fk == "altitude"           ? &alt
                                             : fk == "horizontalAccuracy" ? &hacc
                                             : fk == "verticalAccuracy"   ? &vacc
                                             : fk == "speed"              ? &speed
                                             : fk == "course"             ? &course
                                                                          : nullptr;
                            // A number or "NaN" is accepted for each key, with no range check, as
                            // the key listing says ("any").
                            if (target == nullptr || !fixValue(fv, *target)) {
                                c.fail(name + "." + fk, target == nullptr
                                                            ? "unknown key"
                                                            : "expected a number or \"NaN\"");
                                return std::nullopt;
                            }
                            // seen records which keys were given, so the check below can require
                            // latitude and longitude.
                            seen.insert(fk);
                        }
                        if (seen.count("latitude") == 0 || seen.count("longitude") == 0) {
                            c.fail(name, "a fix needs latitude and longitude");
                            return std::nullopt;
                        }
                        // The values are captured by copy, and the fix is dated Clock::now() when
                        // the event runs, not when it was parsed.
                        event.action = [=](DeviceSimulator& sim) {
                            sim.injectFix(Location(Coordinate2D{lat, lon}, alt, hacc, vacc, course,
                                                   speed, Clock::now()));
                        };
                    } else {
                        c.fail(name, "unknown event");
                        return std::nullopt;
                    }
                }
                // An object holding only "at", or "at" and "until", fails here too.
                if (actions != 1) {
                    c.fail(base, "expected exactly one action besides \"at\"");
                    return std::nullopt;
                }
                // "until" with any action other than environment fails, even though its value has
                // already passed the checks.
                if (until && !ev.contains("environment")) {
                    c.fail(base + ".until", "only an environment range takes \"until\"");
                    return std::nullopt;
                }
                // Events keep the order of the array, which is the order scheduleEvents posts them
                // in.
                sc.events_.push_back(std::move(event));
            }
        } else {
            // Reached by keys that deviceReads lists but that are not top-level keys, such as
            // "battery.level" or "events[].at".
            c.fail(key, "unknown key");
            return std::nullopt;
        }
    }
    // Knobs that go in order, as the scenario leaves them over the defaults.
    SimulatorSettings settings;
    // The closures run over default settings in the order parse stored them, which follows the
    // sorted key order. The check therefore sees the values apply will leave.
    for (const auto& change : sc.settings_) {
        change(settings);
    }
    // For example, regionLatencyMin 10 with regionLatencyMax 5 fails with
    // "settings.regionLatencyMin: 10 is above settings.regionLatencyMax (5)".
    for (const auto& [lesser, greater] : kOrderedKnobs) {
        const double low = numberKnob(lesser)->of(settings);
        const double high = numberKnob(greater)->of(settings);
        if (low > high) {
            // The key named is one the scenario sets: the first of the two if it sets it.
            if (knobsSet.count(lesser) != 0) {
                c.fail(std::string("settings.") + lesser, numberText(low) + " is above settings." +
                                                              greater + " (" + numberText(high) +
                                                              ")");
            } else {
                c.fail(std::string("settings.") + greater, numberText(high) +
                                                               " is below settings." + lesser +
                                                               " (" + numberText(low) + ")");
            }
            return std::nullopt;
        }
    }
    return sc;
}

std::optional<Scenario> Scenario::load(const std::string& path, std::string* error) {
    std::string why;
    // The read failure's message is passed on as it is, while parse messages get the path as a
    // prefix.
    auto text = Files::readInputFile(path, kScenarioFileSizeLimit, "a scenario", &why);
    if (!text) {
        if (error != nullptr) {
            *error = why;
        }
        return std::nullopt;
    }
    auto slash = path.rfind('/');
    // The folder is everything before the last '/', and a path with no slash gives ".". A path
    // like "/x.json" gives an empty folder, so a relative track path in it stays relative to the
    // working directory.
    std::string base = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    auto sc = parse(*text, &why, base);
    if (!sc && error != nullptr) {
        *error = shownText(path) + ": " + why;
    }
    return sc;
}

// The track is read first, so a failing read returns false before the simulator changes. Reading
// the track file is the only step that can fail.
bool Scenario::apply(DeviceSimulator& sim, std::string* error) const {
    std::optional<Track> track;
    if (trackPath_) {
        track = readTrackFile(*trackPath_, error);
        if (!track) {
            return false;
        }
    }
    // The settings go in before the track is loaded and before any range, action or event.
    applySettings(sim);
    if (track) {
        sim.loadTrack(*track);
    }
    // One start for the ranges and the events, taken after the track has loaded, so "at" and
    // "until" measure from the same instant.
    TimePoint start = Clock::now();
    addEnvironmentRanges(sim, start);
    applyInitialState(sim);
    scheduleEvents(sim, start);
    return true;
}

// The closures run in the order parse stored them, the same order the order check used.
void Scenario::applySettings(DeviceSimulator& sim) const {
    for (const auto& change : settings_) {
        change(sim.settings());
    }
}

// Runs in apply after the ranges are added and before the events are posted.
void Scenario::applyInitialState(DeviceSimulator& sim) const {
    for (const auto& init : initial_) {
        init(sim);
    }
}

// "from" and "to" are offsets in seconds from start.
void Scenario::addEnvironmentRanges(DeviceSimulator& sim, TimePoint start) const {
    for (const auto& r : ranges_) {
        sim.addEnvironmentRange(start + seconds(r.from), start + seconds(r.to), r.environment);
    }
}

// Indexes in skip are not posted. ran is called with an event's index before it is logged and run.
// The simulator is captured by reference, so it must outlive every posted task. Events whose time
// has already passed are posted with no delay.
void Scenario::scheduleEvents(DeviceSimulator& sim, TimePoint start,
                              const std::set<std::size_t>& skip,
                              std::function<void(std::size_t)> ran) const {
    for (std::size_t i = 0; i < events_.size(); ++i) {
        if (skip.count(i) != 0) {
            continue;
        }
        auto action = events_[i].action;
        std::string text = events_[i].text;
        TimePoint at = start + seconds(events_[i].at);
        MainLoop::main().postAfter(
            std::max(Duration::zero(), at - Clock::now()),
            [&sim, action, text, ran, i] {
                // ran is optional; an empty function is not called.
                if (ran) {
                    ran(i);
                }
                sim.logEvent("scenario: " + text);
                // The action is a copy taken when the events were posted, so the Scenario need not
                // outlive the tasks.
                action(sim);
            },
            TaskDomain::System);
    }
}

}  // namespace quorvel::platform
