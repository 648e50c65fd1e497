// What the motion stage costs per position, at the steady state of a moving device (a position
// every 10 s, so the speed engine's stored queue holds its full 2400 s of detections): the whole
// stage with the motion sensors unavailable (the answer comes inside the call, so each iteration
// is one complete position: speed, speed engine with its stored queue, fusion, change handling,
// hand-off to the visit engine), and the speed engine's detection alone. Counters: bytes the
// process writes per position (write calls, from /proc/self/io), records in the speed queue.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "base/LocationDescription.h"
#include "diagnostics/QVDateFormatter.h"
#include "motion/MotionActivityManager.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/runtime/Console.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Geo.h"
#include "positions/PositionModel.h"
#include "support/TestSupport.h"

using namespace quorvel;

namespace {

constexpr double kInterval = 10.0;  // seconds between positions
constexpr double kSpeed = 1.5;      // m/s

void setUp() {
    static bool done = [] {
        platform::Console::setMuted(true);
        static const std::string documents = test::makeTempDirectory("quorvel-bench-motion");
        platform::Files::setDocumentsDirectory(documents);
        std::atexit([] { test::removeTree(documents); });
        platform::Clock::useVirtual(test::defaultStartTime());
        platform::DeviceSimulator::shared().settings().motionAvailable = false;
        return true;
    }();
    (void)done;
}

/// Bytes written by the process so far (write system calls).
std::uint64_t bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") {
            return value;
        }
    }
    return 0;
}

/// The next position of a device walking east, 10 s after the previous one.
std::shared_ptr<PositionModel> nextPosition() {
    static double metres = 0;
    platform::Clock::advanceBy(platform::seconds(kInterval));
    metres += kSpeed * kInterval;
    const auto where = platform::geo::offset({45.0, 7.0}, metres, 0);
    return std::make_shared<PositionModel>(PositionModel::fromJson(
        {{"lat", where.latitude},
         {"lng", where.longitude},
         {"accuracy", 10.0},
         {"timestamp", QVDateFormatter::stringFromDate(platform::Clock::now())},
         {"motionActivity", "unknown"}}));
}

/// Fills the speed queue to its steady size.
void warmUp() {
    static bool done = [] {
        for (int i = 0; i < 2400 / static_cast<int>(kInterval) + 5; ++i) {
            MotionActivityManager::shared().assignMotionActivityTo(nextPosition(),
                                                                   LocationDescription::LISTENER);
        }
        return true;
    }();
    (void)done;
}

std::size_t queuedRecords() {
    std::size_t records = 0;
    for (const auto& [time, detection] : MotionActivityManager::shared().speed.queue()) {
        records += detection.size();
    }
    return records;
}

void BM_MotionStagePerPosition(benchmark::State& state) {
    setUp();
    warmUp();
    auto& manager = MotionActivityManager::shared();
    const std::uint64_t before = bytesWritten();
    for (auto _ : state) {
        state.PauseTiming();
        auto position = nextPosition();
        state.ResumeTiming();
        manager.assignMotionActivityTo(position, LocationDescription::LISTENER);
    }
    state.counters["bytesWrittenPerPosition"] =
        static_cast<double>(bytesWritten() - before) / static_cast<double>(state.iterations());
    state.counters["speedQueueRecords"] = static_cast<double>(queuedRecords());
}
BENCHMARK(BM_MotionStagePerPosition)->Unit(benchmark::kMicrosecond);

void BM_SpeedEngineDetection(benchmark::State& state) {
    setUp();
    warmUp();
    auto& speed = MotionActivityManager::shared().speed;
    const std::uint64_t before = bytesWritten();
    for (auto _ : state) {
        state.PauseTiming();
        platform::Clock::advanceBy(platform::seconds(kInterval));
        state.ResumeTiming();
        speed.newDetection(kSpeed, platform::Clock::now());
    }
    state.counters["bytesWrittenPerDetection"] =
        static_cast<double>(bytesWritten() - before) / static_cast<double>(state.iterations());
    state.counters["speedQueueRecords"] = static_cast<double>(queuedRecords());
}
BENCHMARK(BM_SpeedEngineDetection)->Unit(benchmark::kMicrosecond);

void BM_SpeedEnginePrediction(benchmark::State& state) {
    setUp();
    warmUp();
    auto& speed = MotionActivityManager::shared().speed;
    for (auto _ : state) {
        benchmark::DoNotOptimize(speed.prediction(platform::Clock::now()));
    }
}
BENCHMARK(BM_SpeedEnginePrediction)->Unit(benchmark::kMicrosecond);

}  // namespace
