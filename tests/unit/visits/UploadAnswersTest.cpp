// What each answer to a POST of positions or a PATCH of a confirmation leaves behind: the queue,
// the last pushed position, the waiting patch and the stamp of the request in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "unit/visits/UploadEngineFixture.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

/// A wire time ("...:ssZ") as a backend may write the same second.
using TimeForm = std::function<std::string(const std::string& wire)>;
const TimeForm asSent = [](const std::string& wire) { return wire; };
/// With milliseconds: "...:ss.000Z".
const TimeForm inMillis = [](const std::string& wire) { return wire.substr(0, 19) + ".000Z"; };
/// Local time at `offset` minutes east, with `fraction` (".250") inside the same second.
TimeForm atOffset(int offset, const std::string& zone, const std::string& fraction = "") {
    return [=](const std::string& wire) {
        const auto local = QVDateFormatter::dateUTCFromString(wire) + std::chrono::minutes(offset);
        return QVDateFormatter::stringFromDate(local).substr(0, 19) + fraction + zone;
    };
}

/// Copies of the positions sent at these offsets (seconds), with ids "pos-<offset>", their times
/// written in `form` (the copy of `second` in `secondForm`).
json copies(const std::vector<std::int64_t>& offsets, const TimeForm& form = asSent,
            std::int64_t second = -1, const TimeForm& secondForm = asSent) {
    json items = json::array();
    for (auto s : offsets) {
        auto item = UploadEngineTest::position(s)->getJson();
        item["id"] = "pos-" + std::to_string(s);
        const TimeForm& written = s == second ? secondForm : form;
        item["timestamp"] = written(item["timestamp"].get<std::string>());
        item["confirmedAt"] = written(item["confirmedAt"].get<std::string>());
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
        // A backend that writes its times otherwise names the same seconds: its copies are
        // matched by their value, and what it confirms leaves the queue.
        {"201 with every copy in milliseconds",
         FakeReply::json(201, {{"items", copies({0, 60, 120}, inMillis)}}),
         {180},
         120,
         true},
        {"201 with copies at offsets and with fractions",
         FakeReply::json(201, {{"items", copies({0, 60, 120}, atOffset(60, "+01:00", ".999"), 60,
                                                atOffset(-150, "-0230"))}}),
         {180},
         120,
         true},
        // The wire cuts a time to its second: a copy a fraction short of a second sent names the
        // second before it, which was not sent.
        {"201 with a copy a fraction short of a second sent",
         FakeReply::json(201, {{"items", copies({0, 60, 120}, inMillis, 120,
                                                [](const std::string&) {
                                                    return wireTimeAt(119).substr(0, 19) + ".999Z";
                                                })}}),
         {120, 180},
         60,
         true},
        {"201 with a copy whose time does not read",
         FakeReply::json(
             201, {{"items", copies({0, 60, 120}, inMillis, 120,
                                    [](const auto& w) { return w.substr(0, 19) + ".000"; })}}),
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
                    // Kept in the wire's text, as the next patch is compared with it.
                    if (pushed->positionModel->getTimestamp() != at(*pushedAt) ||
                        pushed->positionModel->values()["confirmedAt"] != at(*pushedAt)) {
                        std::exit(17);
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
    std::int64_t pushedConfirmedAt;  // seconds after the position's time
    bool stampCleared;
};

TEST_F(UploadEngineTest, AnswersToAPatchLeaveTheStateAsSettled) {
    const std::vector<PatchCase> cases = {
        {"200 for our position",
         [](const std::string& t) {
             return FakeReply::json(200, {{"id", "pos-1"}, {"confirmedAt", t}});
         },
         false, 400, true},
        // A success answered to our position's path took the confirmation, whatever its body
        // says: the one sent is the last pushed one.
        {"200 for another position",
         [](const std::string& t) {
             return FakeReply::json(200, {{"id", "pos-7"}, {"confirmedAt", t}});
         },
         false, 400, true},
        {"200 without id",
         [](const std::string& t) {
             return FakeReply::json(200, {{"confirmedAt", t}});
         },
         false, 400, true},
        {"200 with the time in milliseconds",
         [](const std::string& t) {
             return FakeReply::json(200, {{"id", "pos-1"}, {"confirmedAt", inMillis(t)}});
         },
         false, 400, true},
        {"200 with the time at an offset, with a fraction",
         [](const std::string& t) {
             return FakeReply::json(
                 200, {{"id", "pos-1"}, {"confirmedAt", atOffset(120, "+0200", ".25")(t)}});
         },
         false, 400, true},
        {"200 with an unreadable time",
         [](const std::string& t) {
             return FakeReply::json(200,
                                    {{"id", "pos-1"}, {"confirmedAt", t.substr(0, 19) + ".5"}});
         },
         false, 400, true},
        // The time sent counts, not the earlier one named: the patch does not go again.
        {"200 with a time no later than the last pushed one",
         [](const std::string&) {
             return FakeReply::json(200,
                                    {{"id", "pos-1"}, {"confirmedAt", inMillis(wireTimeAt(0))}});
         },
         false, 400, true},
        {"200 with a time between the last pushed one and the one sent",
         [](const std::string&) {
             return FakeReply::json(200, {{"id", "pos-1"}, {"confirmedAt", wireTimeAt(200)}});
         },
         false, 400, true},
        // A time later than the one sent is the backend's own: it is taken.
        {"200 with a later time",
         [](const std::string&) {
             return FakeReply::json(200, {{"id", "pos-1"}, {"confirmedAt", wireTimeAt(460)}});
         },
         false, 460, true},
        {"204 without a body", [](const std::string&) { return FakeReply::empty(204); }, false, 400,
         true},
        // The backend no longer knows the position: it goes again as a new one, whose copy
        // carries the later confirmation.
        {"404",
         [](const std::string&) {
             return FakeReply::json(404, {{"error", "not_found"}});
         },
         false, 400, true},
        {"422",
         [](const std::string&) {
             return FakeReply::json(422, {{"error", "unprocessable"}});
         },
         false, 0, false},
        {"401",
         [](const std::string&) {
             return FakeReply::json(401, {{"error", "unauthorized"}});
         },
         true, 0, false},
        {"429",
         [](const std::string&) {
             return FakeReply::json(429, {{"error", "slow"}});
         },
         true, 0, false},
        {"503",
         [](const std::string&) {
             return FakeReply::json(503, {{"error", "down"}});
         },
         true, 0, false},
        {"no reply", [](const std::string&) { return FakeReply::noReply(); }, true, 0, false},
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
                if (kept != c.patchKept || seconds(pushed->confirmAt) != c.pushedConfirmedAt ||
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

/// A backend that answers a PATCH of our position with a success whose body names nothing
/// usable took the confirmation all the same: it counts as delivered, once, and the batch behind
/// it goes at once instead of waiting behind a patch sent again and again.
TEST_F(UploadEngineTest, ASuccessfulPatchHoldsNoPostBackWhateverItsBody) {
    struct Case {
        const char* name;
        std::function<FakeReply(const std::string& confirmedAt)> reply;
    };
    const std::vector<Case> cases = {
        {"another id",
         [](const std::string& t) {
             return FakeReply::json(200, {{"id", "pos-7"}, {"confirmedAt", t}});
         }},
        {"no id",
         [](const std::string& t) {
             return FakeReply::json(200, {{"confirmedAt", t}});
         }},
        {"an unreadable time",
         [](const std::string&) {
             return FakeReply::json(200, {{"id", "pos-1"}, {"confirmedAt", "soon"}});
         }},
        {"a time not later than the last pushed one",
         [](const std::string&) {
             return FakeReply::json(200, {{"id", "pos-1"}, {"confirmedAt", wireTimeAt(0)}});
         }},
        {"an empty object",
         [](const std::string&) { return FakeReply::json(200, json::object()); }},
        {"no body", [](const std::string&) { return FakeReply::empty(204); }},
        {"a text", [](const std::string&) { return FakeReply::text(200, "OK"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forgetEngineState();
        ASSERT_EXIT(
            {
                backendStores();
                fake->on(HttpMethod::Patch, kPositionsUrl + "/*", [&](const auto& r) {
                    return c.reply(json::parse(r.body)["confirmedAt"].template get<std::string>());
                });
                arrive({position(0)});
                settle();
                if (posts().size() != 1) {
                    std::exit(10);
                }
                // The stay grows (its patch is due at once) and a full batch arrives behind it.
                std::vector<std::shared_ptr<PositionModel>> later = {position(0, 400)};
                for (std::int64_t i = 1; i <= 25; ++i) {
                    later.push_back(position(1000 + 60 * i));
                }
                arrive(later);
                settle();
                // The patch first, the batch as soon as the patch is answered.
                if (patches().size() != 1 || posts().size() != 2) {
                    std::exit(11);
                }
                runFor(std::chrono::minutes(30));
                if (patches().size() != 1 || posts().size() != 2) {
                    std::exit(12);
                }
                // Each position stored once, nothing left behind.
                if (stored.size() != 26 || !queued().empty() || engine().waitingPatchPosition() ||
                    stamp() != 0) {
                    std::exit(13);
                }
                auto pushed = engine().lastPushedPosition();
                if (!pushed || seconds(pushed->timestamp) != 2500) {
                    std::exit(14);
                }
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

/// A success without a body carries no call id: it is taken for the PATCH's answer only while
/// that PATCH is the request in flight.
TEST_F(UploadEngineTest, ASuccessWithoutABodyForAPatchNoLongerInFlightChangesNothing) {
    backendStores();
    arrive({position(0)});
    settle();
    fake->on(HttpMethod::Patch, kPositionsUrl + "/*",
             FakeReply::empty(204).after(std::chrono::seconds(5)));
    arrive({position(0, 400)});
    settle();
    ASSERT_EQ(patches().size(), 1u);
    // Another request took over the stamp meanwhile (as a later launch would).
    const std::int64_t other = stamp() + 1;
    PersistentManager::shared().storeInt(LocationUploaderKey::intDateLastSending, other);
    runFor(std::chrono::seconds(10));
    ASSERT_TRUE(engine().waitingPatchPosition());
    EXPECT_EQ(seconds(engine().lastPushedPosition()->confirmAt), 0);
    EXPECT_EQ(stamp(), other);
}

/// A backend that writes every time with milliseconds: each position goes up once, the stay's
/// later confirmation once, and nothing goes again.
TEST_F(UploadEngineTest, ABackendWritingMillisecondsConfirmsWhatItNames) {
    fake->on(HttpMethod::Post, kPositionsUrl, [this](const auto& r) {
        auto items = store(json::parse(r.body)["items"]);
        for (auto& item : items) {
            item["timestamp"] = inMillis(item["timestamp"]);
            item["confirmedAt"] = inMillis(item["confirmedAt"]);
        }
        return FakeReply::json(201, {{"items", items}});
    });
    fake->on(HttpMethod::Patch, kPositionsUrl + "/*", [](const auto& r) {
        const std::string sent = json::parse(r.body)["confirmedAt"];
        return FakeReply::json(
            200, {{"id", r.url.substr(r.url.rfind('/') + 1)}, {"confirmedAt", inMillis(sent)}});
    });
    arrive({position(0)});
    settle();
    arrive({position(0, 400)});  // the stay grows: its patch is due at once
    settle();
    std::vector<std::shared_ptr<PositionModel>> later;
    for (std::int64_t i = 1; i <= 25; ++i) {  // a full batch is due
        later.push_back(position(1000 + 60 * i));
    }
    arrive(later);
    settle();
    runFor(std::chrono::minutes(30));
    EXPECT_EQ(posts().size(), 2u);
    EXPECT_EQ(patches().size(), 1u);
    EXPECT_EQ(stored.size(), 26u) << "each position stored once";
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(engine().waitingPatchPosition());
    EXPECT_EQ(stamp(), 0);
    ASSERT_TRUE(engine().lastPushedPosition());
    EXPECT_EQ(engine().lastPushedPosition()->positionModel->getTimestamp(), at(2500));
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
