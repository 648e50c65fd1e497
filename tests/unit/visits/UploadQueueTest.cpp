// The upload queue's insert-or-replace rule, its removals, and what survives a relaunch: the
// stored list of texts, read back, with damaged or out-of-order entries left out.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/QVDateFormatter.h"
#include "platform/coredata/CoreData.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"
#include "visits/LocationUploaderQueue.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

// Store key shared by every queue in this file; each case clears it first, so a new queue starts
// from an empty stored list.
const std::string kKey = "keyPositionQueue";

/// Wire time `s` seconds after the tests' start instant.
std::string at(int s) {
    // Queue entries are compared by these texts, so removeWithTimestamps and getTimestamp are
    // checked against at(...) values.
    return QVDateFormatter::stringFromDate(defaultStartTime() + std::chrono::seconds(s));
}

// Without confirmedAt the confirmation equals the timestamp, so position(t) is a point with no
// stay and reads back as "t/t".
std::shared_ptr<PositionModel> position(int timestamp, std::optional<int> confirmedAt = {}) {
    return std::make_shared<PositionModel>(
        PositionModel::fromJson({{"timestamp", at(timestamp)},
                                 {"confirmedAt", at(confirmedAt.value_or(timestamp))},
                                 {"lat", 45.0},
                                 {"lng", 9.0}}));
}

/// Each entry as "timestamp/confirmedAt" in seconds after the start.
std::vector<std::string> entries(const LocationUploaderQueue& queue) {
    std::vector<std::string> out;
    for (const auto& p : queue.getQueue()) {
        // Whole seconds from the start, truncated; every queued entry is expected to carry both
        // times, since the optionals are dereferenced unchecked.
        auto secs = [](platform::TimePoint t) {
            return std::to_string(static_cast<long>(platform::toEpochSeconds(t) -
                                                    platform::toEpochSeconds(defaultStartTime())));
        };
        out.push_back(secs(*p->getDateFromTimestamp()) + "/" + secs(*p->getConfirmedAt()));
    }
    return out;
}

// "<absent>" tells a missing key apart from an empty stored list, which is what an emptied queue
// must leave behind.
std::vector<std::string> stored() {
    return PersistentManager::shared().readListString(kKey).value_or(
        std::vector<std::string>{"<absent>"});
}

class UploadQueueTest : public PlatformTest {};

// confirmedAt left empty means the same as the timestamp; expected lists the entries in queue
// order after the insert.
struct InsertCase {
    const char* name;
    int timestamp;
    std::optional<int> confirmedAt;
    std::vector<std::string> expected;
};

// The newest entry's confirmation, 400, is the bar. A timestamp equal to it is discarded and 401
// is appended. The same timestamp 100 replaces only with a confirmation later than 400, and
// anything older than the newest entry is dropped even where it would fit.
TEST_F(UploadQueueTest, InsertOrReplaceKeepsTheTimeOrder) {
    // The queue holds 0/0 and 100/400 (a stay of 300 s) before each case.
    const std::vector<InsertCase> cases = {
        {"same timestamp, later confirmation replaces", 100, 500, {"0/0", "100/500"}},
        {"same timestamp, same confirmation is discarded", 100, 400, {"0/0", "100/400"}},
        {"same timestamp, earlier confirmation is discarded", 100, 300, {"0/0", "100/400"}},
        {"timestamp at the newest confirmation is discarded", 400, {}, {"0/0", "100/400"}},
        {"one second later is appended", 401, {}, {"0/0", "100/400", "401/401"}},
        {"inside the newest stay is discarded", 200, {}, {"0/0", "100/400"}},
        {"older than the newest is discarded though it fits between", 50, {}, {"0/0", "100/400"}},
        {"confirmation before the timestamp is discarded", 600, 599, {"0/0", "100/400"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before constructing, so the queue reads an empty store and each case starts from
        // the same two entries.
        PersistentManager::shared().removeListString(kKey);
        LocationUploaderQueue queue(kKey);
        queue.addOrUpdateLast(position(0));
        queue.addOrUpdateLast(position(100, 400));
        queue.addOrUpdateLast(position(c.timestamp, c.confirmedAt));
        EXPECT_EQ(entries(queue), c.expected);
        // A second queue on the same key reads the store back, which shows that every insert or
        // replacement was persisted.
        EXPECT_EQ(entries(LocationUploaderQueue(kKey)), c.expected) << "as stored";
    }
}

// addFirst needs a confirmation strictly earlier than the first entry's timestamp (500) and no
// earlier than its own timestamp. For example 0/400 goes in, while 0/500 is refused.
TEST_F(UploadQueueTest, AddFirstOnlyWhereTheOrderHolds) {
    // The queue holds 500/500 and 600/700 before each case.
    const std::vector<InsertCase> cases = {
        {"a stay confirmed before the first entry goes first",
         0,
         400,
         {"0/400", "500/500", "600/700"}},
        {"confirmed at the first entry's timestamp is refused", 0, 500, {"500/500", "600/700"}},
        {"the first entry's own timestamp is refused", 500, 500, {"500/500", "600/700"}},
        {"newer than the first entry is refused", 550, {}, {"500/500", "600/700"}},
        {"confirmation before the timestamp is refused", 100, 99, {"500/500", "600/700"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PersistentManager::shared().removeListString(kKey);
        LocationUploaderQueue queue(kKey);
        queue.addOrUpdateLast(position(500));
        queue.addOrUpdateLast(position(600, 700));
        // addFirst returns true exactly in the cases where the entry was added, that is, where
        // three entries are expected.
        EXPECT_EQ(queue.addFirst(position(c.timestamp, c.confirmedAt)), c.expected.size() == 3);
        EXPECT_EQ(entries(queue), c.expected);
        EXPECT_EQ(entries(LocationUploaderQueue(kKey)), c.expected) << "as stored";
    }
    PersistentManager::shared().removeListString(kKey);
    LocationUploaderQueue empty(kKey);
    // An empty queue has no first entry to compare with, so any well-formed stay is accepted.
    EXPECT_TRUE(empty.addFirst(position(0, 400)));
    EXPECT_EQ(entries(empty), std::vector<std::string>{"0/400"});
}

TEST_F(UploadQueueTest, RefusesPositionsThatCannotTravel) {
    LocationUploaderQueue queue(kKey);
    // No timestamp, an unparsable timestamp, and a NaN latitude that cannot be serialized: the
    // queue ignores each of these.
    auto noTimestamp = std::make_shared<PositionModel>(PositionModel::fromJson({{"lat", 1.0}}));
    auto unreadable = std::make_shared<PositionModel>(
        PositionModel::fromJson({{"timestamp", "yesterday"}, {"lat", 1.0}}));
    auto unwritable = position(10);
    unwritable->values()["lat"] = std::nan("");
    for (const auto& p : {noTimestamp, unreadable, unwritable}) {
        queue.addOrUpdateLast(p);
    }
    EXPECT_TRUE(queue.isEmpty());
    // An entry equal in both times is fine in an empty queue.
    queue.addOrUpdateLast(position(20, 20));
    EXPECT_EQ(entries(queue), std::vector<std::string>{"20/20"});
}

TEST_F(UploadQueueTest, RemovalsFromTheFront) {
    LocationUploaderQueue queue(kKey);
    for (int i = 0; i < 5; ++i) {
        queue.addOrUpdateLast(position(i * 60));
    }
    // With only five entries, asking for 25 returns all five.
    EXPECT_EQ(queue.readUpTo(25).size(), 5u);
    EXPECT_EQ(queue.count(), 5u) << "reading leaves the entries queued";
    // Removing zero entries succeeds and changes nothing.
    EXPECT_TRUE(queue.removeUpto(0));
    EXPECT_EQ(queue.count(), 5u);
    // Drops the two oldest entries, 0 and 60.
    EXPECT_TRUE(queue.removeUpto(2));
    EXPECT_EQ(entries(queue), (std::vector<std::string>{"120/120", "180/180", "240/240"}));
    auto first = queue.removeAndReturnFirst();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getTimestamp(), at(120));
    // A timestamp that is not queued (999) is ignored; only the entries actually removed are
    // returned.
    auto removed = queue.removeWithTimestamps({at(240), at(999)});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(entries(queue), std::vector<std::string>{"180/180"});
    EXPECT_FALSE(queue.removeUpto(3)) << "fewer than asked: all go, false";
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_EQ(stored(), std::vector<std::string>{}) << "an emptied queue is an empty list";

    // Taking from an empty queue writes nothing.
    int saves = 0;
    // Counts committed saves, so any write to the store while taking from the empty queue would
    // show.
    platform::CoreDataFaults::setSaveStepHook(
        [&](platform::SaveStep step) { saves += step == platform::SaveStep::Committed; });
    EXPECT_FALSE(queue.removeAndReturnFirst());
    platform::CoreDataFaults::setSaveStepHook(nullptr);
    EXPECT_EQ(saves, 0);
}

TEST_F(UploadQueueTest, RelaunchReadsTheStoredTextsAndDropsDamagedEntries) {
    {
        LocationUploaderQueue queue(kKey);
        queue.addOrUpdateLast(position(0));
        queue.addOrUpdateLast(position(60, 200));
        queue.addOrUpdateLast(position(300));
    }
    auto texts = stored();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(entries(LocationUploaderQueue(kKey)),
              (std::vector<std::string>{"0/0", "60/200", "300/300"}));

    // A store written by an earlier version, with a damaged text, an entry without timestamp and
    // one that goes back in time.
    PersistentManager::shared().storeListString(
        kKey, {texts[0], "{not json", R"({"lat":1.0})", texts[1], *position(100)->serializeJson(),
               texts[2]});
    // Loading skips "{not json", the entry without a timestamp, and 100/100, because 100 falls
    // before the confirmation 200 of the entry ahead of it.
    LocationUploaderQueue queue(kKey);
    EXPECT_EQ(entries(queue), (std::vector<std::string>{"0/0", "60/200", "300/300"}));
    // Loading rewrites the store, so only the three valid texts remain, in their original order.
    EXPECT_EQ(stored(), texts) << "the dropped entries leave the store too";
}

}  // namespace
