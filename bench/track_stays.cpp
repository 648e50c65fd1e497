// Where a dense track stays, as the replay looks for it (within 100 m for 10 minutes or more):
// Track::stays() beside the plain search (support/StaysReference.h: from each point, every
// following point up to the first one outside the radius), on a track made here. Three tracks: a
// drive at 14 m/s recorded a thousand times a second; a stroll at 0.25 m/s recorded ten times a
// second, each step of a length drawn between half and one and a half times the mean (seeded);
// and a drive at 14 m/s with a stop of 9:40 in its middle, the stop's points spread evenly over a
// disc of 50 m, recorded a hundred times a second (ten in a brief run, so that the stop fits).
// Each is 1,000,000 points with QUORVEL_BENCH_FULL=1 (the figures in docs/performance.md), 10,000
// in a brief run, as `make bench` and CI run it. The two searches run in interleaved pairs
// (PairedRuns.h; QUORVEL_BENCH_REPEAT=N pairs, 1 by default), the plain one first in every other
// pair: the medians of each and of the pairs' change, printed and as counters. Both must find the
// same stays, or the run reports an error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "PairedRuns.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/Track.h"
#include "support/StaysReference.h"

using namespace quorvel::platform;

namespace {

constexpr double kRadius = 100.0;
constexpr double kMinimumSeconds = 600.0;

bool fullRun() {
    const char* full = std::getenv("QUORVEL_BENCH_FULL");
    return full != nullptr && std::string(full) == "1";
}

struct Shape {
    const char* name;
    double stepSeconds;       // between two points, in a full run
    double briefStepSeconds;  // in a brief run
    double speed;             // m/s, while moving
    double stopSeconds;       // a stop in the middle of the track (0: none)
};
const Shape kShapes[] = {
    {"a drive", 0.001, 0.001, 14.0, 0},
    {"a stroll", 0.1, 0.1, 0.25, 0},
    {"a drive with a stop of 9:40 spread over a disc of 50 m", 0.01, 0.1, 14.0, 580},
};

Track denseTrack(const Shape& shape, std::size_t size, double stepSeconds) {
    constexpr double kStopMetres = 50.0;
    std::vector<TrackPoint> points(size);
    Coordinate2D at{47.3769, 8.5417};
    const TimePoint start = *parseIsoTime("2024-05-01T08:00:00Z");
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> length(0.5, 1.5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto stopPoints =
        std::min(size, static_cast<std::size_t>(shape.stopSeconds / stepSeconds));
    const std::size_t stopBegin = (size - stopPoints) / 2;
    for (std::size_t k = 0; k < size; ++k) {
        points[k].time = start + std::chrono::microseconds(static_cast<std::int64_t>(
                                     static_cast<double>(k) * stepSeconds * 1e6));
        if (k >= stopBegin && k < stopBegin + stopPoints) {
            const double r = kStopMetres * std::sqrt(unit(random));
            const double angle = 2 * std::numbers::pi * unit(random);
            points[k].coordinate = geo::offset(at, r * std::cos(angle), r * std::sin(angle));
            continue;
        }
        points[k].coordinate = at;
        const double step = shape.speed * stepSeconds * length(random);
        at = geo::offset(at, step * 0.8, step * 0.6);
    }
    return *Track::make(std::move(points), shape.name);
}

bool same(const std::vector<TrackStay>& a, const std::vector<TrackStay>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (a[k].from != b[k].from || a[k].to != b[k].to ||
            a[k].center.latitude != b[k].center.latitude ||
            a[k].center.longitude != b[k].center.longitude) {
            return false;
        }
    }
    return true;
}

template <typename Search>
double timed(Search search, std::vector<TrackStay>& found) {
    const auto started = std::chrono::steady_clock::now();
    found = search();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void trackStays(benchmark::State& state) {
    const Shape& shape = kShapes[state.range(0)];
    const std::size_t size = fullRun() ? 1'000'000 : 10'000;
    const double stepSeconds = fullRun() ? shape.stepSeconds : shape.briefStepSeconds;
    const Track track = denseTrack(shape, size, stepSeconds);
    std::vector<double> plainSeconds;
    std::vector<double> searchSeconds;
    int run = 0;
    for (auto _ : state) {
        std::vector<TrackStay> plain;
        std::vector<TrackStay> found;
        auto plainRun = [&] {
            plainSeconds.push_back(timed(
                [&] { return quorvel::test::plainStays(track, kRadius, kMinimumSeconds); }, plain));
        };
        const bool plainFirst = ++run % 2 == 1;
        if (plainFirst) {
            plainRun();
        }
        searchSeconds.push_back(
            timed([&] { return track.stays(kRadius, kMinimumSeconds); }, found));
        if (!plainFirst) {
            plainRun();
        }
        if (!same(plain, found)) {
            state.SkipWithError("the search and the plain search found other stays");
            return;
        }
    }
    const auto pair = quorvel::bench::paired(plainSeconds, searchSeconds);
    std::printf(
        "\n%s, %zu points %g s apart, seconds of the plain search / the search, medians of %zu "
        "interleaved pairs:\n  %s\n",
        shape.name, size, stepSeconds, plainSeconds.size(),
        quorvel::bench::describe(pair, 3).c_str());
    std::fflush(stdout);
    state.counters["points"] = static_cast<double>(size);
    state.counters["seconds"] = pair.after;
    state.counters["plainSeconds"] = pair.before;
    state.counters["changePct"] = pair.change;
}

const bool kRegistered = [] {
    benchmark::RegisterBenchmark("trackStays", trackStays)
        ->Arg(0)
        ->Arg(1)
        ->Arg(2)
        ->Iterations(quorvel::bench::repeatCount())
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    return true;
}();

}  // namespace
