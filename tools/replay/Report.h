#pragma once
// The replay's report: one JSON document with everything the terminal summary shows, written so
// that two runs with the same input and seed give the same bytes (no wall-clock time, no port,
// no temporary path, no identifier the backend makes up).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CallbackAudit.h"
#include "JsonLines.h"
#include "platform/clock/Clock.h"

namespace quorvel::replay {

/// A change of the device's readiness to hand the app a fix the framework takes, as a launch
/// noted it (platform::DeviceSimulator::FixReadiness): "ready", or why not.
struct ReadinessChange {
    platform::TimePoint at{};
    std::string readiness;
    /// While "warmingUp": when the source will have its fix.
    std::optional<platform::TimePoint> warmAt;
};

/// A part of the track that launches replayed without a gap: the whole track, or what lies
/// between the parts skipped after launches killed outright.
struct ReplayedPart {
    platform::TimePoint from{};
    platform::TimePoint to{};
    /// How far it moves from its first point, in metres.
    double reachMetres = 0;
    /// The first tick in it at which the device could hand the app a fix, before its end;
    /// nothing when there was none: the part requires no position.
    std::optional<platform::TimePoint> firstFixPossibleAt;
    /// The device's readiness at its end, as far as the launches noted it ("" when unknown), and
    /// when it is "warmingUp", the tick its source would have had a fix.
    std::string deviceAtEnd;
    std::optional<platform::TimePoint> warmAt;
    /// Whether the host heard a position in it.
    bool delivered = false;

    /// Whether its moves count for "a track that moves requires a position": the device could
    /// hand the app a fix in it while the app's process ran, the framework delivered in it (which
    /// shows the device could), or what kept it from that lies with the app (the location
    /// permission not asked); not when the device could not yet (the permission's prompt still
    /// up, the source not yet fixed) or not at all (location services off, the permission refused
    /// or "when in use" in the background, no source fine enough), nor when the app's process
    /// ended (a kill) before the device could, and did not run again in it.
    bool counts() const {
        return firstFixPossibleAt || delivered || deviceAtEnd == "notDetermined";
    }
};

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
    /// (counts by kind), "devices" and "activities" (the items it stored), "confirmationPatches"
    /// (each patch of a stored position: {"sequence", "timestamp", "confirmedAt"}).
    std::optional<nlohmann::json> backend;
    /// The positions the emulator stored, each with its "device", "timestamp", "confirmedAt",
    /// "lat", "lng", "motionActivity", "accuracy", "altitude", "speed" and "course" (empty for an
    /// external backend).
    JsonLines backendPositions;
    /// Each position post the emulator received: {"fault", "refused" (a client error the app
    /// rightly gives up), "sequence", "timestamps", "confirmations" (each item's "confirmedAt")}.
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
    /// counting only parts in which the device could hand the app a fix before they ended, in
    /// metres: the track's own reach when nothing was skipped (after a launch killed outright,
    /// the track from the furthest point that launch is known to have reached to where the next
    /// launch resumed) and the device could hand the app a fix before the track ended.
    double replayedReachMetres = 0;
    /// Those parts, in order.
    std::vector<ReplayedPart> parts;
    /// Every change of the device's readiness to hand the app a fix, as the launches noted them,
    /// in order of time, and the seconds it spent in each state.
    std::vector<ReadinessChange> readiness;
    std::map<std::string, double> readinessSeconds;
    /// The first tick the device could hand the app such a fix while the location permission was
    /// "always", the one the framework tracks with.
    std::optional<platform::TimePoint> readyWithAlwaysAt;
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
/// heard), "forwarded" (refused by or lost at the host endpoint), the devices enrolled and the
/// stamps left open.
/// A confirmation or a position at the backend that the host never heard is counted apart
/// ("notHeardAfterOutrightKill") when the first launch that shows it (whose requests carried it,
/// or whose store held it when the launch ended: after an outright kill, as the file held it) was
/// killed outright: it died after it queued it and before its host heard it.
/// Null without the built-in emulator.
nlohmann::json deliveryAudit(const ReplayRun& run);

/// Why the replay shows the framework did not work ("problems" of the report): no enrolment, no
/// position although the track moved (in the parts the launches replayed, from the first fix the
/// device could hand the app in them; anywhere when the run shows what kept every position off:
/// an Info.plist lacking what the permission is asked with, a location permission denied, never
/// asked or only "when in use", location services off, the app suspended without the location
/// background mode, or no fix of 68 m or better from the device), no position
/// at the backend (or, when the user refused every consent on the consent screen, any), a consent
/// screen that never answered, a host callback that broke a documented promise (the audit's
/// "callbacks").
std::vector<std::string> problemsOf(const nlohmann::json& report);

/// The terminal summary of a report. Its result line for each problem says "FAILED", or
/// "NOT TRACKED" for one that is no fault of the framework: no position where what kept every
/// position off lies with the user, the OS, the host's configuration or the world, and the device
/// never could hand the app a fix with the "always" permission.
std::string summaryText(const nlohmann::json& report);

/// What a run with problems ends with on stderr: that the framework did not work, and why; or,
/// when none of them is a fault of the framework, that nothing was tracked through no fault of it.
std::string failureText(const nlohmann::json& report);

}  // namespace quorvel::replay
