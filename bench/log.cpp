// What logging costs: lines per second of a file channel with the development switch on (console
// muted; each line is opened, appended and closed), and the cost of a disabled channel, which
// should be one flag test.
//
// The development switch is fixed for the life of a process: run as is for the file channel with
// the switch on, and with QUORVEL_BENCH_LOG_SWITCH=off for the disabled file channel (each run
// registers only the benchmark its switch can measure).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "diagnostics/Log.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "platform/runtime/Console.h"
#include "support/TestSupport.h"

using namespace quorvel;

namespace {

bool switchWanted() {
    const char* mode = std::getenv("QUORVEL_BENCH_LOG_SWITCH");
    return mode == nullptr || std::string(mode) != "off";
}

void setUp() {
    static const bool done = [] {
        platform::Console::setMuted(true);
        static const std::string documents = test::makeTempDirectory("quorvel-bench-log");
        static const std::string host = test::makeTempDirectory("quorvel-bench-host");
        std::atexit([] {
            test::removeTree(documents);
            test::removeTree(host);
        });
        platform::Files::setDocumentsDirectory(documents);
        platform::Files::writeWhole(
            host + "/Info.plist",
            platform::writePropertyListXml(platform::PlistValue(
                platform::PlistValue::Dictionary{{"QVDebugLogDevelopment", switchWanted()}})));
        platform::Bundle::main().setPath(host);
        return Log::testing();
    }();
    (void)done;
}

const std::string kMessage =
    "LocationUploaderEngine - pushPosition - items: 25, urgent: false, queue: 3";

void BM_FileChannelLine(benchmark::State& state) {
    setUp();
    if (!Log::testing()) {
        state.SkipWithError("the development switch is off (QUORVEL_BENCH_LOG_SWITCH=off)");
        return;
    }
    for (auto _ : state) {
        Log::logErrors(kMessage);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DisabledFileChannel(benchmark::State& state) {
    setUp();
    if (Log::testing()) {
        state.SkipWithError(
            "run with QUORVEL_BENCH_LOG_SWITCH=off to measure a disabled file channel");
        return;
    }
    for (auto _ : state) {
        Log::logErrors(kMessage);
    }
    state.SetItemsProcessed(state.iterations());
}

const bool kRegistered = [] {
    if (switchWanted()) {
        benchmark::RegisterBenchmark("BM_FileChannelLine", BM_FileChannelLine);
    } else {
        benchmark::RegisterBenchmark("BM_DisabledFileChannel", BM_DisabledFileChannel);
    }
    return true;
}();

void BM_DisabledDebugChannel(benchmark::State& state) {
    setUp();
    Log::setDebug(false);
    for (auto _ : state) {
        Log::logDebugMode(kMessage);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledDebugChannel);

}  // namespace
