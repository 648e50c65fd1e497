// Replays a recorded city day through the tracking subsystem (arbiter, region tracker, significant-
// change trackers, with the rest of the framework around them) on the simulated device, and the
// same day with continuous tracking (standard updates always on, best accuracy, no distance
// filter, every fix taken). Beside the wall time of one replay, each reports what the location
// services did: standard-update starts and seconds running by desired-accuracy class, seconds of
// GPS-class fixes, region registrations and accepted fixes; the adaptive run also reports its
// figures as fractions of the continuous ones.
//
// The framework's singletons live as long as the process, so every adaptive replay runs in a
// child process of its own and hands its figures back through a pipe.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "facade/LocalForwardManager.h"
#include "platform/app/Application.h"
#include "platform/bundle/Bundle.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Track.h"
#include "support/TestSupport.h"
#include "tracking/TrackerManager.h"

using namespace quorvel;
using namespace quorvel::platform;

namespace {

constexpr const char* kTrack = "city-phone-fixes-9h.csv";

/// A fresh platform: virtual clock, the empty Documents folder `folder`, a host that declares
/// background location, the console muted, the simulator reset to a city with every positioning
/// source.
void preparePlatform(const Track& track, const std::string& folder) {
    Clock::useVirtual(quorvel::test::defaultStartTime());
    Clock::setTimeZone("UTC");
    Files::setDocumentsDirectory(folder);
    Files::writeWhole(folder + "/Info.plist",
                      writePropertyListXml(PlistValue(PlistValue::Dictionary{
                          {"CFBundleIdentifier", "com.example.host"},
                          {"QVTrackingEnabledUpdate", true},
                          {"NSLocationAlwaysUsageDescription", "always"},
                          {"UIBackgroundModes", PlistValue::Array{PlistValue("location")}},
                      })));
    Bundle::main().setPath(folder);
    Console::setCapture(false);
    Console::setMuted(true);
    auto& sim = DeviceSimulator::shared();
    sim.reset();
    SimulatorSettings settings;
    settings.authorization = AuthorizationStatus::AuthorizedAlways;
    settings.environmentFromRecordedAccuracy = false;
    sim.configure(settings);
    sim.loadTrack(track);
}

/// Runs the replay: a minute in the foreground, then the rest of the day in the background.
void runDay() {
    auto& loop = MainLoop::main();
    auto& sim = DeviceSimulator::shared();
    loop.runFor(seconds(60));
    Application::shared().transitionTo(ApplicationState::Background);
    loop.runUntil(sim.endTime());
    loop.runUntilIdle();
}

/// What one replay did, by the simulator's counters for the managers of `labels`.
nlohmann::json figures(const std::vector<std::string>& labels, double accepted,
                       double wallSeconds) {
    LocationCounters sum;
    auto& stats = DeviceSimulator::shared().stats();
    for (const auto& label : labels) {
        sum.add(stats.locationTotal(label));
    }
    double running = 0;
    for (const auto& [cls, s] : sum.standardSeconds) {
        running += s;
    }
    return {{"standardStarts", sum.standardActivations},
            {"standardSeconds", running},
            {"standardSecondsByClass", sum.standardSeconds},
            {"gpsSeconds", sum.gpsSeconds},
            {"regionRegistrations", sum.regionRegistrations},
            {"acceptedFixes", accepted},
            {"wallSeconds", wallSeconds}};
}

nlohmann::json adaptiveDay(const Track& track, const std::string& folder) {
    preparePlatform(track, folder);
    auto& sim = DeviceSimulator::shared();
    sim.start();
    const auto begin = std::chrono::steady_clock::now();
    TrackerManager::shared().startTracking();
    runDay();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    double accepted = 0;
    for (const auto& [tag, n] : TrackerManager::shared().forwardedByOrigin()) {
        accepted += static_cast<double>(n);
    }
    return figures({"regionsTracker", "slcTracker", "regionsTracker.slcTracker"}, accepted, wall);
}

/// Continuous tracking: one manager, updates on all day at the best accuracy, every fix taken.
class TakeEverything : public LocationManagerDelegate {
public:
    double taken = 0;
    void didUpdateLocations(LocationManager&, const std::vector<Location>& fixes) override {
        taken += static_cast<double>(fixes.size());
    }
};

nlohmann::json continuousDay(const Track& track, const std::string& folder) {
    preparePlatform(track, folder);
    auto& sim = DeviceSimulator::shared();
    sim.start();
    const auto begin = std::chrono::steady_clock::now();
    TakeEverything delegate;
    LocationManager manager;
    manager.setInstrumentationLabel("continuous");
    manager.setDesiredAccuracy(kLocationAccuracyBest);
    manager.setDistanceFilter(kDistanceFilterNone);
    manager.setPausesLocationUpdatesAutomatically(false);
    manager.setAllowsBackgroundLocationUpdates(true);
    manager.setDelegate(&delegate);
    manager.startUpdatingLocation();
    runDay();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return figures({"continuous"}, delegate.taken, wall);
}

/// Runs `day` in a child process and answers the figures it wrote back (nothing on failure).
std::optional<nlohmann::json> inChildProcess(const std::function<nlohmann::json()>& day) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::nullopt;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const std::string text = day().dump();
        std::size_t written = 0;
        while (written < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + written, text.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<Track> readDay(benchmark::State& state) {
    std::string error;
    auto track = readTrackFile(quorvel::test::trackPath(kTrack), &error);
    if (!track) {
        state.SkipWithError(error.c_str());
    }
    return track;
}

void report(benchmark::State& state, const nlohmann::json& f, const std::string& prefix = "") {
    for (const char* key : {"standardStarts", "standardSeconds", "gpsSeconds",
                            "regionRegistrations", "acceptedFixes"}) {
        state.counters[prefix + key] = f[key].get<double>();
    }
    for (const auto& [cls, s] : f["standardSecondsByClass"].items()) {
        state.counters[prefix + "standardSeconds." + cls] = s.get<double>();
    }
}

/// Replays the day once per iteration, each in its own process over a folder of its own (removed
/// here: the process ends without clean-up), and reports the last figures.
std::optional<nlohmann::json> replayDays(benchmark::State& state,
                                         nlohmann::json (*day)(const Track&, const std::string&)) {
    const auto track = readDay(state);
    if (!track) {
        return std::nullopt;
    }
    std::optional<nlohmann::json> last;
    for (auto _ : state) {
        const std::string folder = quorvel::test::makeTempDirectory("quorvel-bench");
        last = inChildProcess([&] { return day(*track, folder); });
        quorvel::test::removeTree(folder);
        if (!last) {
            state.SkipWithError("the replay's process failed");
            return std::nullopt;
        }
        state.SetIterationTime((*last)["wallSeconds"].get<double>());
    }
    report(state, *last);
    return last;
}

void BM_AdaptiveTrackingDay(benchmark::State& state) {
    const auto adaptive = replayDays(state, adaptiveDay);
    if (!adaptive) {
        return;
    }
    const std::string folder = quorvel::test::makeTempDirectory("quorvel-bench");
    const auto continuous = inChildProcess([&folder] {
        std::string error;
        return continuousDay(*readTrackFile(quorvel::test::trackPath(kTrack), &error), folder);
    });
    quorvel::test::removeTree(folder);
    if (!continuous) {
        return;
    }
    report(state, *continuous, "continuous.");
    const auto ratio = [&](const char* key) {
        const double base = (*continuous)[key].get<double>();
        return base > 0 ? (*adaptive)[key].get<double>() / base : 0.0;
    };
    state.counters["ratio.standardSeconds"] = ratio("standardSeconds");
    state.counters["ratio.gpsSeconds"] = ratio("gpsSeconds");
    state.counters["ratio.acceptedFixes"] = ratio("acceptedFixes");
}

void BM_ContinuousTrackingDay(benchmark::State& state) {
    replayDays(state, continuousDay);
}

}  // namespace

BENCHMARK(BM_AdaptiveTrackingDay)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContinuousTrackingDay)->UseManualTime()->Unit(benchmark::kMillisecond);
