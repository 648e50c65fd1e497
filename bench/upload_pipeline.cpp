// Replays the three recorded tracks through the position upload (queue, urgency rules, engine,
// transport over the in-process fake backend) and reports what the backend sees: requests per 100
// uploaded positions, request body bytes per position, PATCHes, and the bytes of the queue's
// stored list written per queued position.
//
// The fixes reach the uploader as the visit engine releases them: one position per fix at least
// 10 s after the last, and a fix within 30 m of the stay's first position confirms that stay again
// (the same "timestamp" with a later "confirmedAt") instead of becoming a new position.
//
// The framework's singletons live as long as the process, so each track runs in a child process
// and hands its figures back through a file.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/clock/Clock.h"
#include "platform/files/Files.h"
#include "platform/http/HttpSession.h"
#include "platform/location/Location.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/reachability/Reachability.h"
#include "platform/runtime/Console.h"
#include "platform/simulator/Track.h"
#include "storage/PersistentManager.h"
#include "support/FakeHttpTransport.h"
#include "support/TestSupport.h"
#include "support/TransportSupport.h"
#include "visits/LocationUploaderEngine.h"

using namespace quorvel;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

// POSTs go to this URL; PATCHes go to it followed by "/" and the position's ID.
const std::string kPositions = "https://api.test/v2/modules/dev-1/positions";

// Replays one track in the current process and returns its counters. If the track cannot be read,
// it returns only {"error": ...}, and the caller treats that as a failure.
json replay(const std::string& trackName, const std::string& documents) {
    std::string error;
    auto track = platform::readTrackFile(test::trackPath(trackName), &error);
    if (!track) {
        return {{"error", error}};
    }
    platform::Clock::useVirtual(track->startTime());
    platform::Console::setMuted(true);
    platform::Files::setDocumentsDirectory(documents);
    test::setBackendHosts("https://api.test", "https://auth.test", "https://public.test");
    platform::Reachability::setOverride(true);
    test::storeRegistration("client-1", "secret-1", "dev-1");
    test::holdFrameworkOwnCalls();
    ConsentsStatus::shared().setValue(true, ConsentItem::analisys);

    auto fake = std::make_shared<platform::FakeHttpTransport>();
    // The counters live in a JSON object so the child can write them out with one dump.
    json figures = {{"posts", 0},    {"patches", 0},       {"bytes", 0},     {"uploaded", 0},
                    {"released", 0}, {"confirmations", 0}, {"storeBytes", 0}};
    // The counter runs across every POST, so each uploaded item gets a distinct ID within one
    // replay.
    int nextId = 0;
    fake->on(HttpMethod::Post, "https://auth.test/oauth2/token",
             FakeReply::json(
                 200, {{"access_token", "at"}, {"token_type", "Bearer"}, {"expires_in", 3600}}));
    // Answers 201 with the posted items and an ID added to each. It also counts one post, the
    // number of items and the body's bytes.
    fake->on(HttpMethod::Post, kPositions, [&](const platform::TransportRequest& r) {
        auto items = json::parse(r.body)["items"];
        for (auto& item : items) {
            item["id"] = "pos-" + std::to_string(++nextId);
        }
        figures["posts"] = figures["posts"].get<int>() + 1;
        figures["uploaded"] = figures["uploaded"].get<int>() + static_cast<int>(items.size());
        figures["bytes"] = figures["bytes"].get<std::size_t>() + r.body.size();
        return FakeReply::json(201, {{"items", items}});
    });
    fake->on(HttpMethod::Patch, kPositions + "/*", [&](const platform::TransportRequest& r) {
        figures["patches"] = figures["patches"].get<int>() + 1;
        figures["bytes"] = figures["bytes"].get<std::size_t>() + r.body.size();
        // The ID is the last path segment of the URL: ".../positions/pos-3" gives "pos-3". The
        // reply echoes the body's confirmedAt.
        return FakeReply::json(200, {{"id", r.url.substr(r.url.rfind('/') + 1)},
                                     {"confirmedAt", json::parse(r.body)["confirmedAt"]}});
    });
    platform::HttpSession::shared().setTransport(fake);

    auto& engine = LocationUploaderEngine::shared();
    // `stay` holds the last released position. `last` and `first` enforce the 10 s spacing between
    // fixes taken.
    std::shared_ptr<PositionModel> stay;
    platform::TimePoint last{};
    bool first = true;
    std::vector<std::string> storedBefore;
    for (const auto& point : track->points()) {
        // Example: points at 0, 4, 9 and 12 s. The point at 0 s is taken, 4 and 9 are skipped, and
        // 12 is taken because 12 − 0 ≥ 10.
        if (!first && point.time - last < std::chrono::seconds(10)) {
            continue;
        }
        first = false;
        last = point.time;
        // When a point's time is earlier than the current clock, the clock stays where it is,
        // because it only moves forward.
        platform::Clock::advanceTo(std::max(point.time, platform::Clock::now()));
        const std::string now = QVDateFormatter::stringFromDate(point.time);
        std::shared_ptr<PositionModel> released;
        // A confirmation copies `stay`, so the distance is always measured from the coordinates of
        // the stay's first position, not from the latest fix.
        if (stay && platform::geodesicDistance({stay->getLat(), stay->getLng()},
                                               point.coordinate) <= 30.0) {
            // The copy keeps the stay's timestamp; only confirmedAt changes.
            released = std::make_shared<PositionModel>(stay->copy());
            released->setConfirmedAt(now);
            figures["confirmations"] = figures["confirmations"].get<int>() + 1;
        } else {
            released = std::make_shared<PositionModel>(
                PositionModel::fromJson({{"timestamp", now},
                                         {"confirmedAt", now},
                                         {"lat", point.coordinate.latitude},
                                         {"lng", point.coordinate.longitude},
                                         {"accuracy", point.horizontalAccuracy.value_or(10.0)},
                                         {"motionActivity", "unknown"},
                                         {"isLast", false}}));
            figures["released"] = figures["released"].get<int>() + 1;
        }
        stay = released;
        engine.newPositionsArrived({released}, "New Visit Engine");
        // The loop runs until idle after each release, so uploads and replies finish before the
        // stored queue is read.
        platform::MainLoop::main().runUntilIdle();
        // The whole list is rewritten when it changes.
        auto stored = PersistentManager::shared()
                          .readListString(LocationUploaderKey::positionQueue)
                          .value_or(std::vector<std::string>{});
        // The full size of the list is counted each time it changes. For example, three writes of
        // a 2-item list of 100-byte strings add 600 bytes.
        if (stored != storedBefore) {
            std::size_t bytes = 0;
            for (const auto& text : stored) {
                bytes += text.size();
            }
            figures["storeBytes"] = figures["storeBytes"].get<std::size_t>() + bytes;
            storedBefore = std::move(stored);
        }
    }
    // The count of positions the engine still holds at the end of the track.
    figures["leftQueued"] = engine.getInternalQueue().size();
    return figures;
}

// Each iteration gets a fresh folder and runs in a child process. The figures come back through
// figures.json, and the figures of the last iteration are reported.
void BM_UploadReplay(benchmark::State& state, const std::string& trackName) {
    json figures;
    for (auto _ : state) {
        // The replay's process ends without clean-up: its folder goes here.
        const std::string folder = test::makeTempDirectory("quorvel-bench");
        const std::string documents = folder + "/Documents";
        const std::string out = folder + "/figures.json";
        const bool passed = test::runInChild([&] {
                                std::ofstream(out) << replay(trackName, documents).dump();
                            }).passed();
        std::ifstream in(out);
        // Parsing does not throw. A failed child, a missing file or bad JSON leaves a value that
        // is not an object, which leads to the skip below.
        figures = passed && in ? json::parse(in, nullptr, false) : json();
        test::removeTree(folder);
    }
    if (!figures.is_object() || figures.contains("error")) {
        state.SkipWithError(("the replay failed: " + figures.dump()).c_str());
        return;
    }
    // Dividing by at least 1 keeps the per-position figures finite when nothing was uploaded.
    const double uploaded = std::max(1, figures["uploaded"].get<int>());
    const int requests = figures["posts"].get<int>() + figures["patches"].get<int>();
    state.counters["released"] = figures["released"].get<int>();
    state.counters["uploaded"] = uploaded;
    // Example: 40 POSTs plus 10 PATCHes for 400 uploaded positions give 12.5.
    state.counters["requests_per_100"] = 100.0 * requests / uploaded;
    state.counters["bytes_per_position"] = figures["bytes"].get<double>() / uploaded;
    state.counters["patches"] = figures["patches"].get<int>();
    state.counters["store_bytes_per_queued"] =
        figures["storeBytes"].get<double>() /
        std::max(1, figures["released"].get<int>() + figures["confirmations"].get<int>());
    state.counters["left_queued"] = figures["leftQueued"].get<int>();
}

// Each track runs exactly once, because every iteration replays the whole track in a child
// process.
BENCHMARK_CAPTURE(BM_UploadReplay, city, std::string("city-phone-fixes-9h.csv"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UploadReplay, alpine, std::string("alpine-hike-10h.gpx"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UploadReplay, hike, std::string("hike-mixed-timestamps-4h.gpx"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
