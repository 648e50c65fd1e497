// The upload engine's arrival rules (consent, re-released stays, overflow and what the host hears
// of it) and its one request in flight: the 600-second guard, a stamp in the future, a call left
// open by a killed launch, calls held by the transport, the retry after a failure, and an answer
// cut short by the end of the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "platform/coredata/CoreData.h"
#include "platform/reachability/Reachability.h"
#include "support/TestSupport.h"
#include "transport/ModuleRegisteredConn.h"
#include "unit/visits/UploadEngineFixture.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

TEST_F(UploadEngineTest, WithoutConsentOnlyTheNewestPositionIsKeptAndGoesUpOnceConsentIsGiven) {
    backendStores();
    ConsentsStatus::shared().setValue(false, ConsentItem::analisys);
    arrive({position(0), position(60), position(120)});
    arrive({});
    settle();
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(queued().empty());
    ASSERT_TRUE(
        PersistentManager::shared().readString(LocationUploaderKey::lastArrivedWithoutConsent));

    ConsentsStatus::shared().setValue(true, ConsentItem::customization);
    arrive({});  // the visit engine delivers after every reception, also with nothing released
    settle();
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(json::parse(posts()[0].body)["items"].size(), 1u);
    EXPECT_EQ(json::parse(posts()[0].body)["items"][0]["timestamp"], at(120));
    EXPECT_FALSE(
        PersistentManager::shared().readString(LocationUploaderKey::lastArrivedWithoutConsent));
}

TEST_F(UploadEngineTest, AGrowingStayBecomesPatchesOfTheUploadedPosition) {
    backendStores();
    arrive({position(0)});
    settle();
    ASSERT_EQ(posts().size(), 1u);
    // 200 s more: not yet worth a PATCH (ratio 1 but growth below 300 s).
    arrive({position(0, 200)});
    settle();
    EXPECT_TRUE(patches().empty());
    ASSERT_TRUE(engine().waitingPatchPosition());
    EXPECT_EQ(engine().waitingPatchPosition()->positionModel->getId(), "pos-1");
    // An equal confirmation changes nothing; a later one replaces the patch and is due.
    arrive({position(0, 200)});
    arrive({position(0, 900)});
    settle();
    ASSERT_EQ(patches().size(), 1u);
    EXPECT_EQ(json::parse(patches()[0].body), json({{"confirmedAt", at(900)}}));
    EXPECT_FALSE(engine().waitingPatchPosition());
    EXPECT_EQ(seconds(engine().lastPushedPosition()->confirmAt), 900);
    EXPECT_EQ(posts().size(), 1u) << "the stay is never POSTed again";
    EXPECT_EQ(stored.size(), 1u);
}

TEST_F(UploadEngineTest, APatchThatCannotBeSentDoesNotHoldBackTheQueue) {
    backendStores();
    arrive({position(0)});
    settle();
    // A patch left by an earlier version for another position than the last pushed one.
    auto stale = position(-600, 0);
    stale->setId(std::string("pos-old"));
    PersistentManager::shared().storeString(LocationUploaderKey::waitingPatch,
                                            *stale->serializeJson());
    std::vector<std::shared_ptr<PositionModel>> batch;
    for (int i = 1; i <= 25; ++i) {
        batch.push_back(position(i * 60));
    }
    ASSERT_EXIT(
        {
            arrive(batch);
            settle();
            std::exit(patches().empty() && posts().size() == 2 && queued().empty() &&
                              !engine().waitingPatchPosition()
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(UploadEngineTest, AFullQueueDropsThePatchAndItsOldest25) {
    platform::Reachability::setOverride(false);  // everything waits
    std::vector<std::shared_ptr<PositionModel>> batch;
    for (int i = 0; i < 200; ++i) {
        batch.push_back(position(i * 60));
    }
    arrive(batch);
    EXPECT_EQ(queued().size(), 200u);
    arrive({position(200 * 60)});
    EXPECT_EQ(queued().size(), 201u) << "200 is not full";
    arrive({position(201 * 60)});
    ASSERT_EQ(queued().size(), 177u);
    EXPECT_EQ(queued().front(), 25 * 60);
    EXPECT_EQ(queued().back(), 201 * 60);
}

TEST_F(UploadEngineTest, AnOverflowTellsTheHostOncePerStreakHowManyHeardPositionsItDropped) {
    const std::string line =
        "[Quorvel]: The upload queue is full (more than 200 positions wait): the oldest 25 "
        "heard positions were dropped and will not reach the backend; until an upload gets "
        "through, every 25 positions more drop 25 again";
    const std::string withPatch = "[Quorvel]: The upload queue is full";
    backendStores();
    std::int64_t next = 0;
    auto hear = [&](int count) {
        std::vector<std::shared_ptr<PositionModel>> batch;
        for (int i = 0; i < count; ++i) {
            batch.push_back(position(60 * next++));
        }
        arrive(batch);
    };
    arrive({position(-3600)});  // uploaded, and then a stay confirmed again waits as a patch
    settle();
    arrive({position(-3600, -3000)});
    ASSERT_TRUE(engine().waitingPatchPosition());

    platform::Reachability::setOverride(false);  // nothing gets through
    hear(201);
    EXPECT_EQ(consoleLinesStartingWith(withPatch), 0u) << "201 waiting is not an overflow yet";
    hear(1);
    ASSERT_EQ(queued().size(), 177u);
    EXPECT_FALSE(engine().waitingPatchPosition());
    EXPECT_EQ(consoleLinesEqualTo(line + "; the confirmation that waited for the last uploaded "
                                         "position was dropped too"),
              1u);
    // The same streak: 25 more drop 25 again, and the host is not told again.
    hear(25);
    ASSERT_EQ(queued().size(), 177u);
    EXPECT_EQ(consoleLinesStartingWith(withPatch), 1u);

    // An upload gets through: the streak ends, and the next overflow is a new one.
    platform::Reachability::setOverride(true);
    runFor(std::chrono::minutes(11));
    const std::size_t left = queued().size();
    ASSERT_LT(left, 25u) << "the backlog went up";
    platform::Reachability::setOverride(false);
    hear(202 - static_cast<int>(left));
    ASSERT_EQ(queued().size(), 177u);
    EXPECT_EQ(consoleLinesEqualTo(line), 1u);
    EXPECT_EQ(consoleLinesStartingWith(withPatch), 2u);
}

TEST_F(UploadEngineTest, ACallLeftOpenByAKilledLaunchHoldsNoUploadOfTheNext) {
    // The launch is killed with its request at the backend and the answer still to come (it
    // comes 30 s late); the next launch, a minute later, sends again at its first trigger, as it
    // would once the call were 600 s old.
    struct Case {
        const char* inFlight;
        bool patch;
    };
    for (const Case c : {Case{"a POST", false}, Case{"a PATCH", true}}) {
        SCOPED_TRACE(std::string("killed with ") + c.inFlight + " in flight");
        forgetEngineState();
        const ChildRun killed = runInChild([&] {
            fake->on(HttpMethod::Post, kPositionsUrl, [this, &c](const auto& r) {
                auto reply = FakeReply::json(201, {{"items", store(json::parse(r.body)["items"])}});
                return c.patch ? reply : reply.after(std::chrono::seconds(30));
            });
            fake->on(HttpMethod::Patch, kPositionsUrl + "/*", [](const auto& r) {
                const std::string id = r.url.substr(r.url.rfind('/') + 1);
                return FakeReply::json(
                           200, {{"id", id}, {"confirmedAt", json::parse(r.body)["confirmedAt"]}})
                    .after(std::chrono::seconds(30));
            });
            arrive({position(0), position(60)});
            settle();
            if (c.patch) {
                arrive({position(60, 1000)});
                settle();
            }
            ASSERT_EQ((c.patch ? patches() : posts()).size(), 1u);
            runFor(std::chrono::seconds(5));
            ::kill(::getpid(), SIGKILL);
        });
        ASSERT_EQ(killed.signal, SIGKILL) << killed.failures;
        const std::int64_t left = stamp();
        ASSERT_NE(left, 0) << "the killed launch left its call open";

        const auto next = runInChildFor<json>([&] {
            platform::Clock::advanceTo(platform::fromEpochSeconds(static_cast<double>(left + 60)));
            backendStores();
            engine().sendToServer(SendToServerFrom::CoreResponseVerificationAppId);
            settle();
            json sent = json::array();
            for (const auto& r : fake->requests()) {
                if (r.url.rfind(kPositionsUrl, 0) == 0) {
                    sent.push_back(std::string(platform::httpMethodName(r.method)) + " " +
                                   (r.method == HttpMethod::Post
                                        ? json::parse(r.body)["items"].dump()
                                        : json::parse(r.body)["confirmedAt"].get<std::string>()));
                }
            }
            return json{{"sent", sent},
                        {"queued", queued().size()},
                        {"patch", engine().waitingPatchPosition() != nullptr},
                        {"stamp", stamp()}};
        });
        ASSERT_EQ(next["sent"].size(), 1u) << next.dump();
        if (c.patch) {
            EXPECT_EQ(next["sent"][0], "PATCH " + at(1000));
        } else {
            EXPECT_EQ(next["sent"][0].get<std::string>().rfind("POST ", 0), 0u);
            EXPECT_EQ(json::parse(next["sent"][0].get<std::string>().substr(5)).size(), 2u);
        }
        EXPECT_EQ(next["queued"], 0);
        EXPECT_EQ(next["patch"], false);
        EXPECT_EQ(next["stamp"], 0) << "the answer carried the new call's id";
    }
}

TEST_F(UploadEngineTest, TheGuardHoldsFor600SecondsAndAStampInTheFutureIsStale) {
    fake->on(HttpMethod::Post, kPositionsUrl, FakeReply::json(503, {{"error", "down"}}));
    arrive({position(0)});
    settle();
    ASSERT_EQ(posts().size(), 1u);
    const std::int64_t sent = stamp();
    ASSERT_NE(sent, 0);

    platform::Clock::advanceTo(platform::fromEpochSeconds(static_cast<double>(sent + 599)));
    engine().sendToServer(SendToServerFrom::CoreStartTracking);
    settle();
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(stamp(), sent) << "the guard holds the stamp of the request in flight";

    platform::Clock::advanceTo(platform::fromEpochSeconds(static_cast<double>(sent + 600)));
    engine().sendToServer(SendToServerFrom::CoreStartTracking);
    settle();
    EXPECT_EQ(posts().size(), 2u);

    // A clock set back: the stamp lies more than 600 s ahead and no longer blocks.
    const std::int64_t second = stamp();
    platform::Clock::useVirtual(platform::fromEpochSeconds(static_cast<double>(second - 700)));
    engine().sendToServer(SendToServerFrom::CoreStartTracking);
    settle();
    EXPECT_EQ(posts().size(), 3u);
}

TEST_F(UploadEngineTest, TheStampIsKeptWholeAfter2038) {
    platform::Clock::useVirtual(platform::Clock::fromUtc(2038, 1, 19, 3, 14, 8));
    int answered = 0;
    fake->on(HttpMethod::Post, kPositionsUrl, [&](const auto& r) {
        if (answered++ == 0) {
            return FakeReply::json(503, {{"error", "down"}});
        }
        return FakeReply::json(201, {{"items", store(json::parse(r.body)["items"])}});
    });
    arrive({position(0)});
    settle();
    ASSERT_EQ(posts().size(), 1u);
    EXPECT_EQ(stamp(), 2147483648);
    runFor(std::chrono::seconds(599));
    EXPECT_EQ(posts().size(), 1u) << "the guard holds";
    runFor(std::chrono::seconds(2));
    EXPECT_EQ(posts().size(), 2u) << "the retry after the guard";
    EXPECT_TRUE(queued().empty()) << "the answer carries the stamp as its call id";
    EXPECT_EQ(stamp(), 0);
}

TEST_F(UploadEngineTest, ACallHeldWhileOfflineIsNeverSentTwice) {
    backendStores();
    platform::Reachability::setOverride(false);
    arrive({position(0)});
    settle();
    auto& connection = ModuleRegisteredConn::sharedInstance();
    ASSERT_EQ(connection.queueCalls().size(), 1u);
    const std::int64_t first = stamp();
    // An hour offline: the retry takes the waiting call back and queues it again, never two.
    runFor(std::chrono::minutes(60));
    EXPECT_EQ(connection.queueCalls().size(), 1u);
    EXPECT_NE(stamp(), first);
    EXPECT_TRUE(posts().empty());

    platform::Reachability::setOverride(true);
    runFor(std::chrono::minutes(11));  // the next retry goes out
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(stored.size(), 1u);
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(connection.queueCalls().empty());
    EXPECT_EQ(stamp(), 0);
}

TEST_F(UploadEngineTest, ACallWaitingForATokenIsNeverSentTwice) {
    backendStores();
    answerTokenRequests(FakeReply::json(500, {{"error", "server_error"}}));
    arrive({position(0)});
    settle();
    runFor(std::chrono::minutes(35));
    EXPECT_TRUE(posts().empty());
    EXPECT_LE(ModuleRegisteredConn::sharedInstance().queueCalls().size(), 1u);

    answerTokenRequests();
    runFor(std::chrono::minutes(11));
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_TRUE(queued().empty());
}

struct TokenOutage {
    const char* name;
    FakeReply reply;
};

class TokenOutageTest : public UploadEngineTest,
                        public ::testing::WithParamInterface<TokenOutage> {};

TEST_P(TokenOutageTest, KeepsTheGuardsPacingAndLosesNoPosition) {
    const std::string tokenUrl = kAuthServer + "/oauth2/token";
    backendStores();
    answerTokenRequests(GetParam().reply);
    // 45 minutes on the move, a position a minute, while every token request fails.
    for (int minute = 0; minute < 45; ++minute) {
        arrive({position(minute * 60)});
        runFor(std::chrono::minutes(1));
    }
    EXPECT_TRUE(posts().empty());
    // One try per 600 s guard: at 0, 10, 20, 30 and 40 minutes.
    const std::size_t tries = fake->requestsMatching(HttpMethod::Post, tokenUrl).size();
    EXPECT_GE(tries, 4u);
    EXPECT_LE(tries, 5u);
    EXPECT_EQ(queued().size(), 45u);

    // The endpoint is back: the next try takes the backlog up (the newest positions may wait for
    // a fuller batch), each position once.
    answerTokenRequests();
    runFor(std::chrono::minutes(11));
    EXPECT_GE(stored.size(), 25u);
    EXPECT_EQ(stored.size() + queued().size(), 45u);
    EXPECT_EQ(stamp(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, TokenOutageTest,
    ::testing::Values(
        TokenOutage{"ServerError", FakeReply::json(503, {{"error", "temporarily_unavailable"}})},
        TokenOutage{"RefusalNamingNoCredential",
                    FakeReply::json(400, {{"error", "invalid_request"}})},
        TokenOutage{"HtmlPage", FakeReply::text(502, "<html>down</html>", "text/html")},
        TokenOutage{"NoReply", FakeReply::noReply()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UploadEngineTest, AfterAnOutageTheBacklogDrainsWithoutNewPositions) {
    fake->on(HttpMethod::Post, kPositionsUrl, FakeReply::json(503, {{"error", "down"}}));
    std::vector<std::shared_ptr<PositionModel>> batch;
    for (int i = 0; i < 60; ++i) {
        batch.push_back(position(i * 420));  // the last ten still span more than an hour
    }
    arrive(batch);
    settle();
    ASSERT_EQ(posts().size(), 1u);
    backendStores();
    runFor(std::chrono::minutes(11));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(stored.size(), 60u);
    std::vector<std::size_t> sizes;
    for (const auto& r : posts()) {
        sizes.push_back(json::parse(r.body)["items"].size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 25, 25, 10}));
}

TEST_F(UploadEngineTest, AnAnswerIsAppliedWholeOrNotAtAll) {
    // The process ends during the k-th save after the POST left: the next launch finds the
    // queue, the last pushed position and the stamp all from before the answer or all after it.
    for (int k = 1; k <= 3; ++k) {
        SCOPED_TRACE("killed in save " + std::to_string(k));
        forgetEngineState();
        const ChildRun run = runInChild([&] {
            fake->on(HttpMethod::Post, kPositionsUrl, [this](const auto& r) {
                auto body = json::parse(r.body);
                return FakeReply::json(201, {{"items", store(body["items"])}})
                    .after(std::chrono::seconds(5));
            });
            arrive({position(0), position(60)});
            settle();
            int saves = 0;
            platform::CoreDataFaults::setSaveStepHook([&](platform::SaveStep step) {
                if (step == platform::SaveStep::DeletesWritten && ++saves == k) {
                    ::kill(::getpid(), SIGKILL);
                }
            });
            runFor(std::chrono::seconds(10));
        });
        const auto queue =
            PersistentManager::shared().readListString(LocationUploaderKey::positionQueue);
        const bool pushed =
            PersistentManager::shared().readString(LocationUploaderKey::lastPushed).has_value();
        ASSERT_TRUE(queue);
        const bool before = queue->size() == 2u && !pushed && stamp() != 0;
        const bool after = queue->empty() && pushed && stamp() == 0;
        EXPECT_TRUE(before || after);
        if (k == 1) {
            EXPECT_EQ(run.signal, SIGKILL) << "killed in the save";
            EXPECT_TRUE(before) << "the first save after the POST is its answer's";
        }
    }
}

}  // namespace
