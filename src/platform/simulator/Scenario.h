#pragma once
// A scenario script: a small JSON file that sets up the simulated device and scripts what happens
// to it over a replay. Every key is optional:
//
// clang-format off
// {
//   "seed": 7,
//   "track": "city.csv",                        // read relative to the scenario file
//   "authorization": "authorizedAlways",        // initial status (a status name, or 0 to 4)
//   "locationServicesEnabled": true,
//   "backgroundLocationMode": true,             // the host declares the "location" background mode
//   "appState": "background",                   // initial: "active", "inactive", "background"
//   "battery": {"level": 0.8, "state": "unplugged"},  // state: unknown, unplugged, charging, full
//   "environment": "gps,wifi,cell",             // default environment (see Environment::parse)
//   "prompts": {"location": "authorizedAlways", "motion": "authorized", "delay": 2},
//   "motion": {"available": true, "authorization": "authorized"},
//   "settings": {"regionHysteresis": 120, "motion": {"walkingBelow": 2.2}},  // SimulatorSettings
//   "backgroundFetch": {"interval": "0:30:00"}, // or {"at": [3600, "2:30:00"]}; default: as the
//                                               // OS chooses (SimulatorSettings)
//   "events": [
//     {"at": 600, "appState": "background"},   // "at": seconds from the start, or "H:MM:SS"
//     {"at": "1:00:00", "kill": true},
//     {"at": "1:30:00", "launch": true},       // the user opens the app
//     {"at": 30, "authorization": "denied"},
//     {"at": 31, "locationPromptAnswer": "authorizedAlways"},
//     {"at": 32, "motionPromptAnswer": "authorized"},
//     {"at": 40, "locationServicesEnabled": false},
//     {"at": 50, "motionAvailable": false},
//     {"at": 51, "motionAuthorization": "denied"},
//     {"at": 60, "battery": {"level": 0.2}},
//     {"at": 100, "until": 700, "environment": "cell"},
//     {"at": 120, "failure": "network"},       // or a raw code
//     {"at": 130, "fix": {"latitude": 45, "longitude": 7, "horizontalAccuracy": "NaN"}}
//   ]
// }
// clang-format on
//
// The "geofences", "hostEndpoint", "backend", "hardKills", "killWindows", "storeDamage",
// "storeLock" and "storeFault" keys are left to the host application (the device does not read
// them).
//
// Every event holds "at" and exactly one action ("until" goes with "environment"). The whole file
// is checked when it is parsed: every key, every name of a set (statuses, states, ...) and every
// number against its range (keys() lists them, and docs/formats.md with them); an error names the
// key and nothing is applied.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock/Clock.h"
#include "platform/simulator/DeviceSimulator.h"

namespace quorvel::platform {

/// The longest offset into a replay that a time may name: 100 years, far inside what a time point
/// holds.
constexpr double kLongestOffsetSeconds = 100.0 * 366 * 86400;

/// Seconds of "SS", "M:SS" or "H:MM:SS" (a fraction on the last part; minutes and seconds after a
/// colon below 60), at most kLongestOffsetSeconds. Nothing, with `why`, for anything else.
std::optional<double> parseTimeOffset(const std::string& text, std::string* why = nullptr);
/// `seconds` when it is finite, not negative and at most kLongestOffsetSeconds.
std::optional<double> checkedOffset(double seconds, std::string* why = nullptr);

/// The most a scenario file may hold.
constexpr std::size_t kScenarioFileSizeLimit = 16u << 20;

/// A key a scenario may hold, as the reader takes it: its path ("battery.level", "events[].at",
/// "settings.motion.walkingBelow"), what it holds, the unit and the values it takes ("" for every
/// value of its type) and, for a knob of "settings", its default.
struct ScenarioKey {
    std::string key;
    std::string type;
    std::string unit;
    std::string range;
    std::string defaultValue;
    /// The ends of a number knob's range.
    std::optional<double> least;
    std::optional<double> most;
};

class Scenario {
public:
    /// Parses scenario text; `baseDirectory` resolves a relative "track".
    static std::optional<Scenario> parse(const std::string& json, std::string* error,
                                         const std::string& baseDirectory = "");
    /// Reads a scenario file: a regular file of at most kScenarioFileSizeLimit bytes.
    static std::optional<Scenario> load(const std::string& path, std::string* error);

    /// Every key the device reads, with the values it takes; any other key is refused, but those
    /// of hostKeys().
    static std::vector<ScenarioKey> keys();
    /// The keys left to the host application that plays the scenario (the device skips them).
    static std::vector<std::string> hostKeys();

    const std::optional<std::string>& trackPath() const { return trackPath_; }
    std::size_t eventCount() const { return events_.size(); }
    /// How many events kill the app ("kill": true).
    std::size_t killEvents() const { return kills_; }

    /// Applies the scenario to `sim` before it starts: settings and initial state at once, the
    /// track (when named; an unreadable one fails and nothing is applied), environment ranges and
    /// the events scheduled relative to now.
    bool apply(DeviceSimulator& sim, std::string* error) const;

    // The steps of apply(), for a host that runs a replay over several processes (a kill ends one,
    // the next goes on with the saved device state): the first process takes every step, a later
    // one only the settings, the environment ranges and the events that have not run yet.

    /// The settings (knobs, initial statuses, seed).
    void applySettings(DeviceSimulator& sim) const;
    /// The initial state of the app and the device (application state, battery).
    void applyInitialState(DeviceSimulator& sim) const;
    /// The environment ranges, relative to `start` (the beginning of the replay).
    void addEnvironmentRanges(DeviceSimulator& sim, TimePoint start) const;
    /// Schedules the events whose index is not in `skip` at `start` plus their offset (one already
    /// due runs on the next turn, in the file's order). `ran` hears an event's index just before
    /// the event acts.
    void scheduleEvents(DeviceSimulator& sim, TimePoint start,
                        const std::set<std::size_t>& skip = {},
                        std::function<void(std::size_t)> ran = {}) const;

private:
    struct Event {
        double at = 0;
        std::string text;
        std::function<void(DeviceSimulator&)> action;
    };
    struct Range {
        double from = 0;
        double to = 0;
        Environment environment;
    };
    std::optional<std::string> trackPath_;
    std::vector<std::function<void(SimulatorSettings&)>> settings_;
    std::vector<std::function<void(DeviceSimulator&)>> initial_;
    std::vector<Range> ranges_;
    std::vector<Event> events_;
    std::size_t kills_ = 0;
};

}  // namespace quorvel::platform
