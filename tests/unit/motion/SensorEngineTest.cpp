/*
 * Checks SensorEngine in two ways. Recorded histories go through filterActivities and
 * weightActivityTime directly and are compared with expected typed, weighted records. prediction
 * runs against the simulated device on a scripted track and answers its callback once. The answer
 * comes after live updates and a history query, or at a time-out, or at once and empty without
 * motion access. The simulator's per-owner counters of starts, stops, updates and queries show
 * what each call asked of the device, and the permission request needs NSMotionUsageDescription
 * and is made at most once.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "MotionTestSupport.h"
#include "base/Costants.h"
#include "motion/SensorEngine.h"
#include "platform/motion/MotionActivity.h"
#include "storage/PersistentManager.h"

using quorvel::ActivityInfo;
using quorvel::QVMotionType;
using quorvel::SensorEngine;
using quorvel::platform::MotionActivity;
using quorvel::platform::MotionActivityConfidence;
using quorvel::platform::MotionAuthorizationStatus;
using quorvel::platform::MotionMode;
using quorvel::test::TrackBuilder;

namespace {

// Bit values, so one int can carry any mix of flags into sample().
enum Flag { Stationary = 1, Walking = 2, Running = 4, Automotive = 8, Cycling = 16, Unknown = 32 };

// A recorded sample starting startSeconds after the test's start (negative means before it), with
// the given flags and a confidence that defaults to High.
MotionActivity sample(double startSeconds, int flags,
                      MotionActivityConfidence confidence = MotionActivityConfidence::High) {
    MotionActivity a;
    a.startDate = quorvel::test::defaultStartTime() + quorvel::platform::seconds(startSeconds);
    a.stationary = flags & Stationary;
    a.walking = flags & Walking;
    a.running = flags & Running;
    a.automotive = flags & Automotive;
    a.cycling = flags & Cycling;
    a.unknown = flags & Unknown;
    a.confidence = confidence;
    return a;
}

struct Score {
    QVMotionType type;
    double value;
    double start;  // seconds from the test's start
};

class SensorEngineTest : public quorvel::test::MotionTest {
protected:
    SensorEngine engine;

    // Samples are keyed by start date, so of two samples with the same start only the later one is
    // kept.
    std::vector<Score> scores(const std::vector<MotionActivity>& history) {
        SensorEngine::Samples samples;
        for (const auto& s : history) {
            samples[s.startDate] = s;
        }
        auto kept = engine.filterActivities(samples, now() + quorvel::platform::seconds(8));
        std::vector<Score> out;
        // Each result is reduced to type, value and start in seconds after the test's start.
        for (const auto& r : engine.weightActivityTime(kept)) {
            out.push_back(
                {r->activity(), r->value(),
                 quorvel::platform::toEpochSeconds(r->startingDate()) -
                     quorvel::platform::toEpochSeconds(quorvel::test::defaultStartTime())});
        }
        return out;
    }
};

// Weights follow the 60 s recency table scaled by confidence. Still from 300 s back covers only
// the older 30 s, 0.17, and 0.0425 under Low. Cycling over the last 30 s, 0.83, gives 0.415 under
// Medium. So Low counts a quarter and Medium a half.
TEST_F(SensorEngineTest, ScoresOfScriptedHistories) {
    const struct {
        const char* what;
        std::vector<MotionActivity> history;
        std::vector<Score> expected;
    } cases[] = {
        {"still for two hours", {sample(-7200, Stationary)}, {{QVMotionType::still, 1.0, -7200}}},
        {"walking for the last 20 s, still before",
         {sample(-300, Stationary), sample(-20, Walking)},
         {{QVMotionType::still, 0.40, -300}, {QVMotionType::walking, 0.60, -20}}},
        {"a sample begun 55 s ago is the first older one: weighed over its whole span",
         {sample(-300, Stationary), sample(-55, Walking)},
         {{QVMotionType::walking, 1.0, -55}}},
        {"a sample begun 70 s ago is cut at the window's start",
         {sample(-70, Running), sample(-30, Walking)},
         {{QVMotionType::walking, 0.83, -30}, {QVMotionType::running, 0.17, -70}}},
        {"confidence medium and low",
         {sample(-300, Stationary, MotionActivityConfidence::Low),
          sample(-30, Cycling, MotionActivityConfidence::Medium)},
         {{QVMotionType::still, 0.0425, -300}, {QVMotionType::cycling, 0.415, -30}}},
        {"a sample without flags moves the offset on but scores nothing",
         {sample(-300, Stationary), sample(-20, 0)},
         {{QVMotionType::still, 0.40, -300}}},
        {"flags decide by precedence",
         {sample(-300, Stationary | Automotive), sample(-20, Walking | Running)},
         {{QVMotionType::running, 0.60, -20}, {QVMotionType::automotive, 0.40, -300}}},
        {"the same type twice: one record, the newer start",
         {sample(-50, Walking), sample(-40, Stationary), sample(-10, Walking)},
         {{QVMotionType::still, 0.63, -40}, {QVMotionType::walking, 0.36, -10}}},
        {"no history", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = scores(c.history);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, c.expected[i].type) << i;
            EXPECT_NEAR(got[i].value, c.expected[i].value, 1e-9) << i;
            EXPECT_NEAR(got[i].start, c.expected[i].start, 1e-6) << i;
        }
    }
}

// Without an available, authorised coprocessor, prediction answers inside the call, once, with
// nothing, and starts no updates or queries.
TEST_F(SensorEngineTest, WithoutMotionActivityTheAnswerIsEmptyAndImmediate) {
    const struct {
        bool available;
        MotionAuthorizationStatus status;
        const char* line;
    } cases[] = {
        {false, MotionAuthorizationStatus::Authorized, "unavailable"},
        {true, MotionAuthorizationStatus::Denied, "denied"},
        {true, MotionAuthorizationStatus::Restricted, "restricted"},
        {true, MotionAuthorizationStatus::NotDetermined, "not determined"},
    };
    for (const auto& c : cases) {
        // Both settings are set on every case, as they stay in the simulator from one iteration to
        // the next.
        sim.settings().motionAvailable = c.available;
        sim.settings().motionAuthorization = c.status;
        int answers = 0;
        // Starting at 99 makes an answer that never arrived show as a wrong size.
        std::size_t size = 99;
        engine.prediction([&](const SensorEngine::Results& r) {
            ++answers;
            size = r.size();
        });
        EXPECT_EQ(answers, 1) << c.line;
        EXPECT_EQ(size, 0u) << c.line;
    }
    const auto counters = sim.stats().motionTotal("SensorEngine");
    EXPECT_EQ(counters.starts, 0u);
    EXPECT_EQ(counters.queries, 0u);
}

// A track that stays still for 300 s and then walks at 1.4 for 600 s, started in SetUp.
class SensorPredictionTest : public SensorEngineTest {
protected:
    void SetUp() override {
        SensorEngineTest::SetUp();
        TrackBuilder b(home);
        b.mode(MotionMode::Stationary).stay(300).mode(MotionMode::Walking).move(0, 1.4, 600);
        startWorld(b.build());
    }
};

TEST_F(SensorPredictionTest, APredictionAnswersOnceLaterWithTheHistoryOfTheLastMinute) {
    runFor(320);
    std::vector<SensorEngine::Results> answers;
    engine.prediction([&](const SensorEngine::Results& r) { answers.push_back(r); });
    // Asked 20 s after the walk began, the prediction does not answer inside the call.
    EXPECT_TRUE(answers.empty());
    runFor(60);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].size(), 2u);
    EXPECT_EQ(answers[0][0]->activity(), QVMotionType::still);
    EXPECT_EQ(answers[0][1]->activity(), QVMotionType::walking);
    EXPECT_EQ(answers[0][1]->startingDate(), at(300));
    // Each piece is rounded to hundredths, so the two values add up to one only within about a
    // hundredth.
    EXPECT_NEAR(answers[0][0]->value() + answers[0][1]->value(), 1.0, 0.011);
    EXPECT_GT(answers[0][1]->value(), answers[0][0]->value());
    const auto counters = sim.stats().motionTotal("SensorEngine");
    // One prediction starts live updates once, stops them once and queries the history once.
    EXPECT_EQ(counters.starts, 1u);
    EXPECT_EQ(counters.stops, 1u);
    EXPECT_EQ(counters.queries, 1u);
}

TEST_F(SensorPredictionTest, OverlappingPredictionsRunOneAfterTheOtherAndEachAnswersOnce) {
    // By 400 s the last minute is all walking, so each answer holds a single record.
    runFor(400);
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        engine.prediction([&order, i](const SensorEngine::Results& r) {
            EXPECT_EQ(r.size(), 1u);
            order.push_back(i);
        });
    }
    runFor(60);
    // Answers come in the order asked, with one query each, three in all.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sim.stats().motionTotal("SensorEngine").queries, 3u);
}

TEST_F(SensorPredictionTest, ACoprocessorThatNeverAnswersIsCutShortByTheTimeOut) {
    runFor(100);
    std::vector<std::pair<double, std::size_t>> answers;
    const auto asked = now();
    engine.prediction([&](const SensorEngine::Results& r) {
        answers.emplace_back(
            quorvel::platform::toEpochSeconds(now()) - quorvel::platform::toEpochSeconds(asked),
            r.size());
    });
    // Access is withdrawn before the first live update: the coprocessor says nothing more.
    sim.setMotionAuthorizationStatus(MotionAuthorizationStatus::Denied);
    runFor(60);
    sim.setMotionAuthorizationStatus(MotionAuthorizationStatus::Authorized);
    runFor(600);
    ASSERT_EQ(answers.size(), 1u);
    // The single answer comes exactly predictionTimeout after asking, empty, and none follows when
    // authorisation returns.
    EXPECT_NEAR(answers[0].first, SensorEngine::predictionTimeout, 1e-6);
    EXPECT_EQ(answers[0].second, 0u);
    // The updates were stopped: the change at 300 s starts no query.
    EXPECT_EQ(sim.stats().motionTotal("SensorEngine").queries, 0u);
}

TEST_F(SensorPredictionTest, AnEmptyLiveUpdateStartsNothingAndLaterUpdatesDoNotAnswerAgain) {
    // An empty first update, then the current activity (still); the history takes 8 s, during
    // which the activity changes (at 300 s) and a further live update arrives.
    sim.settings().motionFirstUpdateNil = true;
    sim.settings().motionQueryLatency = 8;
    runFor(295);
    std::vector<std::size_t> answers;
    engine.prediction([&](const SensorEngine::Results& r) { answers.push_back(r.size()); });
    runFor(600);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], 1u) << "answered by the history, not cut short by the time-out";
    const auto counters = sim.stats().motionTotal("SensorEngine");
    // Three live updates arrive (the empty one, the current activity and the one during the
    // query), yet only one query starts and the callback answers once.
    EXPECT_EQ(counters.updates, 3u);
    EXPECT_EQ(counters.queries, 1u);
}

TEST_F(SensorEngineTest, ThePermissionIsAskedForOnceAndOnlyWithAUsageDescription) {
    using quorvel::Costants;
    sim.settings().motionAuthorization = MotionAuthorizationStatus::NotDetermined;
    sim.settings().motionPromptAnswer = MotionAuthorizationStatus::Authorized;
    TrackBuilder b(home);
    b.mode(MotionMode::Stationary).stay(600);
    sim.loadTrack(b.build());
    // The simulator is loaded with a still track and started directly, instead of through
    // startWorld.
    sim.start();

    // Without the usage description in the host info, the request logs one warning, records
    // nothing and shows no prompt.
    setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    engine.requestPermissionMotionActivity();
    EXPECT_EQ(
        quorvel::test::consoleLinesContaining(
            "[Quorvel]: [WARNING] The parameter NSMotionUsageDescription has not been found. The "
            "motion activity sensor isn't able to start"),
        1u);
    EXPECT_FALSE(
        quorvel::PersistentManager::shared().readBool(Costants::REQUESTED_MOTION_PERMISSION));

    setHostInfoPlist({{"QVDebugLogDevelopment", true}, {"NSMotionUsageDescription", "why"}});
    engine.requestPermissionMotionActivity();
    // Two calls in a row still give a single prompt.
    engine.requestPermissionMotionActivity();
    // The prompt's answer arrives while the simulated time runs, so time passes before the checks.
    runFor(30);
    EXPECT_EQ(sim.stats().app.motionPrompts, 1u);
    EXPECT_EQ(sim.motionAuthorizationStatus(), MotionAuthorizationStatus::Authorized);
    EXPECT_TRUE(
        quorvel::PersistentManager::shared().readBool(Costants::REQUESTED_MOTION_PERMISSION));
    // The request runs its own updates under the "SensorEngine.permission" owner, started and
    // stopped once.
    const auto counters = sim.stats().motionTotal("SensorEngine.permission");
    EXPECT_EQ(counters.starts, 1u);
    EXPECT_EQ(counters.stops, 1u);

    // Asked once per installation, even when the user was never prompted.
    engine.requestPermissionMotionActivity();
    // The later call starts nothing, so the count of starts stays at one.
    EXPECT_EQ(sim.stats().motionTotal("SensorEngine.permission").starts, 1u);
}

}  // namespace
