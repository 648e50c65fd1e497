// The visit engine on one hour of fixes every 10 s, driving at 12 m/s and standing still within
// 10 m of noise: positions released per hour, the engine's time per position (items/s) and the
// bytes the process writes per position (the store's SQLite file and journal: /proc/self/io).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/files/Files.h"
#include "platform/runtime/Console.h"
#include "unit/visits/VisitTestSupport.h"

using namespace quorvel;

namespace {

std::size_t released = 0;

class CountingListener : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation&) override { ++released; }
};
QV_REGISTER_CLASS(CountingListener);

void setup() {
    static bool done = [] {
        platform::Clock::useVirtual(test::defaultStartTime());
        platform::Console::setMuted(true);
        static const std::string documents = test::makeTempDirectory("quorvel-bench-visits");
        platform::Files::setDocumentsDirectory(documents);
        std::atexit([] { test::removeTree(documents); });
        LocalForwardManager::shared().registerClass(*platform::classOf<CountingListener>());
        test::seedPushRadius(test::Radius::small);
        return true;
    }();
    (void)done;
}

/// Bytes this process has handed to write() so far; 0 when the kernel does not say.
long long bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

constexpr int kFixes = 360;  // one hour, a fix every 10 s

std::vector<std::shared_ptr<PositionModel>> track(double speed) {
    std::mt19937 rng(7);
    std::normal_distribution<> noise(0.0, 10.0);
    const platform::Coordinate2D origin{45.0, 7.0};
    std::vector<std::shared_ptr<PositionModel>> fixes;
    for (int i = 0; i < kFixes; ++i) {
        auto along = test::destination(origin, 90, speed * 10.0 * i);
        auto where = test::destination(test::destination(along, 0, noise(rng)), 90, noise(rng));
        fixes.push_back(test::positionAt(where, 10.0 * i, speed));
    }
    return fixes;
}

void run(benchmark::State& state, double speed) {
    setup();
    const auto fixes = track(speed);
    released = 0;
    long long bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        NewVisitEngineProbe::reset();
        const long long before = bytesWritten();
        state.ResumeTiming();
        for (const auto& fix : fixes) {
            NewVisitEngine::shared().handlerPositionReception(fix);
        }
        state.PauseTiming();
        bytes += bytesWritten() - before;
        state.ResumeTiming();
    }
    const double runs = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kFixes);
    state.counters["released_per_hour"] = static_cast<double>(released) / runs;
    state.counters["bytes_per_position"] = static_cast<double>(bytes) / (runs * kFixes);
    if (released == 0) {
        state.SkipWithError("the engine released nothing");
    }
}

void BM_VisitEngineMoving(benchmark::State& state) {
    run(state, 12.0);
}
BENCHMARK(BM_VisitEngineMoving)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_VisitEngineStill(benchmark::State& state) {
    run(state, 0.0);
}
BENCHMARK(BM_VisitEngineStill)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
