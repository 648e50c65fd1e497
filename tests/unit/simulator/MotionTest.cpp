/*
 * Exercises MotionActivityManager against the device simulator. The tests cover live updates while
 * a scripted commute plays, history queries over the simulator's recorded timeline, refusals for
 * unavailable or unauthorized motion, prompting, app suspension and a nil first update. Each test
 * builds a commute track with TrackBuilder, starts the world, and registers a handler on the main
 * operation queue that records when it ran and which activity it got. It then advances simulated
 * time with runUntil or runFor and compares the recorded flags and timings with bounds worked out
 * from the track's phases.
 */
#include "SimulatorTestSupport.h"

#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/SimulatorParts.h"

using namespace quorvel::platform;
using quorvel::test::SimulatorTest;
using quorvel::test::TrackBuilder;

namespace {

// One recorded handler call: the seconds since the world started when the handler ran, and the
// activity, or nullopt for a nil update.
struct Update {
    double at;
    std::optional<MotionActivity> activity;
};

// Joins the set flags with '+' in a fixed order. For example, stationary plus automotive gives
// "stationary+automotive", and an activity with no flag set gives an empty string.
std::string flags(const MotionActivity& a) {
    std::string s;
    for (auto [on, name] : {std::pair{a.stationary, "stationary"}, std::pair{a.walking, "walking"},
                            std::pair{a.running, "running"}, std::pair{a.automotive, "automotive"},
                            std::pair{a.cycling, "cycling"}, std::pair{a.unknown, "unknown"}}) {
        if (on) {
            // The '+' goes only between names, never before the first one.
            s += s.empty() ? "" : "+";
            s += name;
        }
    }
    return s;
}

class MotionTest : public SimulatorTest {
protected:
    MotionActivityManager manager;
    std::vector<Update> updates;

    void startUpdates() {
        manager.startActivityUpdates(OperationQueue::main(),
                                     [this](const std::optional<MotionActivity>& a) {
                                         // Each update is stamped with the simulated time at which
                                         // the handler runs, not with the activity's start date.
                                         updates.push_back(Update{since(Clock::now()), a});
                                     });
    }
    std::vector<std::string> updateFlags() const {
        std::vector<std::string> out;
        for (const auto& u : updates) {
            out.push_back(u.activity ? flags(*u.activity) : "none");
        }
        return out;
    }
    /// Still 2 min, walking 5 min, driving 9 min with a two-minute stop, then still.
    static Track commute(bool labelled, Coordinate2D start) {
        // The phases run as follows: still 0-120 s, walking at 1.4 m/s 120-420 s, driving at 15
        // m/s 420-690 s, stopped 690-810 s, driving 810-1080 s, then still to 1980 s.
        TrackBuilder b(start);
        // When labelled is false the track carries no modes, so the activity must come from the
        // speed classifier alone.
        auto label = [&](MotionMode m) {
            if (labelled) {
                b.mode(m);
            }
        };
        label(MotionMode::Stationary);
        b.stay(120);
        label(MotionMode::Walking);
        b.move(0, 1.4, 300);
        label(MotionMode::Automotive);
        b.move(0, 15, 270).stay(120).move(0, 15, 270);
        label(MotionMode::Stationary);
        b.stay(900);
        return b.build();
    }
};

}  // namespace

TEST_F(MotionTest, LiveUpdatesGiveTheCurrentActivitySoonAfterTheStartThenEveryChange) {
    for (bool labelled : {true, false}) {
        SCOPED_TRACE(labelled ? "labelled" : "from speed");
        // Each pass restarts the simulator and uses a fresh manager, so nothing carries over from
        // the other pass.
        restart();
        updates.clear();
        MotionActivityManager fresh;
        startWorld(commute(labelled, home));
        fresh.startActivityUpdates(OperationQueue::main(),
                                   [this](const std::optional<MotionActivity>& a) {
                                       updates.push_back(Update{since(Clock::now()), a});
                                   });
        // Nothing is delivered inside startActivityUpdates; the first update comes half a second
        // later.
        EXPECT_TRUE(updates.empty());
        runUntil(1800);
        ASSERT_FALSE(updates.empty());
        EXPECT_NEAR(updates[0].at, 0.5, 0.01);
        // The two-minute stop inside the drive shows as stationary and automotive together, and
        // the drive then resumes as automotive alone.
        EXPECT_EQ(updateFlags(),
                  (std::vector<std::string>{"stationary", "walking", "automotive",
                                            "stationary+automotive", "automotive", "stationary"}));
        // Onset latency: walking within 10-30 s of its start (t = 120), driving within 60-120 s of
        // its start (t = 420); updates come with the next tick.
        double walkingFrom = since(updates[1].activity->startDate);
        double walkingWindow = labelled ? 0 : 30;  // the speed classifier averages over a minute
        // Worked bounds: walking begins at t = 120, so a labelled start date must fall in 130-150
        // s. From speed, the window widens by 30 s on each side, to 100-180 s.
        EXPECT_GE(walkingFrom, 120 + 10 - walkingWindow);
        EXPECT_LE(walkingFrom, 120 + 30 + walkingWindow);
        EXPECT_LE(updates[1].at - walkingFrom, 1.0);
        double drivingFrom = since(updates[2].activity->startDate);
        // Driving begins at t = 420, which gives 480-540 s labelled and 450-570 s from speed.
        EXPECT_GE(drivingFrom, 420 + 60 - walkingWindow);
        EXPECT_LE(drivingFrom, 420 + 120 + walkingWindow);
        for (const auto& u : updates) {
            EXPECT_EQ(u.activity->confidence, MotionActivityConfidence::High);
        }
        // Ends this pass's handler before the next pass restarts the simulator.
        fresh.stopActivityUpdates();
    }
}

TEST_F(MotionTest, HistoryQueriesAnswerSamplesBetweenTwoDatesAndTheOneUnderWay) {
    startWorld(commute(true, home));
    runUntil(1800);
    const auto& all = sim.parts().motion.timeline_.samples();
    // The motion part's timeline holds six samples, as many as the live updates reported for the
    // same commute.
    ASSERT_EQ(all.size(), 6u);
    TimePoint now = Clock::now();
    std::optional<std::vector<MotionActivity>> answer;
    std::optional<MotionError> error;
    int calls = 0;
    auto handler = [&](const std::optional<std::vector<MotionActivity>>& a,
                       const std::optional<MotionError>& e) {
        ++calls;
        answer = a;
        error = e;
    };
    // From just after the walking sample started up to now: walking (under way) and what followed.
    manager.queryActivity(all[1].startDate + std::chrono::seconds(1), now + std::chrono::hours(1),
                          OperationQueue::main(), handler);
    EXPECT_EQ(calls, 0);
    loop.runUntilIdle();
    EXPECT_EQ(calls, 0);  // answered after the query latency, never inside the call
    runFor(1);
    ASSERT_EQ(calls, 1);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(error);
    // Walking began before the start date but was under way at it, so it comes first, followed by
    // every later sample.
    EXPECT_EQ(*answer, std::vector<MotionActivity>(all.begin() + 1, all.end()));

    // With in-progress samples left out, walking is dropped. all[3], which starts exactly at the
    // end date, is still included.
    sim.settings().motionQueryIncludesInProgress = false;
    manager.queryActivity(all[1].startDate + std::chrono::seconds(1), all[3].startDate,
                          OperationQueue::main(), handler);
    runFor(1);
    EXPECT_EQ(*answer, std::vector<MotionActivity>(all.begin() + 2, all.begin() + 4));

    // An end before the start fails with InvalidParameter and a nullopt answer. answer is
    // overwritten because the handler assigns both values on every call.
    manager.queryActivity(now, now - std::chrono::seconds(1), OperationQueue::main(), handler);
    runFor(1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, static_cast<int>(MotionErrorCode::InvalidParameter));
    EXPECT_FALSE(answer);
    // The failed query still counts both as a query and as an answer.
    EXPECT_EQ(sim.stats().motionTotal(manager.instrumentationLabel()).queries, 3u);
    EXPECT_EQ(sim.stats().motionTotal(manager.instrumentationLabel()).queryAnswers, 3u);
}

TEST_F(MotionTest, UnavailableOrRefusedMotionDeliversNothingAndQueriesFail) {
    struct Case {
        bool available;
        MotionAuthorizationStatus status;
        MotionErrorCode code;
    };
    // Unavailable motion reports NotAvailable even when authorized. Denied and Restricted both
    // report NotAuthorized.
    for (const Case& c : {Case{false, MotionAuthorizationStatus::Authorized,
                               MotionErrorCode::MotionActivityNotAvailable},
                          Case{true, MotionAuthorizationStatus::Denied,
                               MotionErrorCode::MotionActivityNotAuthorized},
                          Case{true, MotionAuthorizationStatus::Restricted,
                               MotionErrorCode::MotionActivityNotAuthorized}}) {
        SCOPED_TRACE(toString(c.status));
        restart();
        updates.clear();
        MotionActivityManager fresh;
        sim.settings().motionAvailable = c.available;
        sim.loadTrack(commute(true, home));
        sim.settings().motionAuthorization = c.status;
        sim.start();
        EXPECT_EQ(MotionActivityManager::isActivityAvailable(), c.available);
        EXPECT_EQ(MotionActivityManager::authorizationStatus(), c.status);
        fresh.startActivityUpdates(OperationQueue::main(),
                                   [this](const std::optional<MotionActivity>& a) {
                                       updates.push_back(Update{since(Clock::now()), a});
                                   });
        std::optional<MotionError> error;
        fresh.queryActivity(Clock::now() - std::chrono::hours(1), Clock::now(),
                            OperationQueue::main(),
                            [&](const auto&, const std::optional<MotionError>& e) { error = e; });
        runUntil(900);
        // A refused manager delivers nothing at all over 900 s, not even a nil update.
        EXPECT_TRUE(updates.empty());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, static_cast<int>(c.code));
        EXPECT_EQ(error->domain, kMotionErrorDomain);
    }
}

TEST_F(MotionTest, AnUndeterminedStatusPromptsAndUpdatesBeginOnceGranted) {
    // The update start and the query both wait on a single prompt, answered Authorized after two
    // seconds.
    sim.settings().motionPromptAnswer = MotionAuthorizationStatus::Authorized;
    sim.settings().promptDelay = 2;
    sim.loadTrack(commute(true, home));
    sim.start();
    startUpdates();
    int answers = 0;
    manager.queryActivity(Clock::now() - std::chrono::hours(1), Clock::now(),
                          OperationQueue::main(), [&](const auto& a, const auto& e) {
                              ++answers;
                              EXPECT_TRUE(a);
                              EXPECT_FALSE(e);
                          });
    runUntil(1.9);
    EXPECT_TRUE(updates.empty());
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(sim.stats().app.motionPrompts, 1u);
    runUntil(3);
    ASSERT_EQ(updates.size(), 1u);
    // The first update comes 0.5 s after the grant at t = 2, the same onset as without a prompt.
    EXPECT_NEAR(updates[0].at, 2.5, 0.01);
    EXPECT_EQ(answers, 1);
}

TEST_F(MotionTest, HandlersWaitWhileSuspendedAndAStopOrASecondStartEndsTheFirstHandler) {
    startWorld(commute(true, home));
    Application::shared().transitionTo(ApplicationState::Background);
    startUpdates();
    runUntil(100);
    EXPECT_TRUE(updates.empty());  // suspended: the handler waits
    Application::shared().transitionTo(ApplicationState::Active);
    loop.runUntilIdle();
    ASSERT_EQ(updates.size(), 1u);
    // Delivery waits until the app becomes active, so the one waiting update is stamped 100 s, not
    // 0.5 s.
    EXPECT_EQ(updates[0].at, 100);

    std::vector<std::optional<MotionActivity>> second;
    // Starting again on the same manager replaces the first handler. The old handler gets nothing
    // more, and the new one gets the current stationary activity within a second.
    manager.startActivityUpdates(
        OperationQueue::main(),
        [&](const std::optional<MotionActivity>& a) { second.push_back(a); });
    runUntil(101);
    EXPECT_EQ(updates.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_TRUE(second[0]->stationary);
    manager.stopActivityUpdates();
    // After the stop, neither handler sees the walking and driving changes that follow.
    runUntil(1800);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(updates.size(), 1u);
}

TEST_F(MotionTest, ANilFirstUpdateIsFollowedByTheActivity) {
    // With this setting the first update is nil and the real activity follows it, both within
    // three seconds.
    sim.settings().motionFirstUpdateNil = true;
    startWorld(commute(true, home));
    startUpdates();
    runUntil(3);
    EXPECT_EQ(updateFlags(), (std::vector<std::string>{"none", "stationary"}));
}
