// The cost every tracked position pays for its record: building it from a platform location
// (battery reading and consent snapshot from the store included), writing its storage text and
// reading that text back. Reported as records per second.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/location/Location.h"
#include "platform/runtime/Console.h"
#include "positions/PositionModel.h"
#include "support/TestSupport.h"

namespace {

using quorvel::PositionModel;
using quorvel::platform::Clock;
using quorvel::platform::Location;

/// A platform with virtual time and a Documents folder of its own for the store, set up once for
/// the whole run (the store stays bound to the folder it first opened).
class BenchPlatform {
public:
    BenchPlatform() {
        Clock::useVirtual(quorvel::test::defaultStartTime());
        documents_ = quorvel::test::makeTempDirectory("quorvel-bench");
        quorvel::platform::Files::setDocumentsDirectory(documents_);
        quorvel::platform::Console::setMuted(true);
    }
    ~BenchPlatform() { quorvel::test::removeTree(documents_); }

private:
    std::string documents_;
};

void setUpPlatform() {
    static BenchPlatform platform;
}

Location fix() {
    return Location({45.0703393, 7.6868565}, 243.5, 12.0, 4.0, 87.5, 1.4, Clock::now());
}

void BM_BuildRecord(benchmark::State& state) {
    setUpPlatform();
    const Location location = fix();
    for (auto _ : state) {
        PositionModel record(location, 1.2);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildRecord);

void BM_WriteStorageText(benchmark::State& state) {
    setUpPlatform();
    const PositionModel record(fix(), 1.2);
    for (auto _ : state) {
        auto text = record.serializeJson();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteStorageText);

void BM_ReadStorageText(benchmark::State& state) {
    setUpPlatform();
    const std::string text = *PositionModel(fix(), 1.2).serializeJson();
    for (auto _ : state) {
        PositionModel back = PositionModel::fromJsonString(text);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadStorageText);

void BM_BuildWriteAndReadBack(benchmark::State& state) {
    setUpPlatform();
    const Location location = fix();
    for (auto _ : state) {
        PositionModel record(location, 1.2);
        auto text = record.serializeJson();
        PositionModel back = PositionModel::fromJsonString(*text);
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildWriteAndReadBack);

}  // namespace
