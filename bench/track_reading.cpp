// Reading a track from its text, as the replay reads the file it is given (with a stop to ask,
// never answering yes): a GPX of a recorder (place, elevation, time), the same with extensions (a
// heart rate, a cadence and a temperature of the recorder, the mode and environment labels), and a
// CSV of 40 columns of which the track reads 7. Each track is made here, 20,000 points, and read
// whole each iteration; the counter "points" is per second.
//
// The processor's instructions per point, which repeat from run to run, are what
// docs/performance.md compares between builds: each benchmark run once under callgrind, counting
// the reader only, e.g.
//
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no
//     '--toggle-collect=*parseGpx*' build/bench/bench_track_reading
//     --benchmark_filter='readGpx$' --benchmark_min_time=0
//
// (on one line; the instructions callgrind counted divided by 20,000).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "platform/simulator/Track.h"

using namespace quorvel::platform;

namespace {

constexpr int kPoints = 20000;

/// "2024-05-01T08:00:00Z" and the seconds after it, for point `i`.
std::string timeOf(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "2024-05-01T%02d:%02d:%02dZ", 8 + i / 3600, i / 60 % 60,
                  i % 60);
    return text;
}

std::string number(double v, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string gpxTrack(bool extensions) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"bench\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
        "xmlns:q=\"urn:bench:ext\">\n<trk><name>Walk</name><trkseg>\n";
    for (int i = 0; i < kPoints; ++i) {
        text += "<trkpt lat=\"" + number(47.3769 + i * 1e-5, 7) + "\" lon=\"" +
                number(8.5417 + i * 1e-5, 7) + "\"><ele>" + number(410.0 + (i % 50) * 0.1, 1) +
                "</ele><time>" + timeOf(i) + "</time>";
        if (extensions) {
            text += "<extensions><q:hr>" + std::to_string(90 + i % 40) + "</q:hr><q:cad>" +
                    std::to_string(80 + i % 10) + "</q:cad><q:atemp>" +
                    number(12.0 + (i % 30) * 0.1, 1) +
                    "</q:atemp><q:mode>walking</q:mode><q:environment>outdoor</q:environment>"
                    "</extensions>";
        }
        text += "</trkpt>\n";
    }
    text += "</trkseg></trk></gpx>\n";
    return text;
}

std::string csvTrack() {
    std::string text = "time,lat,lon,elevation,accuracy,speed,course";
    for (int c = 7; c < 40; ++c) {
        text += ",extra" + std::to_string(c);
    }
    text += "\n";
    for (int i = 0; i < kPoints; ++i) {
        text += timeOf(i) + "," + number(47.3769 + i * 1e-5, 7) + "," +
                number(8.5417 + i * 1e-5, 7) + "," + number(410.0 + (i % 50) * 0.1, 1) + ",5.0," +
                number(1.2 + (i % 7) * 0.1, 1) + "," + std::to_string(i % 360);
        for (int c = 7; c < 40; ++c) {
            text += "," + std::to_string((i + c) % 1000);
        }
        text += "\n";
    }
    return text;
}

template <typename Read>
void readTrack(benchmark::State& state, const std::string& text, Read read) {
    const std::function<bool()> stop = [] { return false; };
    std::size_t points = 0;
    for (auto _ : state) {
        std::string error;
        const std::optional<Track> track = read(text, &error, stop);
        if (!track) {
            state.SkipWithError(error.c_str());
            return;
        }
        points = track->points().size();
        benchmark::DoNotOptimize(track->points().data());
    }
    if (points != static_cast<std::size_t>(kPoints)) {
        state.SkipWithError("the track lost points");
        return;
    }
    state.counters["points"] = benchmark::Counter(static_cast<double>(points) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
    state.counters["bytesPerPoint"] = static_cast<double>(text.size()) / kPoints;
}

void readGpx(benchmark::State& state) {
    const std::string text = gpxTrack(false);
    readTrack(state, text, [](const std::string& t, std::string* e, const auto& stop) {
        return parseGpx(t, e, "bench.gpx", stop);
    });
}

void readGpxWithExtensions(benchmark::State& state) {
    const std::string text = gpxTrack(true);
    readTrack(state, text, [](const std::string& t, std::string* e, const auto& stop) {
        return parseGpx(t, e, "bench.gpx", stop);
    });
}

void readCsvOf40Columns(benchmark::State& state) {
    const std::string text = csvTrack();
    readTrack(state, text, [](const std::string& t, std::string* e, const auto& stop) {
        return parseTrackCsv(t, e, "bench.csv", stop);
    });
}

}  // namespace

BENCHMARK(readGpx)->Unit(benchmark::kMillisecond);
BENCHMARK(readGpxWithExtensions)->Unit(benchmark::kMillisecond);
BENCHMARK(readCsvOf40Columns)->Unit(benchmark::kMillisecond);
