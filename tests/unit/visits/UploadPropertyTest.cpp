// A seeded run of many launches of the uploader, each a child process over the same store: random
// releases (new positions and stays confirmed again), random backend answers of every kind, token
// failures, offline stretches, and the process ended at a random save or step. Then the faults
// clear and one last launch drains what is left. The backend must then hold every released
// position once, with its latest confirmation. What the run excuses is counted position by
// position, and nothing beyond it: a second copy where a reply was lost after the backend had
// stored the batch, or where a PATCH answered 404 denied the copy the backend holds; a missing
// position or an earlier confirmation where the backend refused the batch that carried it; an
// earlier confirmation where a PATCH success named another position; a later one where the
// process ended inside a release.
//
// It runs a few fixed seeds, a test each; QUORVEL_UPLOAD_SEED runs that one seed instead, and
// QUORVEL_UPLOAD_LAUNCHES overrides the number of launches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/coredata/CoreData.h"
#include "platform/reachability/Reachability.h"
#include "unit/visits/UploadEngineFixture.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

std::uint64_t envOr(const char* name, std::uint64_t fallback) {
    const char* value = std::getenv(name);
    return value ? std::strtoull(value, nullptr, 10) : fallback;
}

/// What outlives each launch: the clock, the releases, the backend's positions and the record of
/// every stored POST, kept in a file beside the store.
class World {
public:
    explicit World(std::string path) : path_(std::move(path)) {
        std::ifstream in(path_);
        if (in) {
            data = json::parse(in);
        } else {
            data = {{"clock", 0},
                    {"released", json::object()},
                    {"inDoubt", json::object()},
                    {"backend", json::array()},
                    {"posts", json::array()},
                    {"refused", json::array()},
                    {"refusedUntil", json::object()},
                    {"refusedPatch", json::array()},
                    {"unstoredPatch", json::object()},
                    {"counts", json::object()},
                    {"nextId", 1}};
        }
    }
    void save() const {
        std::ofstream out(path_ + ".tmp", std::ios::trunc);
        out << data.dump();
        out.close();
        std::rename((path_ + ".tmp").c_str(), path_.c_str());
    }
    void count(const std::string& what, int by = 1) {
        data["counts"][what] = data["counts"].value(what, 0) + by;
    }

    json data;

private:
    std::string path_;
};

class UploadPropertyTest : public UploadEngineTest,
                           public ::testing::WithParamInterface<std::uint64_t> {
protected:
    /// One launch in this (child) process. `clean`: no faults, online, and the backlog is flushed.
    void launch(World& world, std::uint64_t seed, int index, bool clean) {
        std::mt19937_64 rng(seed * 1000003u + static_cast<std::uint64_t>(index));
        auto chance = [&](double p) { return std::uniform_real_distribution<>(0, 1)(rng) < p; };
        auto between = [&](int lo, int hi) { return std::uniform_int_distribution<>(lo, hi)(rng); };

        platform::Clock::useVirtual(platform::fromEpochSeconds(
            static_cast<double>(world.data["clock"].get<std::int64_t>())));
        platform::Reachability::setOverride(true);
        world.count("launches");

        // The previous launch ended: a stored POST whose call is still the one the engine waits
        // for never had its answer applied (an applied answer clears the call in the same
        // transaction, and the engine makes no other call while one is under way).
        const std::int64_t awaited = stamp();
        for (auto& post : world.data["posts"]) {
            if (post["state"] == "pending") {
                post["state"] = post["stamp"] == awaited ? "lost" : "applied";
            }
        }
        world.save();

        fake->on(HttpMethod::Post, kAuthServer + "/oauth2/token", [&](const auto&) {
            if (!clean && chance(0.15)) {
                world.count("token faults");
                return chance(0.5) ? FakeReply::json(503, {{"error", "server_error"}})
                                   : FakeReply::noReply();
            }
            return FakeReply::json(200, tokenReply(900));
        });
        fake->on(HttpMethod::Post, kPositionsUrl, [&](const auto& r) {
            return post(world, r, clean ? 0.0 : std::uniform_real_distribution<>(0, 1)(rng));
        });
        fake->on(HttpMethod::Patch, kPositionsUrl + "/*", [&](const auto& r) {
            return patch(world, r, clean ? 0.0 : std::uniform_real_distribution<>(0, 1)(rng));
        });

        // The process ends at a random save (or not at all in this launch).
        if (!clean && chance(0.6)) {
            const int killAt = between(1, 40);
            const auto step = static_cast<platform::SaveStep>(between(0, 3));
            auto saves = std::make_shared<int>(0);
            platform::CoreDataFaults::setSaveStepHook([=, &world](platform::SaveStep s) {
                if (s == step && ++*saves == killAt) {
                    world.count("kills in a save");
                    world.save();
                    std::_Exit(0);
                }
            });
        }

        engine().sendToServer(SendToServerFrom::CoreResponseVerificationAppId);
        const int steps = clean ? 0 : between(3, 25);
        for (int i = 0; i < steps; ++i) {
            const int action = between(0, 99);
            if (action < 40) {
                release(world, std::nullopt);
            } else if (action < 65) {
                auto newest = newestReleased(world);
                if (newest) {
                    release(world, newest);
                }
            } else if (action < 75) {
                platform::Reachability::setOverride(!chance(0.6));
                world.count("network switches");
            }
            runFor(std::chrono::seconds(between(10, action >= 75 ? 1800 : 400)));
            world.data["clock"] = nowSeconds();
            world.save();
            if (chance(0.03)) {
                world.count("kills between steps");
                return;
            }
        }
        if (clean) {
            // Half a day later one more position makes whatever waits due.
            runFor(std::chrono::hours(12));
            release(world, std::nullopt);
            runFor(std::chrono::hours(2));
        }
        world.data["clock"] = nowSeconds() + 30;
        world.save();
    }

    static std::int64_t nowSeconds() {
        return static_cast<std::int64_t>(platform::toEpochSeconds(platform::Clock::now()));
    }

    static std::optional<std::string> newestReleased(const World& world) {
        std::optional<std::string> newest;
        for (const auto& [ts, confirmed] : world.data["released"].items()) {
            if (!newest || ts > *newest) {
                newest = ts;
            }
        }
        for (const auto& [ts, confirmations] : world.data["inDoubt"].items()) {
            if (!newest || ts > *newest) {
                return std::nullopt;  // the newest is in doubt: release a new one instead
            }
        }
        return newest;
    }

    /// Releases a new position now, or confirms the stay at `stay` until now. A release the process
    /// ends in is in doubt: the engine may or may not have taken it. Every such confirmation since
    /// the position's last release that returned is kept, as any of them may be the engine's
    /// latest.
    void release(World& world, const std::optional<std::string>& stay) {
        const std::string now = QVDateFormatter::stringFromDate(platform::Clock::now());
        const std::string ts = stay.value_or(now);
        if (!stay && (world.data["released"].contains(ts) || world.data["inDoubt"].contains(ts))) {
            return;
        }
        auto p = std::make_shared<PositionModel>(PositionModel::fromJson({{"timestamp", ts},
                                                                          {"confirmedAt", now},
                                                                          {"lat", 45.1},
                                                                          {"lng", 9.2},
                                                                          {"accuracy", 10.0}}));
        world.data["inDoubt"][ts].push_back(now);
        // A launch that ends from here on starts the next one later than this release.
        world.data["clock"] = nowSeconds() + 1;
        world.save();
        engine().newPositionsArrived({p}, "New Visit Engine");
        world.data["inDoubt"].erase(ts);
        world.data["released"][ts] = now;
        world.count(stay ? "stays confirmed again" : "positions released");
        world.save();
    }

    FakeReply post(World& world, const platform::TransportRequest& r, double roll) {
        world.count("POSTs");
        auto items = json::parse(r.body)["items"];
        std::vector<std::string> timestamps;
        for (const auto& item : items) {
            timestamps.push_back(item["timestamp"]);
        }
        auto storeAll = [&](const char* state) {
            json copies = json::array();
            for (auto item : items) {
                item["id"] = "pos-" + std::to_string(world.data["nextId"].get<int>());
                world.data["nextId"] = world.data["nextId"].get<int>() + 1;
                world.data["backend"].push_back(item);
                copies.push_back(item);
            }
            // The stamp the engine stored for this call before it went out.
            world.data["posts"].push_back(
                {{"timestamps", timestamps}, {"state", state}, {"stamp", stamp()}});
            return copies;
        };
        const auto answerDelay = std::chrono::seconds(2);
        FakeReply reply;
        if (roll < 0.62) {
            reply = FakeReply::json(201, {{"items", storeAll("pending")}});
        } else if (roll < 0.66) {
            storeAll("lost");
            world.count("replies lost after storing");
            reply = FakeReply::noReply();
        } else if (roll < 0.70) {
            storeAll("lost");
            world.count("replies slower than the time-out");
            reply = FakeReply::json(201, {{"items", json::array()}}).after(std::chrono::minutes(5));
        } else if (roll < 0.76) {
            // The engine drops the batch's entries when the refusal reaches it, with whatever
            // confirmation each holds by then.
            const std::string answered =
                QVDateFormatter::stringFromDate(platform::Clock::now() + answerDelay);
            for (const auto& ts : timestamps) {
                world.data["refused"].push_back(ts);
                world.data["refusedUntil"][ts] = answered;
            }
            world.count("POSTs refused (400, 404, 413)");
            const int statuses[] = {400, 404, 413};
            reply = FakeReply::json(statuses[static_cast<int>(roll * 1000) % 3],
                                    {{"error", "refused"}});
        } else if (roll < 0.82) {
            world.count("POSTs answered 401, 403, 408, 429");
            const int statuses[] = {401, 403, 408, 429};
            reply =
                FakeReply::json(statuses[static_cast<int>(roll * 1000) % 4], {{"error", "later"}});
        } else if (roll < 0.88) {
            world.count("POSTs answered 500 or 502 HTML");
            reply = roll < 0.85 ? FakeReply::json(500, {{"error", "server"}})
                                : FakeReply::text(502, "<html>bad gateway</html>", "text/html");
        } else if (roll < 0.93) {
            world.count("POSTs without a reply");
            reply = FakeReply::noReply();
        } else {
            world.count("POSTs answered 201 with empty items");
            reply = FakeReply::json(201, {{"items", json::array()}});
        }
        world.save();
        return reply.delay.count() ? reply : reply.after(answerDelay);
    }

    FakeReply patch(World& world, const platform::TransportRequest& r, double roll) {
        world.count("PATCHes");
        const std::string id = r.url.substr(r.url.rfind('/') + 1);
        const std::string confirmedAt = json::parse(r.body)["confirmedAt"];
        json* target = nullptr;
        for (auto& p : world.data["backend"]) {
            if (p["id"] == id) {
                target = &p;
            }
        }
        FakeReply reply;
        if (target == nullptr) {
            reply = FakeReply::json(404, {{"error", "not_found"}});
        } else if (roll < 0.65) {
            (*target)["confirmedAt"] = confirmedAt;
            reply = FakeReply::json(200, *target);
        } else if (roll < 0.72) {
            world.data["refusedPatch"].push_back((*target)["timestamp"]);
            world.count("PATCHes refused (404)");
            reply = FakeReply::json(404, {{"error", "not_found"}});
        } else if (roll < 0.80) {
            (*target)["confirmedAt"] = confirmedAt;
            world.count("PATCH replies lost or malformed after storing");
            reply = roll < 0.76 ? FakeReply::noReply()
                                : FakeReply::json(200, {{"id", id}, {"confirmedAt", "soon"}});
        } else if (roll < 0.86) {
            world.count("PATCH answers for another position");
            // A success: the confirmation counts as delivered though this backend kept the one
            // before.
            world.data["unstoredPatch"][(*target)["timestamp"].get<std::string>()] = confirmedAt;
            reply = FakeReply::json(200, {{"id", "pos-0"}, {"confirmedAt", confirmedAt}});
        } else {
            world.count("PATCHes answered 503");
            reply = FakeReply::json(503, {{"error", "down"}});
        }
        world.save();
        return reply.after(std::chrono::seconds(1));
    }
};

TEST_P(UploadPropertyTest, EveryReleasedPositionReachesTheBackendOnce) {
    const std::uint64_t seed = GetParam();
    const int launches = static_cast<int>(envOr("QUORVEL_UPLOAD_LAUNCHES", 40));
    const std::string worldPath = documents() + "/upload-world.json";
    {
        World world(worldPath);
        world.data["clock"] =
            static_cast<std::int64_t>(platform::toEpochSeconds(defaultStartTime()));
        world.save();
    }
    forgetEngineState();
    for (int i = 0; i <= launches; ++i) {
        const bool clean = i == launches;
        ASSERT_TRUE(runInChild([&] {
                        World world(worldPath);
                        launch(world, seed, i, clean);
                    }).passed())
            << "launch " << i;
    }

    World world(worldPath);
    std::map<std::string, std::vector<json>> atBackend;
    for (const auto& p : world.data["backend"]) {
        atBackend[p["timestamp"].get<std::string>()].push_back(p);
    }
    std::set<std::string> refused(world.data["refused"].begin(), world.data["refused"].end());

    // What the backend's answers excuse, position by position.
    // A POST whose reply was lost after the backend stored the batch: the engine cannot tell, and
    // sends the batch again; each of its positions may have one copy more.
    std::map<std::string, int> lostPosts;
    int lostTimestamps = 0;
    for (const auto& post : world.data["posts"]) {
        if (post["state"] == "lost") {
            for (const auto& ts : post["timestamps"]) {
                ++lostPosts[ts.get<std::string>()];
                ++lostTimestamps;
            }
        }
    }
    // A PATCH answered 404: the backend says it holds no such position, and the engine sends the
    // confirmation as a new position; this backend kept the copy it denied, one copy more.
    std::map<std::string, int> deniedCopies;
    for (const auto& ts : world.data["refusedPatch"]) {
        ++deniedCopies[ts.get<std::string>()];
    }
    // A refused POST: the engine drops the batch's entries with the confirmations they hold when
    // the refusal reaches it, so a position confirmed no later than that may be missing, or keep
    // the confirmation of a copy stored before.
    auto droppedByRefusal = [&](const std::string& ts, const std::string& confirmed) {
        const auto& until = world.data["refusedUntil"];
        return until.contains(ts) && until[ts].get<std::string>() >= confirmed;
    };

    int duplicates = 0;
    int unexcusedDuplicates = 0;
    for (const auto& [ts, copies] : atBackend) {
        if (!world.data["released"].contains(ts) && !world.data["inDoubt"].contains(ts)) {
            ADD_FAILURE() << ts << " reached the backend without being released";
        }
        const int extra = static_cast<int>(copies.size()) - 1;
        duplicates += extra;
        if (extra > lostPosts[ts] + deniedCopies[ts]) {
            unexcusedDuplicates += extra - lostPosts[ts] - deniedCopies[ts];
            ADD_FAILURE() << ts << " is at the backend " << copies.size() << " times; replies lost "
                          << "after storing: " << lostPosts[ts]
                          << ", copies the backend denied holding: " << deniedCopies[ts];
        }
    }
    int missing = 0;
    int staleConfirmations = 0;
    for (const auto& [ts, released] : world.data["released"].items()) {
        const std::string confirmed = released;
        auto found = atBackend.find(ts);
        if (found == atBackend.end()) {
            if (!droppedByRefusal(ts, confirmed)) {
                ++missing;
                ADD_FAILURE() << ts << " never reached the backend";
            }
            continue;
        }
        const std::string holds = found->second.back()["confirmedAt"];
        // A release the process ended in may have reached the engine: its confirmation is then
        // the latest.
        const auto& doubts = world.data["inDoubt"];
        const bool inDoubt = doubts.contains(ts) && std::find(doubts[ts].begin(), doubts[ts].end(),
                                                              holds) != doubts[ts].end();
        // A PATCH answered with a success that names another position: the confirmation counts
        // as delivered though this backend kept the one before.
        const bool unstored = world.data["unstoredPatch"].contains(ts) &&
                              world.data["unstoredPatch"][ts] == confirmed;
        if (holds != confirmed && !inDoubt && !unstored && !droppedByRefusal(ts, confirmed)) {
            ++staleConfirmations;
            ADD_FAILURE() << ts << " holds " << holds << ", released " << confirmed;
        }
    }
    std::cout << "[ upload ] seed " << seed << ", " << launches + 1 << " launches\n";
    for (const auto& [what, n] : world.data["counts"].items()) {
        std::cout << "[ upload ] " << what << ": " << n << "\n";
    }
    std::cout << "[ upload ] released positions: " << world.data["released"].size()
              << ", at the backend: " << world.data["backend"].size()
              << ", refused by the backend: " << refused.size() << "\n"
              << "[ upload ] timestamps in POSTs whose reply was lost after storing: "
              << lostTimestamps
              << ", copies denied by a PATCH answered 404: " << world.data["refusedPatch"].size()
              << ", duplicates at the backend: " << duplicates << " (" << unexcusedDuplicates
              << " unexcused), missing: " << missing
              << ", stale confirmations: " << staleConfirmations << std::endl;
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(unexcusedDuplicates, 0);
    EXPECT_EQ(staleConfirmations, 0);
    EXPECT_GT(world.data["released"].size(), 50u) << "the run exercises enough";

    // Nothing stranded: the last launch left no queue, no patch and no request in flight.
    EXPECT_EQ(PersistentManager::shared().readListString(LocationUploaderKey::positionQueue),
              std::vector<std::string>{});
    EXPECT_FALSE(PersistentManager::shared().readString(LocationUploaderKey::waitingPatch));
    EXPECT_EQ(stamp(), 0);
}

/// The seeds the suite runs (about a second each), or the one QUORVEL_UPLOAD_SEED names.
std::vector<std::uint64_t> seeds() {
    if (std::getenv("QUORVEL_UPLOAD_SEED") != nullptr) {
        return {envOr("QUORVEL_UPLOAD_SEED", 0)};
    }
    return {20261214, 4, 5};
}

INSTANTIATE_TEST_SUITE_P(, UploadPropertyTest, ::testing::ValuesIn(seeds()),
                         [](const auto& info) { return "seed" + std::to_string(info.param); });

}  // namespace
