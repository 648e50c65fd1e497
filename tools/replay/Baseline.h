#pragma once
// The continuous-tracking baseline: the simulated device alone, as a phone tracking all the time
// would run it (standard updates always on at the best accuracy, no distance filter, no pausing,
// delivered in the background too). It runs in a process of its own beside the launches of the
// app, and keeps no fix: it counts them and measures each against the track as it comes.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"

namespace quorvel::replay {

/// What the baseline process is told.
struct BaselineSpec {
    std::string trackFile;
    /// The slice of the track to replay (times of the track itself).
    platform::TimePoint from{};
    platform::TimePoint to{};
    std::optional<std::string> scenarioFile;
    std::optional<std::uint64_t> seed;
    std::string resultFile;
    /// The slice as the supervisor read it (PreparedTrack.h), read instead of `trackFile`.
    std::optional<std::string> preparedTrackFile;

    nlohmann::json toJson() const;
    static std::optional<BaselineSpec> fromJson(const nlohmann::json& json, std::string* error);
};

/// Runs the baseline from its spec file and writes its result file: {"seed" (the seed in effect),
/// "simulator" (the simulator's statistics), "fixes", "trackError"}. The process's exit status.
int runBaselineProcess(const std::string& specFile);

/// The baseline run in a child process of this program: started at once, its result read when
/// asked.
class BaselineRun {
public:
    /// Starts the process; throws std::runtime_error when it cannot.
    BaselineRun(const BaselineSpec& spec, const std::string& specFile);
    ~BaselineRun();
    BaselineRun(const BaselineRun&) = delete;
    BaselineRun& operator=(const BaselineRun&) = delete;

    /// Waits for the process and reads its result; nothing, with `error`, when it failed.
    std::optional<nlohmann::json> result(std::string* error);

private:
    std::string resultFile_;
    int pid_ = -1;
};

}  // namespace quorvel::replay
