// What store work costs: store, read, presence test and remove for each value family of the
// key-value store, and the end of a main-loop task that stored nothing, on a real SQLite file in
// a temporary Documents folder (ops/s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "platform/files/Files.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Console.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"

using namespace quorvel;

namespace {

// Builds the store once, on the first call from any benchmark: mutes the console, makes a
// temporary folder, and sets it as the Documents folder before `PersistentManager::shared()` is
// first reached through this function. It also registers the folder's removal at exit. Later calls
// return the same instance.
PersistentManager& store() {
    static PersistentManager* instance = [] {
        platform::Console::setMuted(true);
        // Static, so the captureless exit lambda can name it; `std::atexit` takes a plain function
        // pointer, so the lambda cannot capture a local.
        static const std::string documents = test::makeTempDirectory("quorvel-bench-store");
        platform::Files::setDocumentsDirectory(documents);
        std::atexit([] { test::removeTree(documents); });
        return &PersistentManager::shared();
    }();
    return *instance;
}

// A position record as the tracking road stores it (about 500 bytes of JSON).
const std::string kPosition =
    R"({"id":"0F8C2A7E-3B1D-4E5F-9A6B-7C8D9E0F1A2B","timestamp":"2026-03-02T09:00:00Z","confirmedAt":)"
    R"("2026-03-02T09:05:00Z","lat":45.4642035,"lng":9.189982,"accuracy":12.5,"isLast":false,)"
    R"("isPassive":false,"provider":"gps","speed":{"current":1.2,"average":1.1,"future":0.0},)"
    R"("motionActivity":"walking","battery":{"level":0.8,"charging":false},"bearing":90.0,)"
    R"("verticalAccuracy":4.0,"altitude":120.0,"consentsMap":{"customization":true,"analysis":true}})";

// One value family's operations. Each takes the key, so the four benchmarks can drive any family
// through the same calls.
struct Family {
    std::function<void(const std::string&)> store;
    std::function<void(const std::string&)> read;
    std::function<bool(const std::string&)> contains;  // empty: the family has no presence test
    std::function<void(const std::string&)> remove;
};

// Picks the family's lambdas by name; the lambdas use the shared store `s`. Any name not matched
// below, "RegisteredActivity" among them, gets the registered-activity record.
Family family(const std::string& name) {
    auto& s = store();
    if (name == "String") {
        return {[&](auto& k) { s.storeString(k, kPosition); },
                [&](auto& k) { benchmark::DoNotOptimize(s.readString(k)); },
                [&](auto& k) { return s.containsStringKey(k); },
                [&](auto& k) { s.removeString(k); }};
    }
    if (name == "Double") {
        return {[&](auto& k) { s.storeDouble(k, 12.5); },
                [&](auto& k) { benchmark::DoNotOptimize(s.readDouble(k)); },
                [&](auto& k) { return s.containsDoubleKey(k); },
                [&](auto& k) { s.removeDouble(k); }};
    }
    // Int, Date, Dictionary and ListString leave `contains` null. `BM_Contains` is registered only
    // for String, Double, Bool and Data, so a null `contains` is never called.
    if (name == "Int") {
        return {[&](auto& k) { s.storeInt(k, 1772442000); },
                [&](auto& k) { benchmark::DoNotOptimize(s.readInt(k)); }, nullptr,
                [&](auto& k) { s.removeInt(k); }};
    }
    if (name == "Bool") {
        return {[&](auto& k) { s.storeBool(k, true); },
                [&](auto& k) { benchmark::DoNotOptimize(s.readBool(k)); },
                [&](auto& k) { return s.containsBooleanKey(k); },
                [&](auto& k) { s.removeBoolean(k); }};
    }
    if (name == "Date") {
        return {[&](auto& k) { s.storeDate(k, platform::Clock::now()); },
                [&](auto& k) { benchmark::DoNotOptimize(s.readDate(k)); }, nullptr,
                [&](auto& k) { s.removeDate(k); }};
    }
    if (name == "Dictionary") {
        // Static, so it is built once and still exists whenever a returned lambda runs.
        static const nlohmann::json token = {
            {"token_type", "bearer"}, {"expires_in", 3600}, {"scope", "device"}};
        return {[&](auto& k) { s.storeDictionary(k, token); },
                [&](auto& k) { benchmark::DoNotOptimize(s.readDictionary(k)); }, nullptr,
                [&](auto& k) { s.removeDictionary(k); }};
    }
    if (name == "ListString") {
        // An upload queue of 25 positions.
        static const std::vector<std::string> queue(25, kPosition);
        // Each store writes 25 copies of the roughly 500-byte record, about 12.5 KB per call.
        return {[&](auto& k) { s.storeListString(k, queue); },
                [&](auto& k) { benchmark::DoNotOptimize(s.readListString(k)); }, nullptr,
                [&](auto& k) { s.removeListString(k); }};
    }
    if (name == "Data") {
        // 64 equal bytes, static for the same reason as the token above.
        static const PersistentManager::Bytes bytes(64, 0x5a);
        return {[&](auto& k) { s.storeData(k, bytes); },
                [&](auto& k) { benchmark::DoNotOptimize(s.readData(k)); },
                [&](auto& k) { return s.containsData(k); }, [&](auto& k) { s.removeData(k); }};
    }
    // The registered-activity record has no key. These lambdas ignore their argument and always
    // act on this one fixed table.
    static const PersistentManager::RegisteredActivity table = {{"walking", {"Host.A", "Host.B"}},
                                                                {"automotive", {"Host.C"}}};
    return {[&](auto&) { s.storeRegisteredActivity(table); },
            [&](auto&) { benchmark::DoNotOptimize(s.readRegisteredActivity()); }, nullptr,
            [&](auto&) { s.removeRegisterdActivity(); }};
}

// Stores the same key on every iteration. After the first pass, each store replaces the value
// already there.
void BM_Store(benchmark::State& state, const std::string& name) {
    Family f = family(name);
    for (auto _ : state) {
        f.store("bench-key");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Read(benchmark::State& state, const std::string& name) {
    Family f = family(name);
    // Stored once before timing starts, so every timed read finds a value.
    f.store("bench-key");
    for (auto _ : state) {
        f.read("bench-key");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Contains(benchmark::State& state, const std::string& name) {
    Family f = family(name);
    // Stored first, so the presence test times the case where the key exists.
    f.store("bench-key");
    for (auto _ : state) {
        benchmark::DoNotOptimize(f.contains("bench-key"));
    }
    state.SetItemsProcessed(state.iterations());
}

// Times removal alone. The value is stored again with the clock paused, so each timed remove finds
// the key present rather than removing nothing.
void BM_Remove(benchmark::State& state, const std::string& name) {
    Family f = family(name);
    for (auto _ : state) {
        state.PauseTiming();
        f.store("bench-key");
        state.ResumeTiming();
        f.remove("bench-key");
    }
    state.SetItemsProcessed(state.iterations());
}

// A main-loop task that reads a stored value and changes nothing: its end looks for changes
// waiting for the file (none) and saves nothing.
void BM_TaskWithoutChange(benchmark::State& state) {
    // Calling `store()` before the loop keeps the folder setup out of the timing and leaves a
    // value to read.
    auto& s = store();
    s.storeString("bench-task", kPosition);
    auto& loop = platform::MainLoop::main();
    for (auto _ : state) {
        // Each iteration posts one read-only task and runs the loop until it is idle. The time
        // covers the post, the task and the loop's handling of the task's end.
        loop.post([&s] { benchmark::DoNotOptimize(s.readString("bench-task")); });
        loop.runUntilIdle();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TaskWithoutChange);

// Runs at static initialization, before the benchmark runner lists benchmarks. It registers store,
// read and remove for all 9 families and contains for 4 of them, 31 benchmarks in all.
const int registered = [] {
    for (const char* name : {"String", "Double", "Int", "Bool", "Date", "Dictionary", "ListString",
                             "Data", "RegisteredActivity"}) {
        const std::string n = name;
        benchmark::RegisterBenchmark(("BM_Store/" + n).c_str(),
                                     [n](benchmark::State& s) { BM_Store(s, n); });
        benchmark::RegisterBenchmark(("BM_Read/" + n).c_str(),
                                     [n](benchmark::State& s) { BM_Read(s, n); });
        // This list must match the families whose `contains` is non-null in `family()`.
        if (n == "String" || n == "Double" || n == "Bool" || n == "Data") {
            benchmark::RegisterBenchmark(("BM_Contains/" + n).c_str(),
                                         [n](benchmark::State& s) { BM_Contains(s, n); });
        }
        benchmark::RegisterBenchmark(("BM_Remove/" + n).c_str(),
                                     [n](benchmark::State& s) { BM_Remove(s, n); });
    }
    // The value is never read; the variable exists so its initializer runs the registration.
    return 0;
}();

}  // namespace
