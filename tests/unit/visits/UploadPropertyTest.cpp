// A seeded run of many launches of the uploader, each a child process over the same store: random
// releases (new positions and stays confirmed again), random backend answers of every kind, token
// failures, offline stretches, and the process ended at a random save or step. Then the faults
// clear and one last launch drains what is left. The backend must then hold every released
// position once, with its latest confirmation; a second copy is allowed only where a reply was
// lost after the backend had stored the batch (those are counted).
//
// QUORVEL_UPLOAD_SEED and QUORVEL_UPLOAD_LAUNCHES override the seed and the number of launches.
#include <gtest/gtest.h>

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

class UploadPropertyTest : public UploadEngineTest {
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

        // The previous launch ended: a stored POST whose positions are still queued never had its
        // answer applied.
        std::set<std::string> queuedNow;
        for (const auto& p : engine().getInternalQueue()) {
            queuedNow.insert(*p.getTimestamp());
        }
        for (auto& post : world.data["posts"]) {
            if (post["state"] != "pending") {
                continue;
            }
            bool stillQueued = false;
            for (const auto& ts : post["timestamps"]) {
                stillQueued = stillQueued || queuedNow.count(ts.get<std::string>()) > 0;
            }
            post["state"] = stillQueued ? "lost" : "applied";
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
        for (const auto& [ts, confirmed] : world.data["inDoubt"].items()) {
            if (!newest || ts > *newest) {
                return std::nullopt;  // the newest is in doubt: release a new one instead
            }
        }
        return newest;
    }

    /// Releases a new position now, or confirms the stay at `stay` until now.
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
        world.data["inDoubt"][ts] = now;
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
            world.data["posts"].push_back({{"timestamps", timestamps}, {"state", state}});
            return copies;
        };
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
            for (const auto& ts : timestamps) {
                world.data["refused"].push_back(ts);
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
        return reply.delay.count() ? reply : reply.after(std::chrono::seconds(2));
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

TEST_F(UploadPropertyTest, EveryReleasedPositionReachesTheBackendOnce) {
    const std::uint64_t seed = envOr("QUORVEL_UPLOAD_SEED", 20261214);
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
    std::set<std::string> refusedPatch(world.data["refusedPatch"].begin(),
                                       world.data["refusedPatch"].end());
    int lostTimestamps = 0;
    for (const auto& post : world.data["posts"]) {
        if (post["state"] == "lost") {
            lostTimestamps += static_cast<int>(post["timestamps"].size());
        }
    }
    int duplicates = 0;
    int missing = 0;
    int staleConfirmations = 0;
    for (const auto& [ts, confirmed] : world.data["released"].items()) {
        auto found = atBackend.find(ts);
        if (found == atBackend.end()) {
            missing += refused.count(ts) ? 0 : 1;
            continue;
        }
        duplicates += static_cast<int>(found->second.size()) - 1;
        const bool inDoubt = world.data["inDoubt"].contains(ts) &&
                             found->second.back()["confirmedAt"] == world.data["inDoubt"][ts];
        const bool unstored = world.data["unstoredPatch"].contains(ts) &&
                              world.data["unstoredPatch"][ts] == confirmed;
        if (found->second.back()["confirmedAt"] != confirmed && !refusedPatch.count(ts) &&
            !inDoubt && !unstored) {
            ++staleConfirmations;
            ADD_FAILURE() << ts << " holds " << found->second.back()["confirmedAt"] << ", released "
                          << confirmed;
        }
    }
    for (const auto& [ts, copies] : atBackend) {
        if (!world.data["released"].contains(ts) && !world.data["inDoubt"].contains(ts)) {
            ADD_FAILURE() << ts << " reached the backend without being released";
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
              << lostTimestamps << ", duplicates at the backend: " << duplicates
              << ", missing: " << missing << ", stale confirmations: " << staleConfirmations
              << std::endl;
    EXPECT_EQ(missing, 0);
    EXPECT_LE(duplicates, lostTimestamps);
    EXPECT_EQ(staleConfirmations, 0);
    EXPECT_GT(world.data["released"].size(), 50u) << "the run exercises enough";

    // Nothing stranded: the last launch left no queue, no patch and no request in flight.
    EXPECT_EQ(PersistentManager::shared().readListString(LocationUploaderKey::positionQueue),
              std::vector<std::string>{});
    EXPECT_FALSE(PersistentManager::shared().readString(LocationUploaderKey::waitingPatch));
    EXPECT_EQ(stamp(), 0);
}

}  // namespace
