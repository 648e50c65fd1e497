#pragma once
// The replay's report: one JSON document with everything the terminal summary shows, written so
// that two runs with the same input and seed give the same bytes (no wall-clock time, no port,
// no temporary path, no identifier the backend makes up).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CallbackAudit.h"
#include "JsonLines.h"
#include "platform/clock/Clock.h"

namespace quorvel::replay {

struct ReplayRun {
    std::string trackName;
    std::size_t trackPoints = 0;
    std::size_t skippedUntimedPoints = 0;
    platform::TimePoint from{};
    platform::TimePoint to{};
    std::uint64_t seed = 1;
    std::optional<std::string> scenarioName;
    std::string infoPlistName;
    /// Whether the framework's development switch was on (its diagnostic lines, files and
    /// counters).
    bool developmentSwitch = false;
    /// The result of every launch, in order.
    std::vector<nlohmann::json> launches;
    /// What the host heard in each launch (its tracked fixes, delivered positions and activity
    /// changes), in the same order.
    std::vector<LaunchLists> heard;
    /// What the in-process emulator received (nothing for an external backend): "requests"
    /// (counts by kind), "devices" and "activities" (the items it stored).
    std::optional<nlohmann::json> backend;
    /// The positions the emulator stored, each with its "device", "timestamp", "confirmedAt",
    /// "lat", "lng", "motionActivity", "accuracy", "altitude", "speed" and "course" (empty for an
    /// external backend).
    JsonLines backendPositions;
    /// Each position post the emulator received: {"fault", "refused" (a client error the app
    /// rightly gives up), "sequence", "timestamps"}.
    JsonLines backendPosts;
    /// Whether the host forwarded its positions to the emulator's host endpoint.
    bool forwarding = false;
    /// The simulator's statistics of the continuous-tracking baseline.
    nlohmann::json baseline;
    /// The day as a person reads it (dayReport()).
    nlohmann::json day;
    /// How far the track leaves its first point, in metres.
    double trackReachMetres = 0;
    /// How far the parts of the track the launches replayed move, each from its own first point,
    /// counting only parts that last longer than kSimulatorFirstFixSeconds, in metres: the track's
    /// own reach when nothing was skipped (after a launch killed outright, the track from the
    /// furthest point that launch is known to have reached to where the next launch resumed) and
    /// the track lasts that long.
    double replayedReachMetres = 0;
    /// The answer the consent screen is given (`--consent-screen`): the host shows it.
    std::optional<std::string> consentScreen;
    /// The geofences the host set at its first launch.
    std::vector<HostGeofence> geofences;
    /// The files in the output folder holding the framework's console lines of each launch.
    std::vector<std::string> consoleFiles;
    /// The framework's last error lines, oldest first.
    std::vector<std::string> lastErrors;
    /// The fixes the framework's rules rejected, by rule ({"total", "byRule"}; from its
    /// diagnostic lines).
    nlohmann::json rejectedFixes = nlohmann::json::object();
    /// Points of the track at 0°, 0°.
    std::size_t pointsAtZero = 0;
    /// The track's implausible steps (implausibleSteps()).
    nlohmann::json implausibleSteps = nlohmann::json::object();
    /// Whether the host's Info.plist declares the `fetch` background mode (the OS wakes the
    /// suspended app for background fetches) and the texts the location permission is asked
    /// with.
    bool backgroundFetchMode = true;
    bool locationUsageTexts = true;
    /// The keys the framework needs to ask for the location permission in a replay (nobody taps
    /// its own popup) that the Info.plist lacks.
    std::vector<std::string> infoPlistLacks;
};

/// A track that leaves its first point by more than this moved: the framework must track it.
constexpr double kTrackMovedMetres = 500.0;
/// The longest the simulated device takes from the start of a part of the track to the first fix
/// the framework takes, in seconds: at the app's first start the OS asks for the motion and then
/// the location permission, each answered 2 s later; then the location engine starts, and GPS,
/// where it is the only source fine enough for the framework, is ready 6 s after it, its fix
/// coming at the next tick of the 1 Hz engine (7 s in all where Wi-Fi is there, ready after 2 s;
/// a launch after an outright kill, 5 s and 9 s). A part that lasts no longer than this ends
/// before the framework can deliver a position in it: it requires none.
constexpr double kSimulatorFirstFixSeconds = 11.0;

/// Every tracked fix ("tracked"), delivered position ("delivered") or activity change
/// ("activityChanges") of every launch, in order; for another key, the items of that array of
/// every launch's result.
JsonLines allOf(const ReplayRun& run, const char* key);

/// report.json of a run; the day report (`run.day`) moves into it.
nlohmann::json buildReport(ReplayRun& run);

/// Every position the host heard, checked against what the backend (and the host endpoint)
/// received: "lost" (at neither and no longer queued), "duplicates" (extra copies of a timestamp,
/// with those of a post the backend stored but whose answer the app never took in, too late for
/// its client or its process gone with the call open, counted as "duplicatesAfterLostAnswer",
/// and copies on a device enrolled anew as "duplicatesOnNewDevice"),
/// "staleConfirmations" (the backend's copy does not hold the latest confirmation the host
/// heard), "forwarded" (lost at the host endpoint), the devices enrolled and the stamps left open.
/// Null without the built-in emulator.
nlohmann::json deliveryAudit(const ReplayRun& run);

/// Why the replay shows the framework did not work ("problems" of the report): no enrolment, no
/// position although the track moved (in the parts the launches replayed, long enough for a
/// first fix; anywhere when the run shows what kept every position off: an Info.plist lacking
/// what the permission is asked with, a location permission denied or never asked), no position
/// at the backend (or, when the user refused every consent on the consent screen, any), a consent
/// screen that never answered, a host callback that broke a documented promise (the audit's
/// "callbacks").
std::vector<std::string> problemsOf(const nlohmann::json& report);

/// The terminal summary of a report.
std::string summaryText(const nlohmann::json& report);

}  // namespace quorvel::replay
