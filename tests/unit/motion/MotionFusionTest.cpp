// The motion stage: the fusion's winner, the 5 s rule, the one answer per position whatever the
// sensors do, change handling with the host's registered classes, and what survives a relaunch.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MotionTestSupport.h"
#include "diagnostics/QVDateFormatter.h"
#include "facade/FlowManager.h"
#include "motion/MotionActivityManager.h"
#include "motion/PushMotionActivity.h"
#include "motion/QVActivityDelegate.h"
#include "motion/TriggeringActivity.h"
#include "platform/app/Application.h"
#include "platform/simulator/Geo.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"

using quorvel::ActivityInfo;
using quorvel::FlowManager;
using quorvel::LocationDescription;
using quorvel::MotionActivityManager;
using quorvel::PersistentManager;
using quorvel::PositionModel;
using quorvel::PushMotionActivity;
using quorvel::QVActivityDelegate;
using quorvel::QVDateFormatter;
using quorvel::QVMotionActivity;
using quorvel::QVMotionType;
using quorvel::TriggeringActivity;
using quorvel::test::positionAt;
using quorvel::test::TrackBuilder;
namespace platform = quorvel::platform;

namespace {

/// What one host instance heard.
struct Heard {
    // Self::name of the delegate class that got the delivery.
    std::string listener;
    QVMotionType started;
    platform::TimePoint startedAt;
    // End of the started activity; the change test expects none.
    std::optional<platform::TimePoint> startedEnd;
    QVMotionType finished;
    platform::TimePoint finishedAt;
    // End of the finished activity; the tests expect it to equal the start of the started one.
    std::optional<platform::TimePoint> finishedEnd;
};
// Global because each delivery goes to a fresh delegate instance, so no instance can keep what it
// heard. The fixture clears it before each test.
std::vector<Heard> heard;

// Self names the receiving class through its static name, so each subclass records under its own
// label.
template <typename Self>
class Recorder : public QVActivityDelegate {
public:
    void onActivityChangedWithStarted(std::shared_ptr<QVMotionActivity> started,
                                      std::shared_ptr<QVMotionActivity> finished) override {
        // calls counts per instance; a value of 2 would mean one instance got two deliveries.
        EXPECT_EQ(++calls, 1) << "a fresh instance for every delivery";
        heard.push_back({Self::name, started->type(), started->startTime(), started->endTime(),
                         finished->type(), finished->startTime(), finished->endTime()});
    }

private:
    int calls = 0;
};
class Driver : public Recorder<Driver> {
public:
    static constexpr const char* name = "Driver";
};
class Walker : public Recorder<Walker> {
public:
    static constexpr const char* name = "Walker";
};
// Not a QVActivityDelegate: it is registered for automotive below, yet never heard from.
class Bystander : public platform::Object {};
// Registered so classOf can find these classes for the triggering registrations in the tests.
QV_REGISTER_CLASS(Driver);
QV_REGISTER_CLASS(Walker);
QV_REGISTER_CLASS(Bystander);

// Builds a score for type that starts start seconds after the default start time; isLast is left
// to the constructor's default.
std::shared_ptr<ActivityInfo> score(QVMotionType type, double value, double start = 0) {
    return std::make_shared<ActivityInfo>(
        type, quorvel::test::defaultStartTime() + platform::seconds(start), value);
}

class MotionFusionTest : public quorvel::test::MotionTest {
protected:
    MotionActivityManager& manager = MotionActivityManager::shared();

    void SetUp() override {
        MotionTest::SetUp();
        heard.clear();
    }
    /// Positions that reached the visit engine.
    static std::uint64_t reached() { return reachedVisitEngine(); }
};

TEST_F(MotionFusionTest, TheFusedWinner) {
    using T = QVMotionType;
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<ActivityInfo>> sensors;
        std::vector<std::shared_ptr<ActivityInfo>> speed;
        QVMotionType type;
        double value;
    };
    // Every type present with score 0; the case expects no winner from zeros alone.
    const std::vector<std::shared_ptr<ActivityInfo>> highway = {
        score(T::still, 0), score(T::walking, 0), score(T::running, 0), score(T::cycling, 0),
        score(T::automotive, 0)};
    // Ties go to the type with the lower raw value. Walking beats automotive at 0.275, and still
    // beats cycling where 0.55×0.45 and 0.45×0.55 both give 0.2475. No score, or every score 0,
    // gives unknown with -1.
    const Case cases[] = {
        {"both engines",
         {score(T::walking, 0.60), score(T::still, 0.40)},
         {score(T::walking, 0.2), score(T::still, 0.9)},
         T::still,
         0.625},
        {"speed only",
         {},
         {score(T::still, 0.1), score(T::walking, 0.7), score(T::running, 0.2),
          score(T::cycling, 0), score(T::automotive, 0.05)},
         T::walking,
         0.315},
        {"a type seen by the sensors only",
         {score(T::cycling, 0.9)},
         {score(T::walking, 0.9)},
         T::cycling,
         0.495},
        {"equal scores: the lower integer value wins",
         {score(T::automotive, 0.5), score(T::walking, 0.5)},
         {},
         T::walking,
         0.275},
        {"equal scores across engines",
         {score(T::cycling, 0.45)},
         {score(T::still, 0.55)},
         T::still,
         0.2475},
        {"no score at all", {}, {}, T::unknown, -1.0},
        {"every score 0 (highway speed, no sensors)", {}, highway, T::unknown, -1.0},
    };
    for (const auto& c : cases) {
        auto d = MotionActivityManager::fuse(c.sensors, c.speed);
        EXPECT_EQ(d->activity(), c.type) << c.what;
        EXPECT_NEAR(d->value(), c.value, 1e-12) << c.what;
        // Only the no-winner cases check the start, which is then the distant past.
        if (c.value < 0) {
            EXPECT_EQ(d->startingDate(), platform::distantPast()) << c.what;
        }
    }

    // The start is the earliest start of the chosen type in either engine.
    auto d = MotionActivityManager::fuse({score(T::walking, 0.6, -40), score(T::still, 0.2, -300)},
                                         {score(T::walking, 1.0, 0), score(T::still, 0.0, 0)});
    EXPECT_EQ(d->startingDate(), at(-40));
    // Here the speed engine holds the earlier walking start, so -90 is taken.
    d = MotionActivityManager::fuse({score(T::walking, 0.6, -40)}, {score(T::walking, 1.0, -90)});
    EXPECT_EQ(d->startingDate(), at(-90));
}

// Every position is at home, so a passing one is typed still from zero speed. A dropped one stays
// unknown and never reaches the visit engine.
TEST_F(MotionFusionTest, PositionsCloserThanFiveSecondsToTheLastOneStopHere) {
    // Motion not authorised: each answer comes inside the call.
    const struct {
        double at;
        bool passes;
        double lastAfter;
    } steps[] = {
        {0, true, 0},     // the first position passes (speed 0)
        {4, false, 0},    // dropped: no type, no visit engine, the last position unchanged
        {5, true, 5},     // 5.0 s after: passes
        {5, false, 5},    // the same fix again (0 s)
        {-5, true, -5},   // 10 s older: the distance in time is absolute
        {-1, false, -5},  // measured against the older one now
    };
    std::size_t passed = 0;
    for (const auto& s : steps) {
        auto p = positionAt(s.at, home);
        manager.assignMotionActivityTo(p, LocationDescription::LISTENER);
        passed += s.passes ? 1 : 0;
        EXPECT_EQ(reached(), passed) << s.at;
        EXPECT_EQ(p->getMotionActivity(), s.passes ? "still" : "unknown") << s.at;
        ASSERT_TRUE(manager.lastLocation());
        // lastLocation moves only when a position passes. At -5 the gap is measured as an absolute
        // value, so an older position 10 s away passes and becomes the reference. That reference
        // then drops -1, which is 4 s away.
        EXPECT_EQ(manager.lastLocation()->getDateFromTimestamp(), at(s.lastAfter)) << s.at;
    }
    // Only the three positions that passed, at 0, 5 and -5, entered the speed queue.
    EXPECT_EQ(manager.speed.queue().size(), 3u);
}

TEST_F(MotionFusionTest, EveryPositionReachesTheVisitEngineOnceWithItsMotionType) {
    TrackBuilder b(home);
    b.mode(platform::MotionMode::Walking).move(90, 1.5, 900);
    startWorld(b.build());
    // 200 s of walking gives the speed engine its history before the positions below.
    runFor(200);

    // Sensors answering: later, once.
    auto answered = positionAt(200, east(300));
    // With sensors answering, the position waits for them: nothing reaches the visit engine until
    // the loop runs on.
    manager.assignMotionActivityTo(answered, LocationDescription::ENTER_REGION);
    EXPECT_EQ(reached(), 0u);
    runFor(30);
    EXPECT_EQ(reached(), 1u);
    EXPECT_EQ(answered->getMotionActivity(), "walking");

    // Sensors that never answer: the time-out finishes the position with the speed alone.
    auto timedOut = positionAt(260, east(390));
    manager.assignMotionActivityTo(timedOut, LocationDescription::SLC);
    // Denied after the call, so the sensors' answer never comes. The position is not delivered
    // within 5 s but is within 65 s, typed from speed alone.
    sim.setMotionAuthorizationStatus(platform::MotionAuthorizationStatus::Denied);
    runFor(5);
    EXPECT_EQ(reached(), 1u);
    runFor(60);
    EXPECT_EQ(reached(), 2u);
    EXPECT_EQ(timedOut->getMotionActivity(), "walking");

    // Sensors unavailable: inside the call.
    auto unavailable = positionAt(330, east(495));
    // Authorisation is now denied, so the position is typed and delivered before the call returns.
    manager.assignMotionActivityTo(unavailable, LocationDescription::LISTENER);
    EXPECT_EQ(reached(), 3u);
    EXPECT_EQ(unavailable->getMotionActivity(), "walking");
    // A long run shows that no position is delivered a second time and no background task is left
    // open.
    runFor(600);
    EXPECT_EQ(reached(), 3u);
    EXPECT_EQ(platform::Application::shared().openBackgroundTaskCount(), 0u);
}

TEST_F(MotionFusionTest, AChangeReachesTheClassesRegisteredForTheNewTypeAndTheUploadQueue) {
    // Bystander is no delegate and HostApp.Gone is a bare reference built from a name, yet only
    // Driver is expected to hear automotive.
    TriggeringActivity triggering;
    triggering.registerMotionType(*platform::classOf<Driver>(), {QVMotionType::automotive});
    triggering.registerMotionType(*platform::classOf<Walker>(), {QVMotionType::walking});
    triggering.registerMotionType(*platform::classOf<Bystander>(), {QVMotionType::automotive});
    triggering.registerMotionType(platform::ClassRef("HostApp.Gone", nullptr, typeid(void)),
                                  {QVMotionType::automotive});
    auto& store = PersistentManager::shared();

    // The first detection: queued for upload and kept, but nobody is called.
    auto walking = score(QVMotionType::walking, 0.7, -600);
    // There is no earlier detection, so there is no finished activity to report and no delegate is
    // called. The change still goes to the upload queue and to CurrentActivity.
    manager.callbackChangedActivity(walking);
    // The test sets the last detection itself, since the next call compares against it.
    manager.setLastDetection(walking);
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(PushMotionActivity::shared().last(), walking);
    EXPECT_EQ(store.readString("CurrentActivity"), "walking");

    // Walking to automotive: only the class registered for automotive hears it.
    auto driving = score(QVMotionType::automotive, 0.9, -60);
    // Walker is registered only for walking, so the automotive change reaches Driver alone. The
    // finished walking activity ends where driving starts.
    manager.callbackChangedActivity(driving);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].listener, "Driver");
    EXPECT_EQ(heard[0].started, QVMotionType::automotive);
    EXPECT_EQ(heard[0].startedAt, at(-60));
    EXPECT_FALSE(heard[0].startedEnd);
    EXPECT_EQ(heard[0].finished, QVMotionType::walking);
    EXPECT_EQ(heard[0].finishedAt, at(-600));
    EXPECT_EQ(heard[0].finishedEnd, at(-60));
    EXPECT_EQ(PushMotionActivity::shared().last(), driving);
    EXPECT_EQ(store.readString("CurrentActivity"), "automotive");
    manager.setLastDetection(driving);

    // The same type again: no upload request, no call, "CurrentActivity" unchanged.
    store.storeString("CurrentActivity", "marker");
    manager.callbackChangedActivity(score(QVMotionType::automotive, 0.5, -30));
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(PushMotionActivity::shared().last(), driving);
    EXPECT_EQ(store.readString("CurrentActivity"), "marker");
    // Each change was handled under a background task of its own, all ended.
    EXPECT_EQ(platform::Application::shared().openBackgroundTaskCount(), 0u);
    // All three calls began a background task under keyTimeIdentifier, the same-type one included.
    EXPECT_EQ(platform::Application::shared().backgroundTasksBegun(manager.keyTimeIdentifier), 3u);
}

TEST_F(MotionFusionTest, SpeedOnlyDetectionsAlongAWalkAndADrive) {
    TriggeringActivity triggering;
    triggering.registerMotionType(*platform::classOf<Driver>(), {QVMotionType::automotive});
    // Motion unavailable; a position every 10 s: standing, walking, then driving.
    sim.settings().motionAvailable = false;
    double t = 0;
    double x = 0;
    // Steps the clock to each position's time and moves east speed×10 m between positions, so
    // speed is the ground speed those positions imply.
    auto walk = [&](double speed, double seconds) {
        for (double end = t + seconds; t < end; t += 10) {
            platform::Clock::advanceTo(at(t));
            manager.assignMotionActivityTo(positionAt(t, east(x)), LocationDescription::LISTENER);
            x += speed * 10;
        }
    };
    // Six standing positions, then 18 at 1.5 m/s and 18 at 6 m/s: 42 in all, each reaching the
    // visit engine.
    walk(0, 60);
    EXPECT_EQ(manager.lastDetection()->activity(), QVMotionType::still);
    walk(1.5, 180);
    EXPECT_EQ(manager.lastDetection()->activity(), QVMotionType::walking);
    const auto walkingDetection = manager.lastDetection();
    walk(6, 180);
    EXPECT_EQ(manager.lastDetection()->activity(), QVMotionType::automotive);
    EXPECT_EQ(reached(), 42u);
    // Only Driver is registered, so the still-to-walking change is heard by no one and
    // walking-to-automotive is heard once.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].finished, QVMotionType::walking);
    EXPECT_EQ(heard[0].startedAt, *heard[0].finishedEnd);
    EXPECT_EQ(PersistentManager::shared().readString("CurrentActivity"), "automotive");
    // Every answer of the same type rewrites the last detection.
    EXPECT_NE(manager.lastDetection(), walkingDetection);
    // The last detection is also kept in its stored JSON form under this key.
    EXPECT_EQ(ActivityInfo::fromJson(*PersistentManager::shared().readString(
                                         "MotionActivityManager.lastDetectionActivityInfo"))
                  ->activity(),
              QVMotionType::automotive);
}

TEST_F(MotionFusionTest, TheLastPositionAndDetectionAndTheRegistrationsSurviveARelaunch) {
    // The first child registers Walker and leaves a still detection and a last position at 0 s
    // behind.
    ASSERT_TRUE(quorvel::test::runInChild([this] {
                    sim.settings().motionAvailable = false;
                    TriggeringActivity().registerMotionType(*platform::classOf<Walker>(),
                                                            {QVMotionType::walking});
                    MotionActivityManager::shared().assignMotionActivityTo(
                        positionAt(0, home), LocationDescription::LISTENER);
                    ASSERT_TRUE(MotionActivityManager::shared().lastDetection());
                    EXPECT_EQ(MotionActivityManager::shared().lastDetection()->activity(),
                              QVMotionType::still);
                }).passed());
    EXPECT_TRUE(quorvel::test::runInChild([this] {
                    sim.settings().motionAvailable = false;
                    auto& manager = MotionActivityManager::shared();
                    // Within 5 s of the stored last position: dropped.
                    manager.assignMotionActivityTo(positionAt(3, home),
                                                   LocationDescription::LISTENER);
                    EXPECT_EQ(reached(), 0);
                    ASSERT_TRUE(manager.lastDetection());
                    EXPECT_EQ(manager.lastDetection()->activity(), QVMotionType::still);
                    // A change to walking reaches the class registered in the first launch.
                    double x = 0;
                    // Positions every 10 s, 15 m apart (1.5 m/s), until the first delivery or 200
                    // s. The change finishes the still detection read back from the store.
                    for (double t = 10; t <= 200 && heard.empty(); t += 10) {
                        x += 15;
                        platform::Clock::advanceTo(at(t));
                        manager.assignMotionActivityTo(positionAt(t, east(x)),
                                                       LocationDescription::LISTENER);
                    }
                    ASSERT_EQ(heard.size(), 1u);
                    EXPECT_EQ(heard[0].listener, "Walker");
                    EXPECT_EQ(heard[0].finished, QVMotionType::still);
                }).passed());
}

// Each damaged text is stored before the manager first runs in a fresh child. Positions at 0 and
// 10 s must both reach the visit engine without the clock moving.
TEST_F(MotionFusionTest, AnUnreadableStoredLastPositionDoesNotHoldPositionsBack) {
    // A damaged text must not read as a position timed "now" on every read.
    for (const char* damaged : {"garbage", R"({"timestamp":"yesterday","lat":1,"lng":2})", "{}"}) {
        EXPECT_TRUE(
            quorvel::test::runInChild([this, damaged] {
                PersistentManager::shared().storeString("MotionActivityManager.lastLocation",
                                                        damaged);
                sim.settings().motionAvailable = false;
                auto& manager = MotionActivityManager::shared();
                const auto start = now();
                manager.assignMotionActivityTo(positionAt(0, home), LocationDescription::LISTENER);
                manager.assignMotionActivityTo(positionAt(10, home), LocationDescription::LISTENER);
                EXPECT_EQ(reached(), 2);
                EXPECT_EQ(now(), start);
            }).passed())
            << damaged;
    }
}

}  // namespace
