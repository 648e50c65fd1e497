// The whole pipeline on the three recorded tracks, side by side with a phone tracking all the
// time (standard updates at the best accuracy, every fix kept): the replay host runs each track
// as a user's day (enrolment, tracking, visits, upload, forwarding to the host's endpoint), then
// again under the reliability suite's kind of script (kills at virtual and wall-clock points,
// backend and endpoint faults, a revoked token) for its loss and duplicate counts.
//
// By default each track is cut to its first two hours, so that the run stays short; set
// QUORVEL_BENCH_FULL=1 for the whole tracks (the figures in docs/performance.md). A table is
// printed after each track; the same figures are the benchmark's counters.
//
// The cost per delivered position: the bytes SQLite wrote for the framework's store, and the CPU
// time of the app's processes (the replay's launches: framework, platform and simulated device,
// each process from its start to its end; not the continuous baseline's process), each with the
// framework's development switch off (the replay's default) and on (--debug). Set
// QUORVEL_BENCH_BASELINE_REPLAY to the replay host of another build (an earlier commit) to measure
// it beside this one in the same run, as it runs by default: QUORVEL_BENCH_REPEAT=N runs N pairs of
// the two, interleaved, and gives the medians of each build and of the pairs' change, with the
// pairs' least and most change (PairedRuns.h). Without a baseline, N runs of this build give the
// medians of its wall and CPU times.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "PairedRuns.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const kTracks[] = {"city-phone-fixes-9h.csv", "hike-mixed-timestamps-4h.gpx",
                               "alpine-hike-10h.gpx"};

bool fullTracks() {
    const char* full = std::getenv("QUORVEL_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

json readJson(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
}

/// Runs the replay host quietly; its exit status.
int runReplay(std::vector<std::string> args) {
    args.insert(args.begin(), QUORVEL_REPLAY_EXECUTABLE);
    return quorvel::test::runProgram(args).status;
}

/// One build's replays of a track: the first run's report and store bytes, and each run's CPU time
/// per delivered position and wall time.
struct Cost {
    double storeBytes = -1;
    double delivered = -1;
    json report;
    std::vector<double> cpuMs;
    std::vector<double> wallSeconds;
};

/// One more run of a replay host into `out`. False when the run failed or delivered nothing.
bool measureOnce(Cost& cost, const std::string& executable, std::vector<std::string> args,
                 const std::string& out) {
    args.insert(args.begin(), executable);
    quorvel::test::removeTree(out);
    const auto start = std::chrono::steady_clock::now();
    const auto run = quorvel::test::runProgram(args);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The launches' CPU time as the replay host measured each launch's process; a replay host that
    // does not give it (an earlier build, whose only child processes are its launches) is
    // measured by the CPU time of the processes it waited for.
    const json measures = readJson(fs::path(out) / "measures.json");
    const double cpu = measures.is_object() && measures.contains("launchCpuSeconds")
                           ? measures.value("launchCpuSeconds", -1.0)
                           : run.childrenCpuSeconds;
    json report = readJson(fs::path(out) / "report.json");
    const double delivered = report.is_object() ? report["delivered"].value("total", -1.0) : -1.0;
    if (run.status != 0 || cpu < 0 || delivered <= 0) {
        return false;
    }
    cost.cpuMs.push_back(1000.0 * cpu / delivered);
    cost.wallSeconds.push_back(wall);
    if (cost.report.is_null()) {
        cost.report = std::move(report);
        cost.storeBytes = measures.value("storeBytesWritten", -1.0);
        cost.delivered = delivered;
    }
    return true;
}

double perPosition(double total, double delivered) {
    return total >= 0 && delivered > 0 ? total / delivered : -1;
}

/// The reliability suite's kind of script over `hours` of replay.
json faultScenario(double hours) {
    auto at = [hours](double share) {
        return std::to_string(static_cast<int>(share * hours * 3600));
    };
    return {
        {"events", json::array({{{"at", "0:05:00"}, {"appState", "background"}},
                                {{"at", at(0.35)}, {"kill", true}},
                                {{"at", at(0.7)}, {"kill", true}}})},
        {"hostEndpoint", true},
        {"hardKills", json::array({{{"launch", 2}, {"afterMs", 400}}})},
        {"backend",
         {{"clientTimeout", 1},
          {"events",
           json::array(
               {{{"at", at(0.1)}, {"route", "positions"}, {"fault", "answerLate"}, {"ms", 1300}},
                {{"at", at(0.2)}, {"route", "token"}, {"fault", "noReply"}},
                {{"at", at(0.3)},
                 {"route", "positions"},
                 {"fault", "status"},
                 {"status", 503},
                 {"times", 2}},
                {{"at", at(0.4)}, {"revoke", "tokens"}},
                {{"at", at(0.5)}, {"route", "confirmations"}, {"fault", "delay"}, {"ms", 1300}},
                {{"at", at(0.6)},
                 {"until", at(0.8)},
                 {"route", "hostEndpoint"},
                 {"fault", "status"},
                 {"status", 503}}})}}}};
}

double number(const json& v) {
    return v.is_number() ? v.get<double>() : -1.0;
}

std::string cell(double v, int digits = 1) {
    if (v < 0) {
        return "-";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, v);
    return text;
}

void pipelineTrack(benchmark::State& state) {
    const std::string name = kTracks[state.range(0)];
    const std::string dir = quorvel::test::makeTempDirectory("quorvel-bench-pipeline");
    std::vector<std::string> slice;
    if (!fullTracks()) {
        slice = {"--to", "2:00:00"};
    }
    const std::string track = quorvel::test::trackPath(name);
    json report;
    Cost off;
    Cost on;
    Cost earlier;
    const char* baseline = std::getenv("QUORVEL_BENCH_BASELINE_REPLAY");
    const bool compare = baseline != nullptr && *baseline != '\0';
    for (auto _ : state) {
        std::vector<std::string> args = {track, "--out", dir + "/day"};
        args.insert(args.end(), slice.begin(), slice.end());
        std::vector<std::string> debugArgs = {track, "--debug", "--out", dir + "/debug"};
        debugArgs.insert(debugArgs.end(), slice.begin(), slice.end());
        std::vector<std::string> earlierArgs = {track, "--out", dir + "/earlier"};
        earlierArgs.insert(earlierArgs.end(), slice.begin(), slice.end());
        // Beside a baseline, its runs and this build's interleave in pairs (PairedRuns.h).
        bool ok = true;
        for (int i = 0; ok && i < quorvel::bench::repeatCount(); ++i) {
            const bool earlierFirst = compare && i % 2 == 0;
            ok = !earlierFirst || measureOnce(earlier, baseline, earlierArgs, dir + "/earlier");
            ok = ok && measureOnce(off, QUORVEL_REPLAY_EXECUTABLE, args, dir + "/day");
            ok = ok && (!compare || earlierFirst ||
                        measureOnce(earlier, baseline, earlierArgs, dir + "/earlier"));
            ok = ok && measureOnce(on, QUORVEL_REPLAY_EXECUTABLE, debugArgs, dir + "/debug");
        }
        if (!ok) {
            state.SkipWithError("a replay failed or delivered nothing");
            quorvel::test::removeTree(dir);
            return;
        }
        report = off.report;
    }
    const double wall = quorvel::bench::median(off.wallSeconds);
    const double hours = number(report["track"]["hours"]);
    // The suite's kind of run, for its counts.
    const std::string scenario = dir + "/faults.json";
    std::ofstream(scenario) << faultScenario(hours).dump();
    std::vector<std::string> args = {track, "--scenario", scenario, "--out", dir + "/faults"};
    args.insert(args.end(), slice.begin(), slice.end());
    const int faultStatus = runReplay(args);
    json audit = readJson(fs::path(dir) / "faults" / "report.json").value("audit", json());
    quorvel::test::removeTree(dir);
    if (!audit.is_object()) {
        state.SkipWithError("the run under faults left no audit");
        return;
    }

    const json& energy = report["energy"];
    const json& backend = report["backendReceived"];
    const json& requests = backend["requests"];
    double sent = 0;
    for (const auto& [kind, n] : requests.items()) {
        if (kind != "hostEndpointPosts") {
            sent += n.get<double>();
        }
    }
    const double uploaded = number(backend["positions"]);
    const double delivered = number(report["delivered"]["total"]);
    struct Row {
        const char* what;
        double framework;
        double continuous;
        int digits;
    };
    const std::vector<Row> rows = {
        {"wall seconds per replayed hour", wall / hours, -1, 2},
        {"positions delivered (continuous: fixes)", delivered,
         number(report["continuousBaseline"]["fixes"]), 0},
        {"stays of the track (10 min or more)",
         static_cast<double>(report["stays"]["ofTrack"].size()), -1, 0},
        {"of them found by a released stay", number(report["stays"]["found"]), -1, 0},
        {"recall, %", 100.0 * number(report["stays"]["recall"]), -1, 0},
        {"released stays of 10 min or more", number(report["stays"]["releasedOfMinimum"]), -1, 0},
        {"of them on a stay of the track", number(report["stays"]["releasedMatching"]), -1, 0},
        {"of them at a rest in a track gap (not scored)",
         number(report["stays"]["releasedAtRestInGap"]), -1, 0},
        {"precision, %", 100.0 * number(report["stays"]["precision"]), -1, 0},
        {"median error vs true track, m", number(report["trackError"]["medianMetres"]),
         number(report["continuousBaseline"]["trackError"]["medianMetres"]), 1},
        {"p95 error vs true track, m", number(report["trackError"]["p95Metres"]),
         number(report["continuousBaseline"]["trackError"]["p95Metres"]), 1},
        {"standard-update seconds", number(energy["framework"]["standardSeconds"]),
         number(energy["continuousBaseline"]["standardSeconds"]), 0},
        {"GPS seconds", number(energy["framework"]["gpsSeconds"]),
         number(energy["continuousBaseline"]["gpsSeconds"]), 0},
        {"requests per 100 uploaded positions", uploaded > 0 ? 100.0 * sent / uploaded : -1, -1, 1},
        {"request bytes per 100 uploaded positions",
         uploaded > 0 ? 100.0 * number(backend["bytes"]) / uploaded : -1, -1, 0},
        {"store bytes per delivered position, switch off", perPosition(off.storeBytes, delivered),
         -1, 0},
        {"store bytes per delivered position, switch on (--debug)",
         perPosition(on.storeBytes, on.delivered), -1, 0},
        {"framework CPU ms per delivered position, switch off", quorvel::bench::median(off.cpuMs),
         -1, 2},
        {"framework CPU ms per delivered position, switch on", quorvel::bench::median(on.cpuMs), -1,
         2},
        {"under faults: positions heard", number(audit["heard"]), -1, 0},
        {"under faults: lost", number(audit["lost"]), -1, 0},
        {"under faults: duplicates (after a lost answer)", number(audit["duplicates"]), -1, 0},
    };
    std::printf("\n%s (%.1f h%s), framework | continuous tracking\n", name.c_str(), hours,
                fullTracks() ? "" : ", first part");
    for (const auto& row : rows) {
        std::printf("  %-56s %12s | %s\n", row.what, cell(row.framework, row.digits).c_str(),
                    cell(row.continuous, row.digits).c_str());
    }
    if (compare) {
        const auto cpu = quorvel::bench::paired(earlier.cpuMs, off.cpuMs);
        std::printf("  beside %s (as it runs by default), medians of %zu interleaved pairs:\n",
                    baseline, earlier.cpuMs.size());
        std::printf("  %-56s %12s | now %s\n", "store bytes per delivered position",
                    cell(perPosition(earlier.storeBytes, earlier.delivered), 0).c_str(),
                    cell(perPosition(off.storeBytes, delivered), 0).c_str());
        std::printf("  %-56s %s\n", "framework CPU ms per delivered position, before / now",
                    quorvel::bench::describe(cpu, 2).c_str());
        state.counters["earlierCpuMsPerPosition"] = cpu.before;
        state.counters["cpuChangePct"] = cpu.change;
        state.counters["cpuChangeLeastPct"] = cpu.least;
        state.counters["cpuChangeMostPct"] = cpu.most;
        state.counters["earlierStoreBytesPerPosition"] =
            perPosition(earlier.storeBytes, earlier.delivered);
    }
    std::fflush(stdout);
    state.counters["hours"] = hours;
    state.counters["wallSecPerHour"] = wall / hours;
    state.counters["delivered"] = delivered;
    state.counters["staysFound"] = number(report["stays"]["found"]);
    state.counters["staysPresent"] = static_cast<double>(report["stays"]["ofTrack"].size());
    state.counters["recall"] = number(report["stays"]["recall"]);
    state.counters["precision"] = number(report["stays"]["precision"]);
    state.counters["medianErrM"] = number(report["trackError"]["medianMetres"]);
    state.counters["p95ErrM"] = number(report["trackError"]["p95Metres"]);
    state.counters["stdSec"] = number(energy["framework"]["standardSeconds"]);
    state.counters["gpsSec"] = number(energy["framework"]["gpsSeconds"]);
    state.counters["baseStdSec"] = number(energy["continuousBaseline"]["standardSeconds"]);
    state.counters["baseGpsSec"] = number(energy["continuousBaseline"]["gpsSeconds"]);
    state.counters["storeBytesPerPosition"] = perPosition(off.storeBytes, delivered);
    state.counters["storeBytesPerPositionDebug"] = perPosition(on.storeBytes, on.delivered);
    state.counters["cpuMsPerPosition"] = quorvel::bench::median(off.cpuMs);
    state.counters["cpuMsPerPositionDebug"] = quorvel::bench::median(on.cpuMs);
    state.counters["faultsLost"] = number(audit["lost"]);
    state.counters["faultsDuplicates"] = number(audit["duplicates"]);
    if (faultStatus != 0 || number(audit["lost"]) != 0) {
        state.SkipWithError("the run under faults lost positions or failed");
    } else if (number(audit["duplicates"]) != number(audit["duplicatesAfterLostAnswer"]) +
                                                  number(audit["duplicatesOnNewDevice"])) {
        // The summary counts every duplicate as one whose answer was lost.
        state.SkipWithError("the run under faults stored a duplicate no lost answer explains");
    }
}

}  // namespace

// One replay per track: a whole replay is long enough to time by itself.
BENCHMARK(pipelineTrack)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
