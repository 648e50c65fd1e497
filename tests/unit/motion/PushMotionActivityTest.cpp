/*
 * Drives the shared PushMotionActivity through what it does with each motion change. Changes to
 * still, and changes starting before the last record, are dropped. Changes that started before the
 * visit engine's last accepted position (during a stay, before its confirmation time) join the
 * queue and start an upload, while later ones wait as a single record until a position after their
 * start is pushed. Only the newest record is flagged last, and the queue is bounded. Uploads pass
 * a lock that a stale lock time no longer holds, and server echoes remove records by their start
 * to the second. The fixture clears the singleton before each scenario, counts uploads through
 * background tasks begun under the push's identifier, and reads persisted keys back to check
 * write-through and a relaunch.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "MotionTestSupport.h"
#include "diagnostics/QVDateFormatter.h"
#include "motion/PushMotionActivity.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"
#include "storage/PersistentManager.h"
#include "visits/NewVisitEngine.h"

using nlohmann::json;
using quorvel::ActivityInfo;
using quorvel::NewVisitEngine;
using quorvel::PersistentManager;
using quorvel::PositionModel;
using quorvel::PositionModelWrapped;
using quorvel::PushMotionActivity;
using quorvel::QVDateFormatter;
using quorvel::QVMotionType;
using quorvel::test::positionAt;
namespace platform = quorvel::platform;

namespace {

std::shared_ptr<ActivityInfo> change(QVMotionType type, double start, double value = 0.8) {
    return std::make_shared<ActivityInfo>(
        type, quorvel::test::defaultStartTime() + platform::seconds(start), value);
}

class PushMotionActivityTest : public quorvel::test::MotionTest {
protected:
    // A reference to the process-wide instance, so its state carries over between cases unless
    // reset() clears it.
    PushMotionActivity& push = PushMotionActivity::shared();

    /// The visit engine's last accepted position at `s` (none: no position was ever accepted).
    static void accepted(std::optional<double> s) {
        // Both times of the wrapped position are s, so whichever of them the push compares
        // against, a change is measured against s.
        auto& holder = NewVisitEngine::shared().lastAccepted;
        if (!s) {
            // With no time the holder is emptied, the state in which a change only moves the last
            // record.
            holder.delete_();
            return;
        }
        const auto t = at(*s);
        holder.setPosition(std::make_shared<PositionModelWrapped>(positionAt(*s), t, t));
    }
    // Brings the singleton to an empty state: no waiting or last record, an empty queue, the lock
    // free with no lock time, and no accepted position.
    void reset() {
        push.setWait(nullptr);
        push.setLast(nullptr);
        push.setQueue({});
        push.setSemaphor(true);
        push.setDateSemaphor(std::nullopt);
        accepted(std::nullopt);
        // The background task counter only grows over the whole run, so sends() counts from this
        // snapshot.
        sendsBefore_ = uploadsBegun();
    }
    /// Uploads of the queue since the last reset(): each runs under a background task of its own.
    std::uint64_t sends() const { return uploadsBegun() - sendsBefore_; }
    static std::uint64_t uploadsBegun() {
        return platform::Application::shared().backgroundTasksBegun(
            PushMotionActivity::shared().keyTimeIdentifier);
    }

private:
    std::uint64_t sendsBefore_ = 0;

protected:
    /// Starts (seconds from the test's start) of the queued records, oldest first.
    std::vector<double> queuedStarts() {
        std::vector<double> starts;
        for (const auto& r : push.queue()) {
            starts.push_back(platform::toEpochSeconds(r->startingDate()) -
                             platform::toEpochSeconds(quorvel::test::defaultStartTime()));
        }
        return starts;
    }
    // A missing key reads as an empty list, so a queue never written and an empty one look alike.
    static std::vector<std::string> storedQueue() {
        return PersistentManager::shared()
            .readListString("PushMotionActivity.queue")
            .value_or(std::vector<std::string>{});
    }
};

// Each case pushes one change into a prepared state: a last record's start, an accepted position's
// time and some queued starts. With a position accepted at 100, a walking change at 50 goes behind
// a queued 5 and the queue is sent once, while a change at 100 or 150 becomes the waiting record
// and nothing is sent.
TEST_F(PushMotionActivityTest, WhatBecomesOfAChange) {
    struct Case {
        const char* what;
        std::optional<double> lastStart;
        std::optional<double> acceptedAt;
        std::vector<double> queued;
        QVMotionType type;
        double start;
        // Expected afterwards.
        std::optional<double> last;
        std::optional<double> wait;
        std::vector<double> queue;
        std::size_t sends;
    };
    const Case cases[] = {
        {"a change to still is dropped", 10, 100, {}, QVMotionType::still, 50, 10, {}, {}, 0},
        {"a start before the last record is dropped",
         60,
         100,
         {},
         QVMotionType::walking,
         50,
         60,
         {},
         {},
         0},
        {"no accepted position: the last record only",
         10,
         std::nullopt,
         {},
         QVMotionType::walking,
         50,
         50,
         {},
         {},
         0},
        {"before the last accepted position: queued and sent",
         10,
         100,
         {5},
         QVMotionType::walking,
         50,
         50,
         {},
         {5, 50},
         1},
        {"a start equal to the last record's passes",
         50,
         100,
         {},
         QVMotionType::running,
         50,
         50,
         {},
         {50},
         1},
        {"at the time of the last accepted position: waits",
         10,
         100,
         {},
         QVMotionType::automotive,
         100,
         100,
         100,
         {},
         0},
        {"after it: waits", 10, 100, {}, QVMotionType::cycling, 150, 150, 150, {}, 0},
        {"a queued record with that start stands for it, the queue is sent all the same",
         10,
         100,
         {50},
         QVMotionType::walking,
         50,
         50,
         {},
         {50},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        // Only the start of the previous last record matters here; its type is arbitrary.
        if (c.lastStart) {
            push.setLast(change(QVMotionType::running, *c.lastStart));
        }
        accepted(c.acceptedAt);
        std::vector<std::shared_ptr<ActivityInfo>> queued;
        for (double s : c.queued) {
            queued.push_back(change(QVMotionType::running, s, 0.5));
            queued.back()->setIsLast(true);
        }
        // setQueue replaces the whole queue, so each case starts with exactly its listed records.
        push.setQueue(queued);

        auto ma = change(c.type, c.start);
        push.pushMotionActivity(ma);

        // Presence is compared first so the start is read only when a record exists.
        ASSERT_EQ(bool(push.last()), bool(c.last));
        if (c.last) {
            EXPECT_EQ(push.last()->startingDate(), at(*c.last));
        }
        ASSERT_EQ(bool(push.wait()), bool(c.wait));
        if (c.wait) {
            // The waiting record is the very object handed in, and it carries the last flag though
            // it is not queued.
            EXPECT_EQ(push.wait(), ma);
            EXPECT_TRUE(ma->isLast());
        }
        EXPECT_EQ(queuedStarts(), c.queue);
        EXPECT_EQ(sends(), c.sends);
        // The stored list holds what the queue holds.
        EXPECT_EQ(storedQueue().size(), c.queue.size());
    }
}

// The stay's confirmation time counts, not its start. A change at 300 comes after the stay began
// at 100, yet it is queued because the stay was confirmed at 400.
TEST_F(PushMotionActivityTest, DuringAStayTheConfirmationTimeOfTheStayCounts) {
    reset();
    // A stay that began at 100 s and was last confirmed at 400 s.
    auto stay = positionAt(100);
    stay->setConfirmedAt(at(400));
    NewVisitEngine::shared().lastAccepted.setPosition(
        std::make_shared<PositionModelWrapped>(stay, at(100), at(400)));
    push.pushMotionActivity(change(QVMotionType::walking, 300));
    EXPECT_FALSE(push.wait());
    EXPECT_EQ(queuedStarts(), (std::vector<double>{300}));

    // A change after that waits, until the stay is released confirmed past its start.
    auto later = change(QVMotionType::automotive, 500);
    // At 500 the change is past the confirmation at 400, so it waits.
    push.pushMotionActivity(later);
    EXPECT_EQ(push.wait(), later);
    auto confirmed = positionAt(100);
    confirmed->setConfirmedAt(at(450));
    // A confirmation at 450 is still before the waiting change's 500, so the change stays; at 600
    // it is handed to the queue behind 300.
    push.pingLocationPushed(*confirmed);
    EXPECT_EQ(push.wait(), later);
    confirmed->setConfirmedAt(at(600));
    push.pingLocationPushed(*confirmed);
    EXPECT_FALSE(push.wait());
    EXPECT_EQ(queuedStarts(), (std::vector<double>{300, 500}));
}

TEST_F(PushMotionActivityTest, OnlyTheNewestChangeIsMarkedLast) {
    reset();
    // With the position accepted at 1000, both changes come before it and go straight to the
    // queue.
    accepted(1000);
    auto first = change(QVMotionType::walking, 10);
    auto second = change(QVMotionType::automotive, 20);
    push.pushMotionActivity(first);
    EXPECT_TRUE(first->isLast());
    push.pushMotionActivity(second);
    // Queuing the newer change takes the flag from the older one. The stored list shows the same
    // flags, read back oldest first.
    EXPECT_FALSE(first->isLast());
    EXPECT_TRUE(second->isLast());
    auto stored = storedQueue();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_FALSE(ActivityInfo::fromJson(stored[0])->isLast());
    EXPECT_TRUE(ActivityInfo::fromJson(stored[1])->isLast());
    // The last record is stored as it was handed in (not yet marked).
    EXPECT_FALSE(
        ActivityInfo::fromJson(*PersistentManager::shared().readString("PushMotionActivity.Last"))
            ->isLast());
}

TEST_F(PushMotionActivityTest, AWaitingChangeIsHandedOnNeverDropped) {
    reset();
    accepted(100);
    auto waiting = change(QVMotionType::walking, 150);
    push.pushMotionActivity(waiting);
    ASSERT_EQ(push.wait(), waiting);

    // A position accepted at the waiting change's start does not hand it on; a later one does.
    push.pingLocationPushed(*positionAt(150));
    EXPECT_EQ(push.wait(), waiting);
    EXPECT_TRUE(push.queue().empty());
    push.pingLocationPushed(*positionAt(160));
    EXPECT_FALSE(push.wait());
    EXPECT_FALSE(PersistentManager::shared().readString("PushMotionActivity.Wait"));
    // The waiting record joins the queue, its stored copy is removed and one upload follows.
    EXPECT_EQ(queuedStarts(), (std::vector<double>{150}));
    EXPECT_TRUE(waiting->isLast()) << "still the newest change";
    EXPECT_EQ(sends(), 1u);

    // A waiting change superseded by the next change goes to the queue with it.
    reset();
    accepted(100);
    auto first = change(QVMotionType::walking, 150);
    auto second = change(QVMotionType::automotive, 170);
    push.pushMotionActivity(first);
    push.pushMotionActivity(second);
    // The change at 170 also comes after the accepted 100, so it takes the waiting place and moves
    // 150 into the queue, and the flag goes with it.
    EXPECT_EQ(push.wait(), second);
    EXPECT_EQ(queuedStarts(), (std::vector<double>{150}));
    EXPECT_FALSE(first->isLast());
    EXPECT_TRUE(second->isLast());
    // A change to still is dropped and leaves the waiting record alone.
    push.pushMotionActivity(change(QVMotionType::still, 180));
    EXPECT_EQ(push.wait(), second);
}

// Each case prepares one queued record and a lock state, then queues a change before the accepted
// 1000 to try an upload. From the cases, a free lock always lets the upload through. A closed one
// lets it through with no lock time, a lock time 1801 s old or one 2000 s ahead, and holds it at
// 1800 s old, 10 s old or 10 s ahead.
TEST_F(PushMotionActivityTest, TheGateOpensWhenFreeOrWhenTheLastSendIsOlderThanHalfAnHour) {
    const struct {
        bool free;
        std::optional<double> sentSecondsAgo;
        bool open;
    } cases[] = {
        {true, 10, true},     {true, std::nullopt, true}, {false, std::nullopt, true},
        {false, 1801, true},  {false, -2000, true},  // a lock time in the future counts too
        {false, 1800, false}, {false, 10, false},         {false, -10, false},
    };
    for (const auto& c : cases) {
        reset();
        accepted(1000);
        push.setQueue({change(QVMotionType::running, 1)});
        push.setSemaphor(c.free);
        push.setDateSemaphor(c.sentSecondsAgo
                                 ? std::optional(now() - platform::seconds(*c.sentSecondsAgo))
                                 : std::nullopt);
        push.pushMotionActivity(change(QVMotionType::walking, 500));
        const std::string what = std::string(c.free ? "free" : "locked") + " sent " +
                                 (c.sentSecondsAgo ? std::to_string(*c.sentSecondsAgo) : "never");
        EXPECT_EQ(sends(), c.open ? 1u : 0u) << what;
        // Two records either way: the change is queued whether or not the upload starts, and the
        // refused upload removes none.
        EXPECT_EQ(push.queue().size(), 2u) << what;
        if (c.open) {
            // Sent (the device is not registered: 4004 at once): the lock is released again,
            // the lock time is the send's, and nothing left the queue.
            EXPECT_TRUE(push.semaphor());
            // The lock time is stamped with the clock at the send, which has not moved since then.
            EXPECT_EQ(push.dateSemaphor(), now());
            EXPECT_TRUE(PersistentManager::shared().readBool("PushMotionActivity.semaphor"));
        }
    }
}

// Replies go straight to the upload callback over four queued starts, two of them in the same
// second. Under 200 and 201 an echoed startedAt removes every record whose start falls in that
// second, whatever the type, so an echo of 10 s takes 10.2 and 10.7. Under 500 and 4004 everything
// stays. An items value that is not an array removes nothing. Elements that are not objects are
// skipped without stopping the rest, and an element without a type matches nothing even when its
// startedAt does.
TEST_F(PushMotionActivityTest, EchoedItemsLeaveTheQueueByTheirStartToTheSecond) {
    auto item = [](QVMotionType type, const std::string& startedAt) {
        return json{{"type", type.getDescription()},
                    {"startedAt", startedAt},
                    {"confidence", 0.5},
                    {"isLast", false}};
    };
    const struct {
        const char* what;
        std::int64_t status;
        std::optional<json> reply;
        std::vector<double> left;
    } cases[] = {
        {"201 echoing the first second removes both records of it",
         201,
         json{{"items", {item(QVMotionType::walking, "2026-03-02T09:00:10Z")}}},
         {20, 30}},
        {"the echo's type does not matter",
         200,
         json{{"items",
               {item(QVMotionType::still, "2026-03-02T09:00:20Z"),
                item(QVMotionType::still, "2026-03-02T09:00:30Z")}}},
         {10.2, 10.7}},
        {"500 keeps everything",
         500,
         json{{"items", {item(QVMotionType::walking, "2026-03-02T09:00:10Z")}}},
         {10.2, 10.7, 20, 30}},
        {"4004 keeps everything", 4004, std::nullopt, {10.2, 10.7, 20, 30}},
        {"no items array", 201, json{{"items", "2026-03-02T09:00:10Z"}}, {10.2, 10.7, 20, 30}},
        {"elements that are no objects are skipped",
         201,
         json{{"items", {1, "x", item(QVMotionType::walking, "2026-03-02T09:00:20Z")}}},
         {10.2, 10.7, 30}},
        {"an element without type reads as the distant past",
         201,
         json{{"items", {json{{"startedAt", "2026-03-02T09:00:20Z"}}}}},
         {10.2, 10.7, 20, 30}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        push.setQueue({change(QVMotionType::walking, 10.2), change(QVMotionType::running, 10.7),
                       change(QVMotionType::automotive, 20), change(QVMotionType::cycling, 30)});
        // Closing the lock first shows that the callback releases it whatever the status or reply.
        push.setSemaphor(false);
        push.callbackPushMas(c.reply, c.status);
        EXPECT_TRUE(push.semaphor());
        std::vector<double> left = queuedStarts();
        ASSERT_EQ(left.size(), c.left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            // Starts are fractional, so they are compared with a tolerance.
            EXPECT_NEAR(left[i], c.left[i], 1e-6);
        }
        EXPECT_EQ(storedQueue().size(), c.left.size());
    }
}

// A full queue holds starts 0 to maxQueueLength − 1. Appending 1000 drops the oldest (0), so the
// length stays at the bound with 1 in front and 1000 at the back, and the stored list keeps the
// same length.
TEST_F(PushMotionActivityTest, TheQueueIsBoundedAndTheOldestDropped) {
    reset();
    std::vector<std::shared_ptr<ActivityInfo>> full;
    for (std::size_t i = 0; i < PushMotionActivity::maxQueueLength; ++i) {
        full.push_back(change(QVMotionType::walking, static_cast<double>(i)));
    }
    push.setQueue(full);
    push.appendToQueue(change(QVMotionType::running, 1000));
    ASSERT_EQ(push.queue().size(), PushMotionActivity::maxQueueLength);
    EXPECT_EQ(push.queue().front()->startingDate(), at(1));
    EXPECT_EQ(push.queue().back()->startingDate(), at(1000));
    EXPECT_EQ(storedQueue().size(), PushMotionActivity::maxQueueLength);
}

TEST_F(PushMotionActivityTest, TheStateSurvivesARelaunch) {
    // Two launches over the same Documents folder.
    ASSERT_TRUE(quorvel::test::runInChild([] {
                    auto& push = PushMotionActivity::shared();
                    // accepted() is static, so the capture-less lambda can call it.
                    accepted(100);
                    push.pushMotionActivity(change(QVMotionType::walking, 10));
                    // The change at 10 is before the accepted 100 and is queued; 120 is after it,
                    // so it waits.
                    push.pushMotionActivity(change(QVMotionType::running, 120));  // waits
                    push.setSemaphor(false);  // an upload that never completed
                }).passed());
    EXPECT_TRUE(quorvel::test::runInChild([] {
                    auto& push = PushMotionActivity::shared();
                    // This launch reads queue, waiting and last records back from storage: the
                    // queued 10, the waiting 120, and 120 as the last record.
                    EXPECT_EQ(push.queue().size(), 1u);
                    ASSERT_TRUE(push.wait());
                    EXPECT_EQ(push.wait()->startingDate(), at(120));
                    ASSERT_TRUE(push.last());
                    EXPECT_EQ(push.last()->startingDate(), at(120));
                    // The send that never completed was the earlier launch's: the flag it left
                    // closed holds nothing back, though the clock has not moved. The queue goes at
                    // once, and again with the waiting change (no device is enrolled: each send
                    // is refused at once).
                    push.pingLocationPushed(*positionAt(200));
                    // uploadsBegun() is read rather than sends() because no reset() ran in this
                    // launch.
                    EXPECT_EQ(uploadsBegun(), 2u);
                    EXPECT_FALSE(push.wait()) << "handed to the queue";
                    // An earlier change is refused against the stored last record.
                    push.pushMotionActivity(change(QVMotionType::cycling, 115));
                    EXPECT_EQ(push.last()->startingDate(), at(120));
                    EXPECT_FALSE(push.wait());
                    ASSERT_EQ(push.queue().size(), 2u);
                    // The handed-on 120 is the newest queued record and the only one with the
                    // flag.
                    EXPECT_TRUE(push.queue()[1]->isLast());
                    EXPECT_FALSE(push.queue()[0]->isLast());
                }).passed());
}

}  // namespace
