#pragma once
// One launch of the host application: a process of its own that sets the platform up, goes on
// with the simulated device where the previous launch left it, builds the framework when the app
// launches and runs until the app is killed or the replay ends. The supervisor (the first
// process) hands it a launch file and reads back a result file; the device's state crosses from
// one launch to the next in a file of its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "PreparedTrack.h"
#include "WireTime.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/simulator/Track.h"

namespace quorvel::platform {
class DeviceSimulator;
class Scenario;
}  // namespace quorvel::platform

namespace quorvel::replay {

/// What a launch process is told.
struct LaunchSpec {
    int launch = 1;
    std::string trackFile;
    /// The slice of the track to replay (times of the track itself).
    platform::TimePoint from{};
    platform::TimePoint to{};
    /// That slice as the supervisor read it (PreparedTrack.h), read instead of `trackFile`.
    std::optional<std::string> preparedTrackFile;
    std::optional<std::string> scenarioFile;
    std::optional<std::uint64_t> seed;
    std::string bundleDirectory;
    std::string documentsDirectory;
    std::string backendUrl;
    /// The device as the previous launch left it (absent for the first launch).
    std::optional<std::string> deviceStateIn;
    std::string deviceStateOut;
    std::string resultFile;
    /// Where the launch appends the framework's console lines (what the host's console shows).
    std::string consoleFile;
    /// Scenario events that ran in earlier launches.
    std::set<std::size_t> scenarioDone;
    /// The emulator's host endpoint, which the host forwards to at every launch (when the
    /// scenario asks).
    std::optional<std::string> hostEndpointUrl;
    /// The supervisor's end of the control channel (-1: none): the launch asks it to play the
    /// scenario's backend events when their time comes.
    int controlFd = -1;
    /// Backend steps (indices of ScenarioBackend::steps()) played in earlier launches.
    std::set<std::size_t> backendDone;
    /// After a launch the supervisor killed outright: the time the device goes on from (the
    /// furthest the killed launch could have run; its saved device is in `deviceStateIn`).
    std::optional<platform::TimePoint> resumeAt;
    /// Where the launch keeps a saved device as it goes (when the supervisor may kill it
    /// outright), each saved with the time its current step ends.
    std::optional<std::string> snapshotFile;
    /// Where each delivered position is appended as one JSON line at once (survives a kill).
    std::string journalFile;
    /// The same for each tracked fix and each activity change the host hears.
    std::string trackedJournalFile;
    std::string activityJournalFile;
    /// The same for each new device id the host hears (an enrolment).
    std::string enrolmentJournalFile;
    /// The same for what the consent screen did, as its completion comes and once it is answered
    /// (the last line holds what the launch's result would).
    std::string consentJournalFile;
    /// Where the launch notes how far along the track it got, whatever the framework heard, and
    /// whether the device could hand the app a fix the framework takes (DeviceSimulator's
    /// FixReadiness): {"at": T, "readiness": R} at the first tick and whenever R changes, and
    /// {"at": T} after kProgressEverySeconds of the device's time without a line.
    std::string progressJournalFile;
    /// Counts of earlier launches, for the progress line.
    std::uint64_t trackedSoFar = 0;
    std::uint64_t deliveredSoFar = 0;
    /// The consent-screen answer of the first launch; absent: consent granted directly.
    std::optional<std::string> consentScreen;

    nlohmann::json toJson() const;
    static std::optional<LaunchSpec> fromJson(const nlohmann::json& json, std::string* error);
};

/// The scenario every replay starts from: every permission the app asks for is granted.
extern const char* const kBaseScenario;
/// The events played when no scenario is given: the user leaves the app after five minutes.
extern const char* const kDefaultEvents;

/// Sets the simulated device up for a replay of `track` from its start: the base scenario, then
/// the given one (or the default events), the seed, the track (which the simulator takes over:
/// `sim.track()` from then on) and the environment ranges. Events are not scheduled. Nothing (with
/// `error`) when a scenario does not read.
std::optional<platform::Scenario> prepareDevice(platform::DeviceSimulator& sim,
                                                platform::Track&& track,
                                                const std::optional<std::string>& scenarioFile,
                                                std::optional<std::uint64_t> seed,
                                                std::string* error);

/// How often a launch notes how far along the track it got (LaunchSpec::progressJournalFile), in
/// seconds of the device's time: a launch killed outright is known to have replayed the track up
/// to no more than this before the kill.
constexpr int kProgressEverySeconds = 30;

/// Two track points further apart than this are a gap: the device rests, it is not moved across.
constexpr double kGapLimitSeconds = 600.0;

/// Reads a track (gaps longer than kGapLimitSeconds are rests) and cuts the slice [from, to] of it.
/// Nothing, with `error`, for a missing or malformed file or an empty slice, or when `stop` asked
/// the reading to give up (platform::readTrackFile()).
std::optional<platform::Track> readTrackSlice(const std::string& path,
                                              std::optional<platform::TimePoint> from,
                                              std::optional<platform::TimePoint> to,
                                              std::string* error,
                                              const std::function<bool()>& stop = {});

/// The most a launch file (or the baseline's) may hold.
constexpr std::size_t kLaunchFileSizeLimit = 16u << 20;

/// How a child process of the replay (a launch, the baseline) starts: its start description (with
/// `fromJson`, `trackFile`, `from`, `to` and `preparedTrackFile`) read from its file, and the slice
/// of the track it replays (the prepared one when the description names it). False, with `error`,
/// when either does not read.
template <typename Spec>
bool readChildStart(const std::string& specFile, std::optional<Spec>* spec,
                    std::optional<platform::Track>* track, std::string* error) {
    auto text =
        platform::Files::readInputFile(specFile, kLaunchFileSizeLimit, "a launch file", error);
    if (!text) {
        return false;
    }
    *spec = Spec::fromJson(nlohmann::json::parse(*text, nullptr, false), error);
    if (!*spec) {
        return false;
    }
    if ((*spec)->preparedTrackFile) {
        *track = readPreparedTrack(*(*spec)->preparedTrackFile, error);
    } else {
        *track = readTrackSlice((*spec)->trackFile, (*spec)->from, (*spec)->to, error);
    }
    return track->has_value();
}

/// What the framework's store in `documents` holds for the report, read from the file by a
/// read-only connection of its own (which waits for another process's lock a bounded time):
/// "deviceEnrolled" (a device id is stored), "uploadQueue" and "forwardQueue", as a launch's
/// result gives them, and "waitingPatch", the position whose confirmation is still to be sent, as
/// an item of "uploadQueue" (null for none). Nothing, with `error`, when the file does not read.
std::optional<nlohmann::json> readStoreFile(const std::string& documents, std::string* error);

/// Runs one launch from its launch file; the process's exit status.
int runLaunch(const std::string& launchFile);

}  // namespace quorvel::replay
