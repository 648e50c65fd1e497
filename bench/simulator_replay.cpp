// Replays each recorded track end to end in virtual time with a small tracking client (regions,
// listeners, significant changes, motion queries, a kill and a relaunch) and reports the wall time
// of one replay and what the device did; the city day also with the device's readiness to hand
// the app a fix watched.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "base/Costants.h"
#include "platform/clock/Clock.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Track.h"
#include "support/SimulatorSupport.h"
#include "support/TestSupport.h"
#include "tracking/RegionsTracker.h"

using namespace quorvel::platform;

static void replayTrack(benchmark::State& state, const char* file, bool watched = false) {
    std::string error;
    auto track = readTrackFile(quorvel::test::trackPath(file), &error);
    if (!track) {
        state.SkipWithError(error.c_str());
        return;
    }
    // As the replay host asks: the framework's first fix, heard by its region tracker's start.
    const DeviceSimulator::FixAsk ask{quorvel::Costants::MAXIMUM_HORIZONTAL_ACCURACY,
                                      quorvel::RegionsTracker::accuracyLocations,
                                      quorvel::Costants::DEFAULT_ACCURACY / 2.0};
    std::size_t logLines = 0;
    for (auto _ : state) {
        std::string log = quorvel::test::replayWithProbe(
            *track, 7, watched ? std::optional<DeviceSimulator::FixAsk>(ask) : std::nullopt);
        benchmark::DoNotOptimize(log.data());
        logLines = DeviceSimulator::shared().eventLog().size();
    }
    const auto& stats = DeviceSimulator::shared().stats();
    auto total = stats.locationTotal();
    state.counters["virtualHours"] =
        std::chrono::duration_cast<Seconds>(track->endTime() - track->startTime()).count() / 3600.0;
    state.counters["logLines"] = static_cast<double>(logLines);
    state.counters["deliveries"] = static_cast<double>(total.deliveries + total.slcDeliveries);
    state.counters["regionEvents"] =
        static_cast<double>(total.regionEnterEvents + total.regionExitEvents);
    state.counters["relaunches"] = static_cast<double>(stats.app.relaunches);
}

BENCHMARK_CAPTURE(replayTrack, alpine_hike_10h, "alpine-hike-10h.gpx")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(replayTrack, hike_mixed_timestamps_4h, "hike-mixed-timestamps-4h.gpx")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(replayTrack, city_phone_fixes_9h, "city-phone-fixes-9h.csv")
    ->Unit(benchmark::kMillisecond);
// The same, the device's readiness to hand the app a fix watched as the replay host watches it
// (the first fix of 68 m or better delivered to updates at 67 m with a 25 m distance filter).
BENCHMARK_CAPTURE(replayTrack, city_phone_fixes_9h_watched, "city-phone-fixes-9h.csv", true)
    ->Unit(benchmark::kMillisecond);
