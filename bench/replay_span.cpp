// The replay host on 1, 7 and 30 days (the recorded city day repeated, a day apart): the wall time
// of one whole replay (every launch, the continuous baseline, the report and the pictures), the
// processor time and the peak memory of its processes. Memory must stay flat as the span grows.
// The 7- and 30-day spans run only with QUORVEL_BENCH_LONG=1.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/location/Location.h"
#include "platform/location/Track.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using namespace quorvel::platform;

namespace {

/// A CSV of the city day repeated `days` times, each copy a day after the one before.
std::string repeatedDay(const std::string& dir, int days, std::string* error) {
    auto day = readTrackFile(quorvel::test::trackPath("city-phone-fixes-9h.csv"), error);
    if (!day) {
        return {};
    }
    const std::string path = dir + "/days-" + std::to_string(days) + ".csv";
    std::ofstream out(path);
    out << "time,lat,lon,accuracy\n";
    for (int d = 0; d < days; ++d) {
        for (const auto& p : day->points()) {
            out << formatIsoMillis(p.time + std::chrono::hours(24 * d)) << ","
                << std::to_string(p.coordinate.latitude) << ","
                << std::to_string(p.coordinate.longitude) << ","
                << p.horizontalAccuracy.value_or(65.0) << "\n";
        }
    }
    return path;
}

/// Runs the replay host; its exit status, the peak resident memory of its processes (KiB) and the
/// processor time they took (s).
int runReplay(const std::vector<std::string>& args, long* peakKiB, double* cpuSeconds) {
    std::vector<std::string> all = {QUORVEL_REPLAY_EXECUTABLE};
    all.insert(all.end(), args.begin(), args.end());
    auto run = quorvel::test::runProgram(all);
    const rusage& usage = run.usage;
    *peakKiB = usage.ru_maxrss;  // the largest of the process and the launches it waited for
    *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run.status;
}

void replaySpan(benchmark::State& state) {
    const int days = static_cast<int>(state.range(0));
    const std::string dir = quorvel::test::makeTempDirectory("quorvel-bench-replay");
    std::string error;
    const std::string track = repeatedDay(dir, days, &error);
    if (track.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    long peak = 0;
    double cpu = 0;
    int run = 0;
    for (auto _ : state) {
        const std::string out = dir + "/out-" + std::to_string(++run);
        int status = runReplay({track, "--max-span", "31", "--out", out}, &peak, &cpu);
        if (status != 0) {
            state.SkipWithError(
                ("quorvel-replay ended with status " + std::to_string(status)).c_str());
            break;
        }
    }
    state.counters["days"] = days;
    state.counters["peakMiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["cpuSeconds"] = cpu;
    quorvel::test::removeTree(dir);
}

}  // namespace

// One replay each: a whole replay is long enough to time by itself. The long spans take minutes,
// so they run only when QUORVEL_BENCH_LONG=1 asks for them.
const bool kRegistered = [] {
    auto* bench = benchmark::RegisterBenchmark("replaySpan", replaySpan)->Arg(1);
    const char* longSpans = std::getenv("QUORVEL_BENCH_LONG");
    if (longSpans != nullptr && std::string(longSpans) == "1") {
        bench->Arg(7)->Arg(30);
    }
    bench->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    return true;
}();
