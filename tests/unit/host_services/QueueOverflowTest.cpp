// What the host's console says of an overflow of each bounded queue of heard records (the upload
// queue, the forwarding queue, the activity queue): the first drop of a streak once, with how many
// records went, and the streak's end with how many went in all, when an answer takes a batch off
// the queue or when the application ends. The count is what was truly dropped: records heard that
// neither reached their destination nor wait in the queue (the forwarding queue counts forwards:
// a position goes there when it is heard and again when its stay ends).
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_services/CustomEndpointBuilder.h"
#include "host_services/ForwarderLocation.h"
#include "motion/PushMotionActivity.h"
#include "platform/app/Application.h"
#include "positions/PositionPersistence.h"
#include "support/ConsoleLines.h"
#include "support/TestSupport.h"
#include "transport/CustomEndpoint.h"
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
    /// The records queued.
    std::function<std::size_t()> size;
    /// The most records the queue holds before an arrival drops some.
    std::size_t full;
    /// Records heard beyond full in the first streak (the upload queue drops 25 at a time, the
    /// others one per record).
    int beyond;
    /// An answer takes a batch off the queue.
    std::function<void()> letThrough;
    /// The records heard that neither reached their destination nor wait in the queue; null
    /// where the row cannot tell.
    std::function<std::size_t()> trulyDropped;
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
            {"the upload queue", [] { platform::Reachability::setOverride(false); },
             [this](int count) {
                 std::vector<std::shared_ptr<PositionModel>> batch;
                 for (int i = 0; i < count; ++i) {
                     batch.push_back(position(60 * next++));
                 }
                 arrive(batch);
             },
             [] { return engine().getInternalQueue().size(); }, 201, 101,
             [this] {
                 backendStores();
                 platform::Reachability::setOverride(true);
                 runFor(std::chrono::minutes(11));
             },
             [this] {
                 return static_cast<std::size_t>(next) - stored.size() -
                        engine().getInternalQueue().size();
             },
             "[Quorvel]: The upload queue is full (more than 200 positions wait): the oldest 25 "
             "heard positions were dropped and will not reach the backend; until an upload gets "
             "through, every 25 positions more drop 25 again",
             "[Quorvel]: The upload queue is full", "[Quorvel]: The upload queue overflowed until ",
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
             // Every other forward is the position before it again, as its stay ended.
             [this](int count) {
                 for (int i = 0; i < count; ++i, ++forwardsHeard) {
                     const bool stayEnded = forwardsHeard % 2 == 1;
                     const std::int64_t heard = 60 * (stayEnded ? next - 1 : next++);
                     ForwarderLocation::sharedInstance().forwardLocation(
                         stayEnded ? position(heard, heard + 600) : position(heard));
                 }
             },
             [] { return storedForwardQueue().size(); }, 300, 317,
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
                 // Every change starts before the last released position: each one goes up.
                 const auto far = defaultStartTime() + std::chrono::hours(24 * 365);
                 NewVisitEngine::shared().lastAccepted.setPosition(
                     std::make_shared<PositionModelWrapped>(position(0), far, far));
             },
             [this](int count) {
                 for (int i = 0; i < count; ++i) {
                     const auto type = next % 2 ? QVMotionType::walking : QVMotionType::running;
                     PushMotionActivity::shared().pushMotionActivity(std::make_shared<ActivityInfo>(
                         type, defaultStartTime() + std::chrono::seconds(60 * next++), 0.7));
                 }
             },
             [] { return PushMotionActivity::shared().queue().size(); }, 500, 17,
             [this] {
                 fake->on(HttpMethod::Post, kMotionUrl, [](const auto& r) {
                     return FakeReply::json(201, {{"items", json::parse(r.body)["items"]}});
                 });
                 settle();  // the failed upload's answer
                 PushMotionActivity::shared().pingLocationPushed(*position(60 * next));
                 settle();
             },
             // The first change is dropped while the open upload carries it: that upload gets
             // through (it is answered after the backend recovers), yet the change counts as
             // dropped.
             nullptr,
             "[Quorvel]: The activity queue is full (500 changes wait): the oldest 1 activity "
             "change was dropped and will not reach the backend; until an upload gets through, "
             "every change more drops the oldest again",
             "[Quorvel]: The activity queue is full",
             "[Quorvel]: The activity queue overflowed until ",
             "an upload got through: 17 activity changes were dropped in all and will not reach "
             "the backend",
             "the application ended: 1 activity change was dropped in all and will not reach the "
             "backend"},
        };
    }

    std::int64_t next = 0;
    std::size_t forwardsHeard = 0;
};

/// The count a closing line gives after "...: ".
std::size_t countIn(const std::string& closingEnd) {
    return std::stoul(closingEnd.substr(closingEnd.find(": ") + 2));
}

/// What `queue` truly dropped; `told` where the row cannot tell.
std::size_t trulyDropped(const Queue& queue, std::size_t told) {
    return queue.trulyDropped ? queue.trulyDropped() : told;
}

TEST_F(QueueOverflowTest, EachStreakIsToldOnceAndEndsWithHowManyRecordsWentInAll) {
    for (const Queue& queue : queues()) {
        SCOPED_TRACE(queue.name);
        // A launch of its own for each queue.
        EXPECT_TRUE(runInChild([&] {
                        queue.block();
                        queue.hear(static_cast<int>(queue.full));
                        ASSERT_EQ(queue.size(), queue.full);
                        EXPECT_EQ(consoleLinesStartingWith(queue.anyFirstLine), 0u)
                            << "full is no overflow yet";
                        queue.hear(1);
                        EXPECT_EQ(consoleLinesEqualTo(queue.firstLine), 1u);
                        // The same streak: the host is not told again until it ends.
                        queue.hear(queue.beyond - 1);
                        EXPECT_LE(queue.size(), queue.full);
                        EXPECT_EQ(consoleLinesStartingWith(queue.anyFirstLine), 1u);
                        EXPECT_EQ(consoleLinesStartingWith(queue.closing), 0u);

                        queue.letThrough();
                        EXPECT_EQ(consoleLinesEqualTo(queue.closing + queue.answered), 1u);
                        const std::size_t told = countIn(queue.answered);
                        EXPECT_EQ(trulyDropped(queue, told), told);
                        EXPECT_EQ(consoleLinesStartingWith(queue.closing), 1u)
                            << "one end per streak";

                        // A new streak, which the application's end closes.
                        queue.block();
                        queue.hear(static_cast<int>(queue.full - queue.size()) + 1);
                        EXPECT_EQ(consoleLinesEqualTo(queue.firstLine), 2u);
                        platform::Application::shared().terminate();
                        EXPECT_EQ(consoleLinesEqualTo(queue.closing + queue.ended), 1u);
                        const std::size_t inAll = countIn(queue.answered) + countIn(queue.ended);
                        EXPECT_EQ(trulyDropped(queue, inAll), inAll);
                        platform::Application::shared().terminate();
                        EXPECT_EQ(consoleLinesStartingWith(queue.closing), 2u);
                    }).passed());
    }
}

}  // namespace
