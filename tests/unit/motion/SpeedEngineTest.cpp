/*
 * Exercises SpeedEngine, which turns a speed into per-type weights, keeps timestamped detections
 * in a queue stored under one key, averages the recent ones into a prediction and estimates when a
 * newly detected activity began. Time moves through advance(), which steps the platform clock, so
 * expected times can be written as exact offsets. A second engine built after a test's writes
 * stands in for the next launch, because construction reads the stored queue, last detection and
 * last estimate. The start-estimation tests feed queues and last estimates directly through
 * setQueue and setLastDateEstimated, then read back the chosen start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "MotionTestSupport.h"
#include "diagnostics/QVDateFormatter.h"
#include "json/JSONConverter.h"
#include "motion/SpeedEngine.h"
#include "storage/PersistentManager.h"

using nlohmann::json;
using quorvel::ActivityInfo;
using quorvel::PersistentManager;
using quorvel::QVDateFormatter;
using quorvel::QVMotionType;
using quorvel::SpeedEngine;
namespace platform = quorvel::platform;

namespace {

class SpeedEngineTest : public quorvel::test::MotionTest {
protected:
    SpeedEngine engine;

    static void advance(double s) { platform::Clock::advanceBy(platform::seconds(s)); }
    /// Score of each type in a prediction now.
    std::map<QVMotionType, double> scoresNow() {
        std::map<QVMotionType, double> out;
        for (const auto& r : engine.prediction()) {
            // Every prediction record must carry the current time as its start, so a wrong date
            // fails here even when the scores are right.
            EXPECT_EQ(r->startingDate(), now());
            // Keying by activity means a repeated type would overwrite an earlier one; callers'
            // size checks would then see fewer than five.
            out[r->activity()] = r->value();
        }
        return out;
    }
    // An absent key yields an empty string rather than an error, so comparisons with expected text
    // still run.
    static std::string storedQueue() {
        return PersistentManager::shared().readString("SpeedEngine.queue2").value_or("");
    }
};

// Used only in the expected-weight columns: the speed column holds real inputs, so the -1.0 speed
// row is an actual negative speed, not a skipped case.
constexpr double kSkip = -1.0;

// Allows 5 percent relative error because the table values carry two or three significant digits;
// an expected zero needs an exact zero, since no ratio can be formed.
void expectRelative(double got, double expected, const std::string& what) {
    if (expected == kSkip) {
        return;
    }
    if (expected == 0.0) {
        EXPECT_EQ(got, 0.0) << what;
    } else {
        EXPECT_NEAR(got / expected, 1.0, 0.05) << what << ": " << got;
    }
}

// The table checks the weights at chosen speeds, including the 45 m/s edge: every weight is zero
// at 45.0, while automotive is back near 0.98 at 45.01.
TEST_F(SpeedEngineTest, SpeedWeightsPerType) {
    const struct {
        double speed;
        double still, walking, running, automotive;
    } cases[] = {
        {0.0, 1.0, 0.0844, 2.7e-9, 2.5e-6},  {1.5, 1.5e-4, 1.0, 0.0016, 0.0169},
        {3.5, 1.5e-21, 0.0123, 1.0, 0.678},  {6.0, 6.9e-62, 2.2e-10, 4.3e-5, 1.0},
        {10.0, kSkip, kSkip, kSkip, 0.0783}, {22.6, kSkip, kSkip, kSkip, 0.0},
        {28.0, 0.0, 0.0, 0.0, 0.0},          {45.0, 0.0, 0.0, 0.0, 0.0},
        {45.01, 0.0, 0.0, 0.0, 0.98},        {-1.0, 0.02, 0.0010, 7.0e-15, 4.2e-11},
    };
    for (const auto& c : cases) {
        const std::string at = "at " + std::to_string(c.speed) + " m/s";
        auto w = SpeedEngine::motionActivityBySpeed(c.speed);
        // At every tested speed exactly five types come back: unknown is absent and cycling is
        // present but zero.
        ASSERT_EQ(w.size(), 5u) << at;
        EXPECT_FALSE(w.count(QVMotionType::unknown)) << at;
        EXPECT_EQ(w[QVMotionType::cycling], 0.0) << at;
        expectRelative(w[QVMotionType::still], c.still, "still " + at);
        expectRelative(w[QVMotionType::walking], c.walking, "walking " + at);
        expectRelative(w[QVMotionType::running], c.running, "running " + at);
        expectRelative(w[QVMotionType::automotive], c.automotive, "automotive " + at);
    }
    EXPECT_EQ(SpeedEngine::weightSpeed(2.0, 2.0, 0.5, 2.0), 1.0);
    EXPECT_EQ(SpeedEngine::weightSpeed(3.0, 2.0, 0.5, 2.0), 1.0);  // a slope below 1 counts as 1
}

TEST_F(SpeedEngineTest, ScoresAreTheRecencyWeightedMeanOfTheWindow) {
    engine.newDetection(6.0, now() - platform::seconds(70));
    engine.newDetection(1.5, now() - platform::seconds(10));
    auto scores = scoresNow();
    ASSERT_EQ(scores.size(), 5u);
    // Worked example: recency weighting gives the 10 s old detection 0.9 of the total and the 70 s
    // old one 0.1, so automotive = 0.1 × 1.0 + 0.9 × 0.0169 ≈ 0.1152 and running = 0.1 × 4.3e-5 +
    // 0.9 × 0.0016 ≈ 0.00144, using the weights from the table above.
    EXPECT_NEAR(scores[QVMotionType::walking], 0.90, 1e-6);
    EXPECT_NEAR(scores[QVMotionType::automotive], 0.1152, 1e-4);
    EXPECT_NEAR(scores[QVMotionType::running], 0.00144, 1e-5);
    EXPECT_NEAR(scores[QVMotionType::still], 0.000135, 2e-6);
    EXPECT_EQ(scores[QVMotionType::cycling], 0.0);
    std::vector<QVMotionType> order;
    for (const auto& r : engine.prediction()) {
        order.push_back(r->activity());
    }
    // The prediction lists types in a fixed order, not by score: walking has the highest score yet
    // comes second.
    EXPECT_EQ(order, (std::vector<QVMotionType>{QVMotionType::still, QVMotionType::walking,
                                                QVMotionType::running, QVMotionType::cycling,
                                                QVMotionType::automotive}));
}

TEST_F(SpeedEngineTest, TheWindowHoldsTheLastHundredTwentySeconds) {
    // Ages are seconds before now: 119.9 s counts and exactly 120 s does not, so the window bound
    // is strict.
    const struct {
        double age;
        bool inside;
    } cases[] = {{120.0, false}, {119.9, true}, {0.0, true}, {300.0, false}};
    for (const auto& c : cases) {
        SpeedEngine fresh;
        // Clears whatever queue the new engine read from the store, so only this case's detection
        // is scored.
        fresh.setQueue({});
        fresh.newDetection(1.5, now() - platform::seconds(c.age));
        auto scores = fresh.prediction();
        if (!c.inside) {
            EXPECT_TRUE(scores.empty()) << c.age;
            continue;
        }
        // One detection alone: its five weights unchanged, dated now.
        ASSERT_EQ(scores.size(), 5u) << c.age;
        for (const auto& r : scores) {
            EXPECT_NEAR(r->value(), SpeedEngine::motionActivityBySpeed(1.5)[r->activity()], 1e-12);
            EXPECT_EQ(r->startingDate(), now());
        }
    }
}

TEST_F(SpeedEngineTest, DetectionsStayQueuedForTwentyFourHundredSecondsEitherWay) {
    const auto start = now();
    engine.newDetection(1.0, start);
    engine.newDetection(1.0, start + platform::seconds(2401));  // a clock set back later
    advance(2400);
    engine.newDetection(1.0, now());
    EXPECT_EQ(engine.queue().size(), 3u);  // 2400 s old and 1 s ahead: both kept
    // Half a second later start is 2400.5 s old and past the limit, while the future detection is
    // only 0.5 s ahead, so refreshing drops just the first.
    advance(0.5);
    engine.refreshQueueList();
    ASSERT_EQ(engine.queue().size(), 2u);
    // The queue is ordered by time, so begin() is the oldest remaining detection.
    EXPECT_EQ(engine.queue().begin()->first, start + platform::seconds(2400));
    // A detection at a queued time replaces its records.
    engine.newDetection(0.0, start + platform::seconds(2400));
    EXPECT_EQ(engine.queue().size(), 2u);
    // Speed 0 gives still a weight of 1.0, which shows the 1.0 m/s records at that time were
    // replaced rather than merged.
    EXPECT_EQ(engine.queue().begin()->second.at("still")->value(), 1.0);
    // Stored too: a fresh engine (the next launch) reads the same two times.
    SpeedEngine next;
    EXPECT_EQ(next.queue().size(), 2u);
}

TEST_F(SpeedEngineTest, TheStoredQueueNestsRecordTextsAndReadsBackWithWholeSeconds) {
    // This time is 9.4 s ago with a 0.6 s fraction; it reads back as at(-10), so the fraction is
    // dropped, not rounded up.
    const auto t = now() - platform::seconds(10) + platform::seconds(0.6);
    engine.newDetection(1.5, t);
    const auto stored = json::parse(storedQueue());
    ASSERT_TRUE(stored.is_object());
    ASSERT_EQ(stored.size(), 1u);
    const auto& entry = stored.at("2026-03-02T08:59:50Z");
    ASSERT_EQ(entry.size(), 5u);
    // Each member maps an activity description to the nested JSON text of one record rather than
    // to an object, so every value is parsed a second time.
    for (const auto& [description, text] : entry.items()) {
        ASSERT_TRUE(text.is_string()) << description;
        auto record = json::parse(text.get<std::string>());
        EXPECT_EQ(record.at("activity"), description);
        EXPECT_EQ(record.at("startingDate"), "2026-03-02T08:59:50Z");
        EXPECT_EQ(record.at("isLast"), false);
    }
    // The stored text is compact: no space appears anywhere, nested texts included.
    EXPECT_EQ(storedQueue().find(' '), std::string::npos);

    SpeedEngine next;
    ASSERT_EQ(next.queue().size(), 1u);
    const auto& [time, records] = *next.queue().begin();
    EXPECT_EQ(time, at(-10));
    EXPECT_EQ(records.at("walking")->value(), 1.0);
    EXPECT_EQ(records.at("walking")->startingDate(), at(-10));
    // 0.0169 is the automotive weight at 1.5 m/s from the table, kept through the round trip.
    EXPECT_NEAR(records.at("automotive")->value(), 0.0169, 1e-4);
}

TEST_F(SpeedEngineTest, TheStoredTextIsTheWholeQueueAfterEveryWrite) {
    // The queue's stored form made from what is in memory, as the JSON helpers write it.
    auto expected = [this] {
        std::map<std::string, std::map<std::string, std::string>> stored;
        for (const auto& [time, detection] : engine.queue()) {
            auto& records = stored[QVDateFormatter::stringFromDate(time)];
            for (const auto& [description, record] : detection) {
                records[description] = *record->toJson();
            }
        }
        return *quorvel::JSONConverter::serialize(stored);
    };
    // Each detection writes the queue (the start estimation may then move the start of one of
    // its records in memory; a write of the queue as it is takes that along).
    const double speeds[] = {0.0, 1.5, 1.4, 6.0, 6.0, 0.0, 3.5, 45.5};
    for (double speed : speeds) {
        advance(10);
        engine.newDetection(speed, now());
        engine.setQueue(engine.queue());
        EXPECT_EQ(storedQueue(), expected()) << speed;
    }
    // Records changed in place reach the next write.
    engine.queue().begin()->second.at("walking")->setStartingDate(at(-3600));
    engine.queue().begin()->second.at("still")->setValue(0.123456789012);
    engine.setQueue(engine.queue());
    EXPECT_EQ(storedQueue(), expected());
    // The value sits inside a nested text, hence the escaped quotes, and keeps at least nine
    // decimals.
    EXPECT_NE(storedQueue().find(R"(\"value\":0.123456789)"), std::string::npos);
    // Two detections within one second share one member.
    engine.newDetection(2.0, now() + platform::seconds(0.5));
    engine.setQueue(engine.queue());
    EXPECT_EQ(storedQueue(), expected());
    // now and now + 0.5 s are two keys in memory but format to the same second, so the stored
    // object has one member fewer.
    EXPECT_EQ(json::parse(storedQueue()).size(), engine.queue().size() - 1);
    // Pruning rewrites it too.
    advance(2400);
    engine.refreshQueueList();
    EXPECT_EQ(storedQueue(), expected());
}

TEST_F(SpeedEngineTest, AnUnreadableStoredQueueStartsEmptyAndIsReplacedByTheNextWrite) {
    // Three unreadable forms: broken JSON, a record given as a number instead of nested text, and
    // an array instead of an object.
    for (const char* bad : {"{not json", R"({"2026-03-02T08:59:50Z":{"walking":3}})", "[1,2]"}) {
        PersistentManager::shared().storeString("SpeedEngine.queue2", bad);
        SpeedEngine fresh;
        EXPECT_TRUE(fresh.queue().empty()) << bad;
        EXPECT_TRUE(fresh.prediction().empty()) << bad;
        // Reading a bad text leaves it in the store; nothing is written until a detection arrives.
        EXPECT_EQ(storedQueue(), bad);
    }
    // This engine starts from the last bad text, so a single member after the write shows the bad
    // content was replaced, not merged.
    SpeedEngine fresh;
    fresh.newDetection(0.0, now());
    EXPECT_EQ(json::parse(storedQueue()).size(), 1u);
}

// --- Start estimation -------------------------------------------------------------------------

TEST_F(SpeedEngineTest, TheFirstDetectionBecomesTheActivityAndTheSameTypeChangesNothing) {
    engine.newDetection(1.5, now());
    auto first = engine.lastDetection();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->activity(), QVMotionType::walking);
    EXPECT_EQ(first->startingDate(), now());
    EXPECT_EQ(first->value(), 1.0);
    // No start has been estimated yet: the first detection takes its own time as its start.
    EXPECT_FALSE(engine.lastDateEstimated());
    for (double speed : {1.4, 1.6, 1.2}) {
        advance(10);
        engine.newDetection(speed, now());
    }
    auto last = engine.lastDetection();
    // at(0) equals the time of the first detection; the later walking detections keep that start
    // instead of moving it forward.
    EXPECT_EQ(last->startingDate(), at(0));
    EXPECT_EQ(last->value(), 1.0);
    EXPECT_FALSE(engine.lastDateEstimated());
    // Kept in the store for the next launch.
    SpeedEngine next;
    ASSERT_TRUE(next.lastDetection());
    EXPECT_EQ(next.lastDetection()->activity(), QVMotionType::walking);
    EXPECT_EQ(next.lastDetection()->startingDate(), at(0));
}

TEST_F(SpeedEngineTest, StillAfterAnActivityOfMoreThanAnHourStartsTenMinutesAfterIt) {
    const auto eight = platform::Clock::fromUtc(2026, 3, 2, 8, 0, 0);
    const auto minutes = [&](double m) { return eight + platform::seconds(60 * m); };
    const ActivityInfo walking(QVMotionType::walking, eight, 1.0);
    const ActivityInfo still(QVMotionType::still, minutes(90), 1.0);
    const struct {
        std::optional<double> last;  // minutes after 08:00
        double expected;
    } cases[] = {{std::nullopt, 10}, {0, 10}, {20, 20}};
    for (const auto& c : cases) {
        engine.setLastDateEstimated(c.last ? std::optional(minutes(*c.last)) : std::nullopt);
        EXPECT_EQ(engine.estimateStartingDate(walking, still), minutes(c.expected));
        // The chosen start is saved as the last estimate, which bounds every later estimate from
        // below.
        EXPECT_EQ(engine.lastDateEstimated(), minutes(c.expected));
    }

    // Exactly an hour, or another type: the queue decides (here it has nothing: the new start).
    engine.setLastDateEstimated(std::nullopt);
    const ActivityInfo stillAfterHour(QVMotionType::still, minutes(60), 1.0);
    EXPECT_EQ(engine.estimateStartingDate(walking, stillAfterHour), minutes(60));
    const ActivityInfo driving(QVMotionType::automotive, minutes(90), 1.0);
    EXPECT_EQ(engine.estimateStartingDate(walking, driving), minutes(90));
}

TEST_F(SpeedEngineTest, TheStartIsWhereTheOldActivitysScoreCollapsed) {
    // Builds one detection every 10 s, newest at now, holding the given automotive scores and a
    // constant walking score of 0.5.
    auto queueOf = [](const std::vector<double>& automotiveNewestFirst) {
        SpeedEngine::Queue queue;
        double age = 0;
        for (double v : automotiveNewestFirst) {
            const auto t = now() - platform::seconds(age);
            queue[t]["automotive"] = std::make_shared<ActivityInfo>(QVMotionType::automotive, t, v);
            queue[t]["walking"] = std::make_shared<ActivityInfo>(QVMotionType::walking, t, 0.5);
            age += 10;
        }
        return queue;
    };
    const ActivityInfo old(QVMotionType::automotive, at(-600), 1.0);
    const ActivityInfo walking(QVMotionType::walking, now(), 1.0);
    const struct {
        std::vector<double> scores;
        double expectedAge;  // seconds before now
    } cases[] = {
        {{0.2, 0.9, 0.95}, 10},       // 0.2 / 0.9 < 0.33: the record with 0.9
        {{0.9, 0.95, 0.2, 0.8}, 30},  // the most recent collapse: 0.2 / 0.8
        {{0.33, 1.0}, 0},             // exactly 0.33 is no collapse: the new start
        {{0.0, 0.0, 1.0}, 20},        // 0 / 0 is no collapse, 0 / 1 is
        {{0.5}, 0},                   // fewer than two records
    };
    // A collapse is a record whose automotive score is below 0.33 of the next older record's; the
    // start is that older record's time, taken from the most recent such pair, e.g. 0.2 / 0.8 =
    // 0.25 gives the 30 s old record.
    for (const auto& c : cases) {
        engine.setQueue(queueOf(c.scores));
        engine.setLastDateEstimated(std::nullopt);
        EXPECT_EQ(engine.estimateStartingDate(old, walking),
                  now() - platform::seconds(c.expectedAge))
            << c.scores.size();
    }
    // Never backwards: a later earlier estimate wins.
    engine.setQueue(queueOf({0.2, 0.9}));
    // A last estimate 300 s ahead outranks the collapse found 10 s ago, and it stays the last
    // estimate.
    engine.setLastDateEstimated(now() + platform::seconds(300));
    EXPECT_EQ(engine.estimateStartingDate(old, walking), now() + platform::seconds(300));
    EXPECT_EQ(engine.lastDateEstimated(), now() + platform::seconds(300));
}

TEST_F(SpeedEngineTest, AChangeOfTheSpeedOnlyActivityMovesItsStartAndTheQueuedRecord) {
    // 31 detections at 6 m/s, 10 s apart; the loop advances after each, so the last one is 10 s
    // before the loop ends.
    for (int i = 0; i <= 30; ++i) {  // driving for five minutes
        engine.newDetection(6.0, now());
        advance(10);
    }
    ASSERT_EQ(engine.lastDetection()->activity(), QVMotionType::automotive);
    const auto lastDriving = now() - platform::seconds(10);
    int stops = 0;
    // The first stop shares the time of the loop's end, then stops come every 10 s until still
    // takes over or 12 have passed.
    while (engine.lastDetection()->activity() == QVMotionType::automotive && stops < 12) {
        advance(stops == 0 ? 0 : 10);
        engine.newDetection(0.0, now());
        ++stops;
    }
    EXPECT_GT(stops, 1);  // driving still leads the window after the first stop
    auto detection = engine.lastDetection();
    ASSERT_EQ(detection->activity(), QVMotionType::still);
    // The automotive score collapsed between the last driving detection and the first stop.
    EXPECT_EQ(detection->startingDate(), lastDriving);
    EXPECT_EQ(engine.lastDateEstimated(), lastDriving);
    // Only the still record at the current detection gets the moved start; walking at the same
    // time keeps its own time.
    EXPECT_EQ(engine.queue().at(now()).at("still")->startingDate(), lastDriving);
    EXPECT_EQ(engine.queue().at(now()).at("walking")->startingDate(), now());
    // The moved start reaches the store with the next write of the queue.
    advance(10);
    engine.newDetection(0.0, now());
    // The relaunched engine reads the moved start, the last detection and the last estimate back
    // from the store.
    SpeedEngine next;
    EXPECT_EQ(next.queue().at(now() - platform::seconds(10)).at("still")->startingDate(),
              lastDriving);
    EXPECT_EQ(next.lastDetection()->activity(), QVMotionType::still);
    EXPECT_EQ(next.lastDetection()->startingDate(), lastDriving);
    EXPECT_EQ(next.lastDateEstimated(), lastDriving);
}

}  // namespace
