// The replay host on 1, 7 and, with QUORVEL_BENCH_FULL=1, 30 days (the recorded city day repeated,
// a day apart): the wall time of one whole replay (every launch, the continuous baseline, the
// report and the pictures), the processor time and the peak memory of its processes, each also
// against the 1-day span's. Memory must stay flat as the span grows: a span whose peak exceeds the
// 1-day span's by more than a quarter is reported as an error. QUORVEL_REPLAY_BEFORE=PROGRAM also
// runs another build of the replay host (an earlier one) over the same spans, side by side
// ("replaySpanBefore"; it is measured, never judged).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/location/Location.h"
#include "platform/simulator/Track.h"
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

/// Runs the replay host `program`; its exit status, the peak resident memory of its processes
/// (KiB) and the processor time they took (s).
int runReplay(const std::string& program, const std::vector<std::string>& args, long* peakKiB,
              double* cpuSeconds) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    auto run = quorvel::test::runProgram(all);
    const rusage& usage = run.usage;
    *peakKiB = usage.ru_maxrss;  // the largest of the process and the launches it waited for
    *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return run.status;
}

/// The 1-day span's figures, for the longer spans to be set against (0 until it ran).
struct OneDay {
    double peakMiB = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
};
OneDay& oneDay() {
    static OneDay figures;
    return figures;
}

void replaySpanOf(benchmark::State& state, const std::string& program, bool judged) {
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
    double wall = 0;
    int run = 0;
    for (auto _ : state) {
        const std::string out = dir + "/out-" + std::to_string(++run);
        const auto started = std::chrono::steady_clock::now();
        long runPeak = 0;
        double runCpu = 0;
        int status =
            runReplay(program, {track, "--max-span", "31", "--out", out}, &runPeak, &runCpu);
        const double runWall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The peak is the most any run reached; time is the least a run took.
        peak = std::max(peak, runPeak);
        cpu = run == 1 ? runCpu : std::min(cpu, runCpu);
        wall = run == 1 ? runWall : std::min(wall, runWall);
        if (status != 0) {
            state.SkipWithError(
                ("quorvel-replay ended with status " + std::to_string(status)).c_str());
            break;
        }
    }
    const double peakMiB = static_cast<double>(peak) / 1024.0;
    state.counters["days"] = days;
    state.counters["wallSeconds"] = wall;
    state.counters["cpuSeconds"] = cpu;
    state.counters["peakMiB"] = peakMiB;
    if (!judged) {
        quorvel::test::removeTree(dir);
        return;
    }
    if (days == 1) {
        oneDay() = {peakMiB, cpu, wall};
    } else if (oneDay().peakMiB > 0) {
        // Against the 1-day span: memory flat, time at most in proportion to the days.
        state.counters["peakVs1Day"] = peakMiB / oneDay().peakMiB;
        state.counters["cpuPerDayVs1Day"] = cpu / days / oneDay().cpuSeconds;
        state.counters["wallPerDayVs1Day"] = wall / days / oneDay().wallSeconds;
        if (peakMiB > 1.25 * oneDay().peakMiB) {
            state.SkipWithError(("peak memory of " + std::to_string(days) + " days is more than " +
                                 "a quarter above the 1-day span's")
                                    .c_str());
        }
    }
    quorvel::test::removeTree(dir);
}

void replaySpan(benchmark::State& state) {
    replaySpanOf(state, QUORVEL_REPLAY_EXECUTABLE, true);
}

}  // namespace

/// QUORVEL_BENCH_FULL=1 adds the 30-day span (the figures in docs/performance.md); a brief run,
/// as `make bench` and CI run it, replays 1 and 7 days.
bool fullRun() {
    const char* full = std::getenv("QUORVEL_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

// In order of the span (the longer ones are set against the 1-day one). A whole replay is long
// enough to time by itself; the 1-day span runs three times, since its peak memory varies by a few
// percent from run to run and every longer span is judged against it.
const bool kSpansRegistered = [] {
    benchmark::RegisterBenchmark("replaySpan", replaySpan)
        ->Arg(1)
        ->Iterations(3)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    auto* longer = benchmark::RegisterBenchmark("replaySpan", replaySpan)->Arg(7);
    if (fullRun()) {
        longer->Arg(30);
    }
    longer->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    return true;
}();

const bool kBeforeRegistered = [] {
    const char* before = std::getenv("QUORVEL_REPLAY_BEFORE");
    if (before != nullptr && *before != '\0') {
        const std::string program = before;
        auto* spans = benchmark::RegisterBenchmark("replaySpanBefore",
                                                   [program](benchmark::State& state) {
                                                       replaySpanOf(state, program, false);
                                                   })
                          ->Arg(1)
                          ->Arg(7);
        if (fullRun()) {
            spans->Arg(30);
        }
        spans->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
    }
    return true;
}();
