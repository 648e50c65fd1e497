// What the host's console says of an overflow of each bounded queue of heard records (the upload
// queue, the forwarding queue, the activity queue): the first drop of a streak once, with how many
// records went, and the streak's end with how many went in all, when an answer takes a batch off
// the queue or when the application ends. The count is what was truly dropped: records heard that
// neither reached their destination nor wait in the queue (the forwarding queue counts forwards:
// a position goes there when it is heard and again when its stay ends). A record dropped while the
// request under way carries it counts only once that request fails, is given up on, or the
// application ends first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_services/CustomEndpointBuilder.h"
#include "host_services/ForwarderLocation.h"
#include "motion/PushMotionActivity.h"
#include "platform/app/Application.h"
#include "positions/PositionPersistence.h"
#include "storage/PersistentManager.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"
#include "transport/CustomEndpoint.h"
#include "transport/ModuleRegisteredConn.h"
#include "transport/QVSort.h"
#include "unit/visits/UploadEngineFixture.h"
#include "visits/NewVisitEngine.h"

using namespace quorvel;
using namespace quorvel::test;
using nlohmann::json;
using platform::FakeReply;
using platform::HttpMethod;

namespace {

const std::string kEndpointUrl = "https://hooks.host.test/positions";
const std::string kMotionUrl = kModules + "/" + kDeviceId + "/motion-activities";

/// One bounded queue, driven the way the device fills it.
struct Queue {
    const char* name;
    /// Nothing gets through from now on.
    std::function<void()> block;
    /// `count` records more arrive.
    std::function<void(int count)> hear;
    /// As `hear`, with the records before the last written to the queue in one step (but the
    /// first, where it may open a request that carries it): the device writes the whole stored
    /// queue again for each record it queues. `atLaunch`: nothing in this process read the queue
    /// yet.
    std::function<void(int count, bool atLaunch)> fill;
    /// The records queued.
    std::function<std::size_t()> size;
    /// The most records the queue holds before an arrival drops some.
    std::size_t full;
    /// Records heard beyond full in the first streak (the upload queue drops 25 at a time, the
    /// others one per record).
    int beyond;
    /// An answer takes a batch off the queue.
    std::function<void()> letThrough;
    /// The records heard that neither reached their destination nor wait in the queue.
    std::function<std::size_t()> trulyDropped;
    /// Whether the request under way carries the first records each of the two streaks drops:
    /// their line waits until that request fails, is given up on, or the application ends.
    bool firstDropsCarried[2];
    /// The first drop's line, and the start of every such line.
    std::string firstLine;
    std::string anyFirstLine;
    /// The start of the closing lines, and their two endings.
    std::string closing;
    std::string answered;
    std::string ended;
};

class QueueOverflowTest : public UploadEngineTest {
protected:
    std::vector<Queue> queues() {
        return {
            {"the upload queue",
             [] { platform::Reachability::setOverride(false); },
             [this](int count) { hearPositions(count); },
             // The engine reads its stored queue once: later, a batch of positions arrives.
             [this](int count, bool atLaunch) {
                 atLaunch ? fillPositionsAtLaunch(count) : hearPositions(count);
             },
             [] { return engine().getInternalQueue().size(); },
             201,
             101,
             [this] {
                 backendStores();
                 platform::Reachability::setOverride(true);
                 runFor(std::chrono::minutes(11));
             },
             [this] { return positionsTrulyDropped(); },
             // The upload held back while the network is down carries the first 25 dropped; it
             // is taken back from the transport 600 s after it was made.
             {true, false},
             "[Quorvel]: The upload queue is full (more than 200 positions wait): the oldest 25 "
             "heard positions were dropped and will not reach the backend; until an upload gets "
             "through, every 25 positions more drop 25 again",
             "[Quorvel]: The upload queue is full",
             "[Quorvel]: The upload queue overflowed until ",
             "an upload got through: 125 heard positions were dropped in all and will not reach "
             "the backend",
             "the application ended: 25 heard positions were dropped in all and will not reach "
             "the backend"},
            {"the forwarding queue",
             [] {
                 platform::Reachability::setOverride(false);
                 ForwarderLocation::sharedInstance().setEndpointObject(
                     CustomEndpointBuilder().setUrl(kEndpointUrl).setEnabled(true).build());
             },
             [this](int count) {
                 for (int i = 0; i < count; ++i) {
                     ForwarderLocation::sharedInstance().forwardLocation(nextForward());
                 }
             },
             // At the launch, all but the last wait in the stored queue: the network is down.
             [this](int count, bool atLaunch) {
                 if (atLaunch && count > 1) {
                     std::vector<std::string> waiting;
                     for (int i = 1; i < count; ++i) {
                         waiting.push_back(*nextForward()->serializeJson());
                     }
                     storeForwardQueue(waiting);
                     count = 1;
                 }
                 for (int i = 0; i < count; ++i) {
                     ForwarderLocation::sharedInstance().forwardLocation(nextForward());
                 }
             },
             [] { return storedForwardQueue().size(); },
             300,
             317,
             [this] {
                 fake->on(HttpMethod::Post, kEndpointUrl, FakeReply::empty(200));
                 platform::Reachability::setOverride(true);
                 runFor(std::chrono::minutes(2));
             },
             [this] {
                 std::size_t forwarded = 0;
                 for (const auto& request :
                      fake->requestsMatching(HttpMethod::Post, kEndpointUrl)) {
                     forwarded += json::parse(request.body)["items"].size();
                 }
                 return forwardsHeard - forwarded - storedForwardQueue().size();
             },
             // Nothing is sent while the network is down.
             {false, false},
             "[Quorvel]: The forwarding queue is full (300 forwards wait): the oldest 1 forward "
             "was dropped and will not reach the host's endpoint; until a batch gets through, "
             "every forward more drops the oldest again",
             "[Quorvel]: The forwarding queue is full",
             "[Quorvel]: The forwarding queue overflowed until ",
             "a batch got through: 317 forwards were dropped in all and will not reach the host's "
             "endpoint",
             "the application ended: 1 forward was dropped in all and will not reach the host's "
             "endpoint"},
            {"the activity queue",
             [this] {
                 fake->on(HttpMethod::Post, kMotionUrl, FakeReply::json(503, {{"error", "down"}}));
                 everyChangeGoesUp();
             },
             [this](int count) { hearChanges(count); },
             [this](int count, bool) { fillChanges(count); },
             [] { return PushMotionActivity::shared().queue().size(); },
             500,
             17,
             [this] {
                 fake->on(HttpMethod::Post, kMotionUrl, storeChanges());
                 settle();  // the open upload is answered now, by the recovered backend
                 PushMotionActivity::shared().pingLocationPushed(*position(60 * next));
                 settle();
             },
             [this] { return changesTrulyDropped(); },
             // The open upload carries the first change dropped: in the first streak it gets
             // through, in the second the application ends before its answer.
             {true, true},
             "[Quorvel]: The activity queue is full (500 changes wait): the oldest 1 activity "
             "change was dropped and will not reach the backend; until an upload gets through, "
             "every change more drops the oldest again",
             "[Quorvel]: The activity queue is full",
             "[Quorvel]: The activity queue overflowed until ",
             "an upload got through: 16 activity changes were dropped in all and will not reach "
             "the backend",
             "the application ended: 1 activity change was dropped in all and will not reach the "
             "backend"},
        };
    }

    /// `count` positions more arrive at the upload engine, one minute apart, in one batch.
    void hearPositions(int count) {
        std::vector<std::shared_ptr<PositionModel>> batch;
        for (int i = 0; i < count; ++i) {
            batch.push_back(position(60 * next++));
        }
        arrive(batch);
    }
    /// `count` positions more, as `hearPositions` has them arrive at a launch's start (the engine
    /// has not read its stored queue yet): all but the last written to the stored queue in one
    /// step, as the engine stores them, which it reads when the last arrives. The engine queues a
    /// batch one position at a time, and writes the whole stored queue again for each.
    void fillPositionsAtLaunch(int count) {
        auto& store = PersistentManager::shared();
        auto texts = store.readListString(LocationUploaderKey::positionQueue)
                         .value_or(std::vector<std::string>{});
        for (int i = 1; i < count; ++i) {
            texts.push_back(*position(60 * next++)->serializeJson());
        }
        store.storeListString(LocationUploaderKey::positionQueue, texts);
        hearPositions(1);
        ASSERT_EQ(engine().getInternalQueue().size(), texts.size() + 1)
            << "the engine had read its stored queue before";
    }
    std::size_t positionsTrulyDropped() const {
        return static_cast<std::size_t>(next) - stored.size() - engine().getInternalQueue().size();
    }

    /// Forgets what the activity queue stored (for a case run in a child process of its own).
    static void forgetActivityState() {
        auto& store = PersistentManager::shared();
        auto& push = PushMotionActivity::shared();
        store.removeListString(push.keyQueue);
        store.removeString(push.keyWait);
        store.removeString(push.keyLast);
        store.removeBoolean(push.keySemaphor);
        store.removeDate(push.keyDateSemaphor);
    }
    /// Every change starts before the last released position: each one is queued for upload.
    static void everyChangeGoesUp() {
        const auto far = defaultStartTime() + std::chrono::hours(24 * 365);
        NewVisitEngine::shared().lastAccepted.setPosition(
            std::make_shared<PositionModelWrapped>(position(0), far, far));
    }
    /// The next forward: every other one is the position before it again, as its stay ended.
    std::shared_ptr<PositionModel> nextForward() {
        const bool stayEnded = forwardsHeard++ % 2 == 1;
        const std::int64_t heard = 60 * (stayEnded ? next - 1 : next++);
        return stayEnded ? position(heard, heard + 600) : position(heard);
    }
    /// The next activity change, a minute after the one before.
    std::shared_ptr<ActivityInfo> nextChange() {
        const auto type = next % 2 ? QVMotionType::walking : QVMotionType::running;
        return std::make_shared<ActivityInfo>(
            type, defaultStartTime() + std::chrono::seconds(60 * next++), 0.7);
    }
    /// `count` activity changes more, one minute apart.
    void hearChanges(int count) {
        for (int i = 0; i < count; ++i) {
            PushMotionActivity::shared().pushMotionActivity(nextChange());
        }
    }
    /// `count` activity changes more as `hearChanges` has them, those between the first (which
    /// may open an upload) and the last (which may drop the oldest) written to the queue in one
    /// step, as the device queues them while an upload is open. Each change the device hears
    /// writes the whole stored queue again: a queue filled one change at a time costs as many
    /// writes of up to 500 records.
    void fillChanges(int count) {
        if (count < 3) {
            hearChanges(count);
            return;
        }
        hearChanges(1);
        auto& push = PushMotionActivity::shared();
        ASSERT_FALSE(push.semaphor()) << "an upload is open: the changes in between send nothing";
        ASSERT_FALSE(push.wait()) << "every change goes up";
        ASSERT_LE(push.queue().size() + static_cast<std::size_t>(count - 2),
                  PushMotionActivity::maxQueueLength);
        auto records = push.queue();
        for (const auto& record : records) {
            record->setIsLast(false);
        }
        for (int i = 2; i < count; ++i) {
            records.push_back(nextChange());
        }
        // The newest is the last change heard, and marked so in the queue.
        push.setLast(records.back());
        records.back()->setIsLast(true);
        push.setQueue(std::move(records));
        hearChanges(1);
    }
    /// The backend stores the changes it receives and echoes them, after `delay`.
    platform::FakeHttpTransport::Handler storeChanges(platform::Duration delay = {}) {
        return [this, delay](const auto& r) { return changesStoredFrom(r).after(delay); };
    }
    FakeReply changesStoredFrom(const platform::TransportRequest& r) {
        const json items = json::parse(r.body)["items"];
        for (const auto& item : items) {
            changesStored.insert(item["startedAt"].get<std::string>());
        }
        return FakeReply::json(201, {{"items", items}});
    }
    std::size_t changesTrulyDropped() const {
        return static_cast<std::size_t>(next) - changesStored.size() -
               PushMotionActivity::shared().queue().size();
    }

    std::int64_t next = 0;
    std::size_t forwardsHeard = 0;
    /// The starts of the activity changes the backend stored.
    std::set<std::string> changesStored;
};

/// The count a closing line gives after "...: ".
std::size_t countIn(const std::string& closingEnd) {
    return std::stoul(closingEnd.substr(closingEnd.find(": ") + 2));
}

TEST_F(QueueOverflowTest, EachStreakIsToldOnceAndEndsWithHowManyRecordsWentInAll) {
    for (const Queue& queue : queues()) {
        SCOPED_TRACE(queue.name);
        // A launch of its own for each queue.
        EXPECT_TRUE(runInChild([&] {
                        queue.block();
                        queue.fill(static_cast<int>(queue.full), true);
                        ASSERT_EQ(queue.size(), queue.full);
                        EXPECT_EQ(consoleLinesStartingWith(queue.anyFirstLine), 0u)
                            << "full is no overflow yet";
                        queue.hear(1);
                        EXPECT_EQ(consoleLinesEqualTo(queue.firstLine),
                                  queue.firstDropsCarried[0] ? 0u : 1u);
                        // The same streak: the host is not told again until it ends.
                        queue.hear(queue.beyond - 1);
                        EXPECT_LE(queue.size(), queue.full);
                        EXPECT_EQ(consoleLinesEqualTo(queue.firstLine), 1u);
                        EXPECT_EQ(consoleLinesStartingWith(queue.anyFirstLine), 1u);
                        EXPECT_EQ(consoleLinesStartingWith(queue.closing), 0u);

                        queue.letThrough();
                        EXPECT_EQ(consoleLinesEqualTo(queue.closing + queue.answered), 1u);
                        const std::size_t told = countIn(queue.answered);
                        EXPECT_EQ(queue.trulyDropped(), told);
                        EXPECT_EQ(consoleLinesStartingWith(queue.anyFirstLine), 1u);
                        EXPECT_EQ(consoleLinesStartingWith(queue.closing), 1u)
                            << "one end per streak";

                        // A new streak, which the application's end closes.
                        queue.block();
                        queue.fill(static_cast<int>(queue.full - queue.size()) + 1, false);
                        EXPECT_EQ(consoleLinesEqualTo(queue.firstLine),
                                  queue.firstDropsCarried[1] ? 1u : 2u);
                        platform::Application::shared().terminate();
                        EXPECT_EQ(consoleLinesEqualTo(queue.firstLine), 2u);
                        EXPECT_EQ(consoleLinesEqualTo(queue.closing + queue.ended), 1u);
                        const std::size_t inAll = countIn(queue.answered) + countIn(queue.ended);
                        EXPECT_EQ(queue.trulyDropped(), inAll);
                        platform::Application::shared().terminate();
                        EXPECT_EQ(consoleLinesStartingWith(queue.closing), 2u);
                    }).passed());
    }
}

TEST_F(QueueOverflowTest, APositionDroppedWhileTheUploadUnderWayCarriesItCountsOnlyOnceThatFails) {
    const std::string firstLine =
        "[Quorvel]: The upload queue is full (more than 200 positions wait): the oldest 25 heard "
        "positions were dropped and will not reach the backend; until an upload gets through, "
        "every 25 positions more drop 25 again";
    const std::string anyLine = "[Quorvel]: The upload queue";
    const std::string ended =
        "[Quorvel]: The upload queue overflowed until the application ended: 25 heard positions "
        "were dropped in all and will not reach the backend";
    struct Case {
        const char* name;
        /// The backend's answer to the upload that carries the first 25 positions; the uploads
        /// after it are stored.
        std::function<FakeReply(const json& items)> answer;
        /// Whether the application ends before that answer.
        bool endsFirst;
        /// What the overflow counts of them, with the streak's closing line, and what the
        /// backend did not get of them.
        std::size_t told;
        std::string closing;
        std::size_t lost;
    };
    const auto copiesOf = [this](const json& items) {
        return FakeReply::json(201, {{"items", store(items)}});
    };
    const auto status = [](int code) {
        return [code](const json&) { return FakeReply::json(code, json::object()); };
    };
    const Case cases[] = {
        {"stored", copiesOf, false, 0, "", 0},
        {"a backend that fails", status(503), false, 25, ended, 25},
        {"a rate limit", status(429), false, 25, ended, 25},
        {"a lost connection", [](const json&) { return FakeReply::noReply(); }, false, 25, ended,
         25},
        {"an answer that confirms 10 of them",
         [&](const json& items) {
             return copiesOf(json(std::vector<json>(items.begin(), items.begin() + 10)));
         },
         false, 15,
         "[Quorvel]: The upload queue overflowed until an upload got through: 15 heard positions "
         "were dropped in all and will not reach the backend",
         15},
        // Had they waited in the queue, the refusal would have dropped them as well.
        {"refused", status(400), false, 0, "", 25},
        {"the application ends first", copiesOf, true, 25, ended, 25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A launch of its own for each case.
        EXPECT_TRUE(runInChild([&] {
                        forgetEngineState();
                        int uploads = 0;
                        fake->on(HttpMethod::Post, kPositionsUrl, [&](const auto& r) {
                            const json items = json::parse(r.body)["items"];
                            return ++uploads == 1 ? c.answer(items) : copiesOf(items);
                        });
                        fillPositionsAtLaunch(201);  // the upload of the first 25 goes out
                        hearPositions(1);            // and they are dropped
                        ASSERT_EQ(engine().getInternalQueue().size(), 177u);
                        EXPECT_EQ(consoleLinesStartingWith(anyLine), 0u)
                            << "the upload under way may still deliver them";
                        if (!c.endsFirst) {
                            settle();
                            ASSERT_GE(uploads, 1);
                        }
                        platform::Application::shared().terminate();
                        EXPECT_EQ(consoleLinesEqualTo(firstLine), c.told == 25 ? 1u : 0u);
                        EXPECT_EQ(consoleLinesStartingWith(anyLine), c.told > 0 ? 2u : 0u);
                        if (!c.closing.empty()) {
                            EXPECT_EQ(consoleLinesEqualTo(c.closing), 1u);
                        }
                        EXPECT_EQ(positionsTrulyDropped(), c.lost);
                    }).passed());
    }
}

TEST_F(QueueOverflowTest, AnUploadHeldBackOfflineDeliversWhatItCarriesOrIsTakenBackAndCountsIt) {
    const std::string anyLine = "[Quorvel]: The upload queue";
    for (const bool drained : {true, false}) {
        SCOPED_TRACE(drained ? "another request drains it" : "taken back after 600 s");
        EXPECT_TRUE(runInChild([&] {
                        forgetEngineState();
                        backendStores();
                        platform::Reachability::setOverride(false);
                        fillPositionsAtLaunch(201);  // held back, with the first 25
                        hearPositions(1);            // which are dropped
                        settle();
                        EXPECT_EQ(posts().size(), 0u);
                        platform::Reachability::setOverride(true);
                        if (drained) {
                            // A request of the device goes out: the one held back goes first.
                            ModuleRegisteredConn::sharedInstance().getLocationHistory(
                                defaultStartTime(), defaultStartTime() + std::chrono::hours(1),
                                QVSort::byTimeAscending, 10, 0, [](auto, auto) {});
                            settle();
                            ASSERT_GE(posts().size(), 1u);
                            EXPECT_EQ(json::parse(posts().front().body)["items"][0]["timestamp"],
                                      at(0));
                        }
                        runFor(std::chrono::minutes(11));
                        platform::Application::shared().terminate();
                        EXPECT_EQ(consoleLinesStartingWith(anyLine), drained ? 0u : 2u);
                        EXPECT_EQ(consoleLinesEqualTo(
                                      "[Quorvel]: The upload queue overflowed until an upload got "
                                      "through: 25 heard positions were dropped in all and will "
                                      "not reach the backend"),
                                  drained ? 0u : 1u);
                        EXPECT_EQ(positionsTrulyDropped(), drained ? 0u : 25u);
                    }).passed());
    }
}

TEST_F(QueueOverflowTest, AChangeDroppedWhileAnOpenUploadCarriesItCountsOnlyOnceNoneBringsIt) {
    const std::string firstLine =
        "[Quorvel]: The activity queue is full (500 changes wait): the oldest 1 activity change "
        "was dropped and will not reach the backend; until an upload gets through, every change "
        "more drops the oldest again";
    const std::string anyLine = "[Quorvel]: The activity queue";
    const std::string ended =
        "[Quorvel]: The activity queue overflowed until the application ended: 1 activity change "
        "was dropped in all and will not reach the backend";
    struct Case {
        const char* name;
        /// The backend's answers to the uploads, in order (the first carries the first change).
        std::vector<std::function<FakeReply(const platform::TransportRequest&)>> answers;
        /// A second upload starts once the first is older than the flag's time-out, before the
        /// first change is dropped, so that both carry it.
        bool twoUploads;
        /// Whether the application ends before the answers.
        bool endsFirst;
        /// Whether the first change counts as dropped.
        bool dropped;
    };
    using std::chrono::seconds;
    const auto stored = [this](seconds delay) { return storeChanges(delay); };
    const auto failing = [](seconds delay) {
        return [delay](const platform::TransportRequest&) {
            return FakeReply::json(503, {{"error", "down"}}).after(delay);
        };
    };
    const auto lost = [](const platform::TransportRequest&) { return FakeReply::noReply(); };
    const auto withoutIt = [](const platform::TransportRequest&) {
        return FakeReply::json(201, {{"items", json::array()}});
    };
    const Case cases[] = {
        {"stored", {stored(seconds(0))}, false, false, false},
        {"a backend that fails", {failing(seconds(0))}, false, false, true},
        {"a lost connection", {lost}, false, false, true},
        {"an answer without it", {withoutIt}, false, false, true},
        {"the application ends first", {stored(seconds(0))}, false, true, true},
        {"the first of two fails, the second brings it",
         {failing(seconds(2000)), stored(seconds(10))},
         true,
         false,
         false},
        {"the second of two fails, the first brings it",
         {stored(seconds(2000)), failing(seconds(10))},
         true,
         false,
         false},
        {"both fail", {failing(seconds(2000)), failing(seconds(10))}, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A launch of its own for each case.
        EXPECT_TRUE(runInChild([&] {
                        forgetActivityState();
                        auto configuration = platform::HttpSession::shared().configuration();
                        configuration.timeout = std::chrono::hours(3);
                        platform::HttpSession::shared().setConfiguration(configuration);
                        std::size_t uploads = 0;
                        fake->on(HttpMethod::Post, kMotionUrl, [&](const auto& r) {
                            return c.answers.at(std::min(uploads++, c.answers.size() - 1))(r);
                        });
                        everyChangeGoesUp();
                        hearChanges(1);  // the first upload carries it
                        if (c.twoUploads) {
                            settle();
                            runFor(std::chrono::seconds(1801));
                            hearChanges(1);  // so does the second
                            settle();
                            ASSERT_EQ(uploads, 2u);
                        }
                        fillChanges(static_cast<int>(PushMotionActivity::maxQueueLength) -
                                    (c.twoUploads ? 1 : 0));
                        ASSERT_EQ(PushMotionActivity::shared().queue().size(), 500u);
                        EXPECT_EQ(consoleLinesStartingWith(anyLine), 0u)
                            << "an open upload may still bring it";
                        if (!c.endsFirst) {
                            runFor(std::chrono::seconds(300));
                            ASSERT_EQ(uploads, c.answers.size());
                        }
                        platform::Application::shared().terminate();
                        EXPECT_EQ(consoleLinesEqualTo(firstLine), c.dropped ? 1u : 0u);
                        EXPECT_EQ(consoleLinesEqualTo(ended), c.dropped ? 1u : 0u);
                        EXPECT_EQ(consoleLinesStartingWith(anyLine), c.dropped ? 2u : 0u);
                        EXPECT_EQ(changesTrulyDropped(), c.dropped ? 1u : 0u);
                    }).passed());
    }
}

TEST_F(QueueOverflowTest,
       AnUploadThatGetsThroughWhileAnotherCarriesADroppedChangeEndsItsStreakLater) {
    // The first upload carries the first change, dropped at once; its answer comes 2000 s later.
    // A second upload, once the first is older than the flag's time-out, gets through meanwhile.
    const std::string anyLine = "[Quorvel]: The activity queue";
    const std::string closing =
        "[Quorvel]: The activity queue overflowed until an upload got through: 2 activity changes "
        "were dropped in all and will not reach the backend";
    auto configuration = platform::HttpSession::shared().configuration();
    configuration.timeout = std::chrono::hours(3);
    platform::HttpSession::shared().setConfiguration(configuration);
    int uploads = 0;
    fake->on(HttpMethod::Post, kMotionUrl, [&](const auto& r) {
        return ++uploads == 1
                   ? FakeReply::json(503, {{"error", "down"}}).after(std::chrono::seconds(2000))
                   : changesStoredFrom(r).after(std::chrono::seconds(10));
    });
    everyChangeGoesUp();
    fillChanges(501);
    settle();
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 0u);
    runFor(std::chrono::seconds(1801));
    hearChanges(1);  // drops the second change, which no upload carries; the second upload starts
    settle();
    ASSERT_EQ(uploads, 2);
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 1u);
    runFor(std::chrono::seconds(60));
    EXPECT_LT(PushMotionActivity::shared().queue().size(), 500u) << "an upload got through";
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 1u) << "the first change is still undecided";
    runFor(std::chrono::seconds(300));  // the first upload fails
    EXPECT_EQ(consoleLinesEqualTo(closing), 1u);
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 2u);
    EXPECT_EQ(changesTrulyDropped(), 2u);
    platform::Application::shared().terminate();
    EXPECT_EQ(consoleLinesStartingWith(anyLine), 2u);
}

}  // namespace
