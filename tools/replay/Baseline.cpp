/*
 * Runs the continuous-tracking baseline in a child copy of this program. In the parent,
 * BaselineRun writes the spec as JSON and re-executes its own binary with "--baseline <specFile>".
 * The child enters runBaselineProcess, which replays the track through the simulator into a
 * LocationManager and scores each fix as it arrives, then writes a result file. The parent's
 * result() waits for the child and parses that file. Times cross the file as raw tick counts of
 * platform::Duration.
 */
#include "Baseline.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "DayReport.h"
#include "Interruption.h"
#include "Launch.h"
#include "OutsideText.h"
#include "platform/files/Files.h"
#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Scenario.h"

extern char** environ;

namespace quorvel::replay {

using nlohmann::json;

namespace {

// This is a count of Duration ticks, not of seconds; timeFrom reverses it exactly because both
// processes are the same binary.
json timeJson(platform::TimePoint t) {
    return t.time_since_epoch().count();
}

platform::TimePoint timeFrom(const json& j) {
    return platform::TimePoint(platform::Duration(j.get<platform::Duration::rep>()));
}

/// Measures every fix the baseline's manager delivers against the track, keeping none of them.
class FixRecorder : public platform::LocationManagerDelegate {
public:
    // The accumulator is held by reference, so it must outlive every delivery; runBaselineProcess
    // declares it before the manager.
    explicit FixRecorder(TrackErrorAccumulator& error) : error_(error) {}
    void didUpdateLocations(platform::LocationManager&,
                            const std::vector<platform::Location>& delivered) override {
        for (const auto& f : delivered) {
            error_.add(f.timestamp(), {f.latitude(), f.longitude()});
        }
    }

private:
    TrackErrorAccumulator& error_;
};

int fail(const std::string& text) {
    std::cerr << "quorvel-replay: baseline: " << shownText(text) << std::endl;
    return 1;
}

}  // namespace

json BaselineSpec::toJson() const {
    return {{"trackFile", exactTextJson(trackFile)},
            {"from", timeJson(from)},
            {"to", timeJson(to)},
            {"scenarioFile", exactTextJson(scenarioFile)},
            {"seed", seed ? json(*seed) : json(nullptr)},
            {"resultFile", exactTextJson(resultFile)},
            {"preparedTrackFile", exactTextJson(preparedTrackFile)}};
}

// j.at throws for any missing key except preparedTrackFile; every json exception becomes an
// "error" message, and `error` must not be null.
std::optional<BaselineSpec> BaselineSpec::fromJson(const json& j, std::string* error) {
    try {
        BaselineSpec s;
        s.trackFile = exactTextFrom(j.at("trackFile"));
        s.from = timeFrom(j.at("from"));
        s.to = timeFrom(j.at("to"));
        s.scenarioFile = optionalExactTextFrom(j.at("scenarioFile"));
        if (!j.at("seed").is_null()) {
            s.seed = j.at("seed").get<std::uint64_t>();
        }
        s.resultFile = exactTextFrom(j.at("resultFile"));
        // A spec without this key still parses and leaves it unset.
        s.preparedTrackFile = optionalExactTextFrom(j.value("preparedTrackFile", json(nullptr)));
        return s;
    } catch (const json::exception& e) {
        *error = std::string("baseline file: ") + e.what();
        return std::nullopt;
    }
}

int runBaselineProcess(const std::string& specFile) {
    std::string error;
    std::optional<BaselineSpec> spec;
    std::optional<platform::Track> track;
    if (!readChildStart(specFile, &spec, &track, &error)) {
        return fail(error);
    }
    platform::Console::setMuted(true);
    platform::Clock::useVirtual(track->startTime());
    auto& sim = platform::DeviceSimulator::shared();
    // The track is moved into the simulator; the reset drops the moved-from value.
    if (!prepareDevice(sim, std::move(*track), spec->scenarioFile, spec->seed, &error)) {
        return fail(error);
    }
    track.reset();
    // The seed is read after prepareDevice, so the result reports the seed in effect even when the
    // spec gave none.
    const std::uint64_t seed = sim.settings().seed;
    // These settings override whatever the scenario set, so the baseline is always authorized to
    // track.
    sim.settings().authorization = platform::AuthorizationStatus::AuthorizedAlways;
    sim.settings().locationServicesEnabled = true;
    const platform::Track& replayed = sim.track();
    TrackErrorAccumulator errors(replayed);
    platform::LocationManager manager;
    FixRecorder delegate(errors);
    manager.setInstrumentationLabel("continuous");
    manager.setDelegate(&delegate);
    manager.setDesiredAccuracy(platform::kLocationAccuracyBest);
    manager.setDistanceFilter(platform::kDistanceFilterNone);
    manager.setPausesLocationUpdatesAutomatically(false);
    manager.setAllowsBackgroundLocationUpdates(true);
    // The simulator is started before updates begin, and the loop then runs to the track's end,
    // which is when the last fix can arrive.
    sim.start(replayed.endTime());
    manager.startUpdatingLocation();
    platform::MainLoop::main().runUntil(replayed.endTime());
    json result = {{"seed", seed},
                   {"simulator", sim.stats().toJson()},
                   {"fixes", errors.count()},
                   {"trackError", errors.toJson()}};
    if (!platform::Files::writeWhole(spec->resultFile, result.dump())) {
        return fail(spec->resultFile + ": cannot be written");
    }
    return 0;
}

BaselineRun::BaselineRun(const BaselineSpec& spec, const std::string& specFile)
    : resultFile_(spec.resultFile) {
    if (!platform::Files::writeWhole(specFile, spec.toJson().dump())) {
        throw std::runtime_error(specFile + ": cannot be written");
    }
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--baseline", specFile};
    // The pointers point into `args`, which must outlive the spawn call; the array ends with a
    // null pointer as exec requires.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    // spawn returns an errno value; pid_ is stored only on success.
    int rc = interruption::spawn(&pid, self.c_str(), argv.data(), environ);
    if (rc != 0) {
        throw std::runtime_error("cannot start the continuous baseline: " +
                                 std::string(std::strerror(rc)));
    }
    pid_ = pid;
}

// pid_ is still positive only if result() was never called. The child is killed and then reaped,
// retrying on EINTR, so no zombie is left.
BaselineRun::~BaselineRun() {
    if (pid_ > 0) {
        // A replay that ends early does not wait for a baseline it will not report.
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        interruption::ended(pid_);
    }
}

std::optional<json> BaselineRun::result(std::string* error) {
    int status = 0;
    // On any error other than EINTR, pid_ is cleared so the destructor does not kill a process
    // that was never reaped.
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            *error = "lost the continuous baseline's process: " + std::string(std::strerror(errno));
            interruption::ended(pid_);
            pid_ = -1;
            return std::nullopt;
        }
    }
    interruption::ended(pid_, status);
    pid_ = -1;
    // A death by signal is reported as 128 plus the signal, so SIGKILL (9) shows as 137.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = "the continuous baseline failed (exit status " +
                 std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) +
                 ")";
        return std::nullopt;
    }
    // Parsing does not throw. A missing file reads as "", which parses to a discarded value and
    // fails is_object.
    json result = json::parse(platform::Files::readWhole(resultFile_).value_or(""), nullptr, false);
    if (!result.is_object()) {
        *error = "the continuous baseline left no readable result";
        return std::nullopt;
    }
    return result;
}

}  // namespace quorvel::replay
