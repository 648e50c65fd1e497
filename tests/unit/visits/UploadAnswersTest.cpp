// What each answer to a POST of positions or a PATCH of a confirmation leaves behind: the queue,
// the last pushed position, the waiting patch and the stamp of the request in flight.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "unit/visits/UploadEngineFixture.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

/// Copies of the positions sent at these offsets (seconds), with ids "pos-<offset>".
json copies(const std::vector<std::int64_t>& offsets) {
    json items = json::array();
    for (auto s : offsets) {
        auto item = UploadEngineTest::position(s)->getJson();
        item["id"] = "pos-" + std::to_string(s);
        items.push_back(item);
    }
    return items;
}

struct PostCase {
    const char* name;
    FakeReply reply;
    std::vector<std::int64_t> queued;  // after the answer
    std::optional<std::int64_t> lastPushed;
    bool stampCleared;
};

TEST_F(UploadEngineTest, AnswersToAPostLeaveTheStateAsSettled) {
    // A, B and C (0, 60, 120 s) are sent; D (180 s) arrives while the POST is in flight.
    const std::vector<PostCase> cases = {
        {"201 with every copy",
         FakeReply::json(201, {{"items", copies({0, 60, 120})}}),
         {180},
         120,
         true},
        {"201 in another order, with an item nobody sent",
         FakeReply::json(201, {{"items", copies({120, 999, 0, 60})}}),
         {180},
         120,
         true},
        {"201 with a copy missing",
         FakeReply::json(201, {{"items", copies({0, 60})}}),
         {120, 180},
         60,
         true},
        {"201 with empty items",
         FakeReply::json(201, {{"items", json::array()}}),
         {0, 60, 120, 180},
         {},
         false},
        {"201 without items", FakeReply::json(201, {{"ok", true}}), {0, 60, 120, 180}, {}, false},
        {"400", FakeReply::json(400, {{"error", "invalid_request"}}), {180}, {}, false},
        {"404", FakeReply::json(404, {{"error", "not_found"}}), {180}, {}, false},
        {"413", FakeReply::text(413, "too large"), {180}, {}, false},
        {"401", FakeReply::json(401, {{"error", "unauthorized"}}), {0, 60, 120, 180}, {}, false},
        {"403", FakeReply::json(403, {{"error", "forbidden"}}), {0, 60, 120, 180}, {}, false},
        {"408", FakeReply::json(408, {{"error", "timeout"}}), {0, 60, 120, 180}, {}, false},
        {"429", FakeReply::json(429, {{"error", "slow down"}}), {0, 60, 120, 180}, {}, false},
        {"500", FakeReply::json(500, {{"error", "server"}}), {0, 60, 120, 180}, {}, false},
        {"502 HTML",
         FakeReply::text(502, "<html>bad gateway</html>", "text/html"),
         {0, 60, 120, 180},
         {},
         false},
        {"no reply", FakeReply::noReply(), {0, 60, 120, 180}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetEngineState();
        ASSERT_EXIT(
            {
                fake->on(HttpMethod::Post, kPositionsUrl, c.reply.after(std::chrono::seconds(5)));
                arrive({position(0), position(60), position(120)});
                settle();
                if (posts().size() != 1) {
                    std::exit(10);
                }
                const auto sentStamp = stamp();
                arrive({position(180)});
                settle();
                runFor(std::chrono::seconds(10));
                if (posts().size() != 1) {
                    std::exit(11);
                }
                if (queued() != c.queued) {
                    std::exit(12);
                }
                auto pushed = engine().lastPushedPosition();
                std::optional<std::int64_t> pushedAt;
                if (pushed) {
                    pushedAt = seconds(pushed->timestamp);
                    if (pushed->positionModel->getId() != "pos-" + std::to_string(*pushedAt)) {
                        std::exit(13);
                    }
                }
                if (pushedAt != c.lastPushed) {
                    std::exit(14);
                }
                if ((stamp() == 0) != c.stampCleared || (!c.stampCleared && stamp() != sentStamp)) {
                    std::exit(15);
                }
                if (engine().waitingPatchPosition()) {
                    std::exit(16);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(UploadEngineTest, AnAnswerForAnotherCallChangesNothing) {
    fake->on(HttpMethod::Post, kPositionsUrl,
             FakeReply::json(201, {{"items", copies({0})}}).after(std::chrono::seconds(5)));
    arrive({position(0)});
    settle();
    ASSERT_EQ(posts().size(), 1u);
    // Another request took over the stamp meanwhile (as a later launch would).
    const std::int64_t other = stamp() + 1;
    PersistentManager::shared().storeInt(LocationUploaderKey::intDateLastSending, other);
    runFor(std::chrono::seconds(10));
    EXPECT_EQ(queued(), std::vector<std::int64_t>{0});
    EXPECT_FALSE(engine().lastPushedPosition());
    EXPECT_EQ(stamp(), other);
}

TEST_F(UploadEngineTest, WithoutADeviceIdNothingIsSentAndTheStampIsFree) {
    PersistentManager::shared().removeString(Costants::DEVICE_ID);
    arrive({position(0)});
    settle();
    EXPECT_TRUE(posts().empty());
    EXPECT_EQ(stamp(), 0);
    EXPECT_EQ(queued(), std::vector<std::int64_t>{0});
}

struct PatchCase {
    const char* name;
    std::function<FakeReply(const std::string& confirmedAt)> reply;
    bool patchKept;
    bool pushedUpdated;
    bool stampCleared;
};

TEST_F(UploadEngineTest, AnswersToAPatchLeaveTheStateAsSettled) {
    const std::vector<PatchCase> cases = {
        {"200 for our position",
         [](const std::string& t) {
             return FakeReply::json(200, {{"id", "pos-1"}, {"confirmedAt", t}});
         },
         false, true, true},
        {"200 for another position",
         [](const std::string& t) {
             return FakeReply::json(200, {{"id", "pos-7"}, {"confirmedAt", t}});
         },
         true, false, false},
        {"200 without id",
         [](const std::string& t) {
             return FakeReply::json(200, {{"confirmedAt", t}});
         },
         true, false, false},
        {"200 with an unreadable time",
         [](const std::string&) {
             return FakeReply::json(200,
                                    {{"id", "pos-1"}, {"confirmedAt", "2026-03-02T09:10:00.5Z"}});
         },
         true, false, false},
        // The backend no longer knows the position: it goes again as a new one, whose copy
        // carries the later confirmation.
        {"404",
         [](const std::string&) {
             return FakeReply::json(404, {{"error", "not_found"}});
         },
         false, true, true},
        {"422",
         [](const std::string&) {
             return FakeReply::json(422, {{"error", "unprocessable"}});
         },
         false, false, false},
        {"401",
         [](const std::string&) {
             return FakeReply::json(401, {{"error", "unauthorized"}});
         },
         true, false, false},
        {"429",
         [](const std::string&) {
             return FakeReply::json(429, {{"error", "slow"}});
         },
         true, false, false},
        {"503",
         [](const std::string&) {
             return FakeReply::json(503, {{"error", "down"}});
         },
         true, false, false},
        {"no reply", [](const std::string&) { return FakeReply::noReply(); }, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetEngineState();
        ASSERT_EXIT(
            {
                backendStores();
                arrive({position(0)});
                settle();
                if (!engine().lastPushedPosition() || stamp() != 0) {
                    std::exit(10);
                }
                fake->on(HttpMethod::Patch, kPositionsUrl + "/*", [&](const auto& r) {
                    return c.reply(json::parse(r.body)["confirmedAt"].template get<std::string>());
                });
                // The stay grows by 400 s: the patch is due at once.
                arrive({position(0, 400)});
                settle();
                if (patches().size() != 1 || patches()[0].url != kPositionsUrl + "/pos-1") {
                    std::exit(11);
                }
                const bool kept = engine().waitingPatchPosition() != nullptr;
                const auto pushed = engine().lastPushedPosition();
                const bool updated = seconds(pushed->confirmAt) == 400;
                if (kept != c.patchKept || updated != c.pushedUpdated ||
                    (stamp() == 0) != c.stampCleared) {
                    std::exit(12);
                }
                if (kept && engine().waitingPatchPosition()->positionModel->getId() != "pos-1") {
                    std::exit(13);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

/// A device enrolled anew holds none of the old device's positions: a confirmation answered 404
/// goes again as a new position, ahead of what arrived after it, and later confirmations of the
/// same stay patch the new copy.
TEST_F(UploadEngineTest, APatchOfAnUnknownPositionIsUploadedAgainInOrder) {
    backendStores();
    arrive({position(0)});
    settle();
    ASSERT_EQ(posts().size(), 1u);
    fake->on(HttpMethod::Patch, kPositionsUrl + "/pos-1",
             FakeReply::json(404, {{"error", "not_found"}}));
    // The stay grows (its patch is due at once) and the next position arrives behind it.
    arrive({position(0, 400), position(1000)});
    settle();
    ASSERT_EQ(patches().size(), 1u);
    ASSERT_EQ(posts().size(), 2u);
    const auto items = json::parse(posts()[1].body)["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["timestamp"], at(0));
    EXPECT_EQ(items[0]["confirmedAt"], at(400));
    EXPECT_FALSE(items[0].contains("id"));
    EXPECT_EQ(items[1]["timestamp"], at(1000));
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(engine().waitingPatchPosition());
    EXPECT_EQ(stamp(), 0);
    ASSERT_TRUE(engine().lastPushedPosition());
    EXPECT_EQ(seconds(engine().lastPushedPosition()->timestamp), 1000);

    // The new copy of the stay is a position like any other: nothing more goes for it.
    runFor(std::chrono::minutes(20));
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_EQ(patches().size(), 1u);
}

}  // namespace
