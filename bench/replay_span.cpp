// The replay host on 1, 7 and, with QUORVEL_BENCH_FULL=1, 28 days (the recorded city day repeated,
// a day apart): the wall time of one whole replay (every launch, the continuous baseline, the
// report and the pictures), the processor time and the peak memory of its processes, each also
// against the 1-day span's, and the processor time of the replay host's own process (the
// supervisor, with the backend emulator in it) apart from its launches'. Memory must stay flat as
// the span grows: a span whose peak exceeds the 1-day span's by more than a quarter is reported as
// an error. QUORVEL_REPLAY_BEFORE=PROGRAM also runs another build of the replay host (an earlier
// one) over each span, its runs and this build's interleaved in pairs (PairedRuns.h;
// QUORVEL_BENCH_REPEAT=N pairs, 1 by default): the medians of each build and of the pairs' change,
// printed and as counters; the earlier build is measured, never judged.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PairedRuns.h"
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

/// One build's runs of a span: the wall and processor seconds of each run, the processor seconds
/// of the replay host's own process, and the most peak resident memory of any (KiB; the largest
/// of the replay host and the launches it waited for).
struct SpanRuns {
    std::vector<double> wall;
    std::vector<double> cpu;
    std::vector<double> hostCpu;
    long peakKiB = 0;
};

/// One more run of the replay host `program` over `track`; "" or what went wrong.
std::string runSpan(const std::string& program, const std::string& track, const std::string& out,
                    SpanRuns& runs) {
    const auto started = std::chrono::steady_clock::now();
    auto run = quorvel::test::runProgram({program, track, "--max-span", "31", "--out", out});
    runs.wall.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    const rusage& usage = run.usage;
    runs.cpu.push_back(static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    if (run.childrenCpuSeconds >= 0) {
        runs.hostCpu.push_back(std::max(0.0, runs.cpu.back() - run.childrenCpuSeconds));
    }
    runs.peakKiB = std::max(runs.peakKiB, usage.ru_maxrss);
    quorvel::test::removeTree(out);
    return run.status == 0 ? "" : program + " ended with status " + std::to_string(run.status);
}

/// The 1-day span's figures, for the longer spans to be set against (0 until it ran).
struct OneDay {
    double peakMiB = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double hostCpuSeconds = 0;
};
OneDay& oneDay() {
    static OneDay figures;
    return figures;
}

const char* beforeProgram() {
    const char* before = std::getenv("QUORVEL_REPLAY_BEFORE");
    return before != nullptr && *before != '\0' ? before : nullptr;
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
    const char* before = beforeProgram();
    SpanRuns now;
    SpanRuns earlier;
    int run = 0;
    for (auto _ : state) {
        const std::string out = dir + "/out-" + std::to_string(++run);
        const bool earlierFirst = before != nullptr && run % 2 == 1;
        error = earlierFirst ? runSpan(before, track, out, earlier) : "";
        if (error.empty()) {
            error = runSpan(QUORVEL_REPLAY_EXECUTABLE, track, out, now);
        }
        if (error.empty() && before != nullptr && !earlierFirst) {
            error = runSpan(before, track, out, earlier);
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    quorvel::test::removeTree(dir);
    if (!error.empty()) {
        return;
    }
    // Times are the medians of the runs; the peak is the most any run reached.
    const double peakMiB = static_cast<double>(now.peakKiB) / 1024.0;
    const double cpu = quorvel::bench::median(now.cpu);
    const double wall = quorvel::bench::median(now.wall);
    const double hostCpu = quorvel::bench::median(now.hostCpu);
    state.counters["days"] = days;
    state.counters["wallSeconds"] = wall;
    state.counters["cpuSeconds"] = cpu;
    state.counters["hostCpuSeconds"] = hostCpu;
    state.counters["peakMiB"] = peakMiB;
    if (before != nullptr) {
        const auto pairedWall = quorvel::bench::paired(earlier.wall, now.wall);
        const auto pairedCpu = quorvel::bench::paired(earlier.cpu, now.cpu);
        const auto pairedHostCpu = quorvel::bench::paired(earlier.hostCpu, now.hostCpu);
        const double earlierPeakMiB = static_cast<double>(earlier.peakKiB) / 1024.0;
        std::printf(
            "\n%d days beside %s, medians of %zu interleaved pairs, before / now:\n"
            "  wall seconds       %s\n  processor seconds  %s\n"
            "  of which the host  %s\n"
            "  peak memory, MiB   %.1f / %.1f (the most of any run)\n",
            days, before, earlier.wall.size(), quorvel::bench::describe(pairedWall, 2).c_str(),
            quorvel::bench::describe(pairedCpu, 2).c_str(),
            quorvel::bench::describe(pairedHostCpu, 2).c_str(), earlierPeakMiB, peakMiB);
        std::fflush(stdout);
        state.counters["beforeWallSeconds"] = pairedWall.before;
        state.counters["wallChangePct"] = pairedWall.change;
        state.counters["beforeCpuSeconds"] = pairedCpu.before;
        state.counters["cpuChangePct"] = pairedCpu.change;
        state.counters["beforeHostCpuSeconds"] = pairedHostCpu.before;
        state.counters["hostCpuChangePct"] = pairedHostCpu.change;
        state.counters["beforePeakMiB"] = earlierPeakMiB;
    }
    if (days == 1) {
        oneDay() = {peakMiB, cpu, wall, hostCpu};
    } else if (oneDay().peakMiB > 0) {
        // Against the 1-day span: memory flat, time at most in proportion to the days.
        state.counters["peakVs1Day"] = peakMiB / oneDay().peakMiB;
        state.counters["cpuPerDayVs1Day"] = cpu / days / oneDay().cpuSeconds;
        state.counters["wallPerDayVs1Day"] = wall / days / oneDay().wallSeconds;
        state.counters["hostCpuPerDayVs1Day"] = hostCpu / days / oneDay().hostCpuSeconds;
        if (peakMiB > 1.25 * oneDay().peakMiB) {
            state.SkipWithError(("peak memory of " + std::to_string(days) + " days is more than " +
                                 "a quarter above the 1-day span's")
                                    .c_str());
        }
    }
}

}  // namespace

/// QUORVEL_BENCH_FULL=1 adds the 28-day span (the figures in docs/performance.md); a brief run,
/// as `make bench` and CI run it, replays 1 and 7 days.
bool fullRun() {
    const char* full = std::getenv("QUORVEL_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

// In order of the span (the longer ones are set against the 1-day one). A whole replay is long
// enough to time by itself; the 1-day span runs at least three times, since its peak memory varies
// by a few percent from run to run and every longer span is judged against it.
const bool kSpansRegistered = [] {
    const int runs = quorvel::bench::repeatCount();
    benchmark::RegisterBenchmark("replaySpan", replaySpan)
        ->Arg(1)
        ->Iterations(std::max(3, runs))
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    auto* longer = benchmark::RegisterBenchmark("replaySpan", replaySpan)->Arg(7);
    if (fullRun()) {
        longer->Arg(28);
    }
    longer->Iterations(runs)->Unit(benchmark::kSecond)->UseRealTime();
    return true;
}();
