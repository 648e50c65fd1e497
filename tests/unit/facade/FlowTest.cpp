// The flow hub and the host listener registry: the road of one position through geofences,
// motion, the visit engine, the host listeners and the forwarder, and the registry's order,
// duplicates, persistence, fresh instances and missing classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "facade/FlowManager.h"
#include "facade/LocalForwardManager.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "motion/SensorEngine.h"
#include "platform/app/Application.h"
#include "platform/location/Location.h"
#include "platform/simulator/DeviceSimulator.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"
#include "tracking/TrackerManager.h"
#include "unit/facade/FacadeFixture.h"

namespace quorvel::test {
namespace {

/// One position a host listener heard.
struct Delivery {
    std::string listener;
    double latitude;
    int heardByThisInstance;  // positions this instance has heard, this one included
    long consoleLine;         // how many console lines had been captured when it arrived
};
std::vector<Delivery> deliveries;

/// The deliveries to `listener` (of `latitude`, when given).
std::size_t heard(const std::string& listener, std::optional<double> latitude = std::nullopt) {
    return static_cast<std::size_t>(
        std::count_if(deliveries.begin(), deliveries.end(), [&](const Delivery& d) {
            return d.listener == listener && (!latitude || d.latitude == *latitude);
        }));
}

/// Records each delivery with the number of positions this instance has heard so far.
template <typename Self>
class CountingListener : public QVTrackingListener {
public:
    CountingListener() { ++constructed; }
    void onNewLocationUpdate(const QVLocation& location) override {
        ++heardCount;
        deliveries.push_back({Self::name, location.latitude(), heardCount,
                              static_cast<long>(platform::Console::captured().size())});
    }
    static inline int constructed = 0;

private:
    int heardCount = 0;
};

class FirstListener : public CountingListener<FirstListener> {
public:
    static constexpr const char* name = "FirstListener";
};
class SecondListener : public CountingListener<SecondListener> {
public:
    static constexpr const char* name = "SecondListener";
};
class VanishingListener : public CountingListener<VanishingListener> {
public:
    static constexpr const char* name = "VanishingListener";
};
class NotAListener : public platform::Object {};

QV_REGISTER_CLASS(FirstListener);
QV_REGISTER_CLASS(SecondListener);
QV_REGISTER_CLASS(VanishingListener);
QV_REGISTER_CLASS(NotAListener);

platform::ClassRef classNamed(const std::string& name) {
    return *platform::classFromString("HostApp." + name);
}

std::shared_ptr<PositionModel> position(double latitude, const std::string& timestamp) {
    return std::make_shared<PositionModel>(
        PositionModel::fromJson({{"id", "p-" + timestamp},
                                 {"lat", latitude},
                                 {"lng", 9.0},
                                 {"accuracy", 10.0},
                                 {"timestamp", timestamp},
                                 {"motionActivity", "walking"}}));
}

std::vector<std::string> names(const std::optional<std::vector<platform::ClassRef>>& classes) {
    std::vector<std::string> result;
    for (const auto& cls : classes.value_or(std::vector<platform::ClassRef>{})) {
        result.push_back(cls.name());
    }
    return result;
}

class FlowTest : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        deliveries.clear();
    }
};

TEST_F(FlowTest, APositionTravelsGeofencesMotionThenLaterVisitEngineListenersAndForwarder) {
    auto quorvel = Quorvel::sharedInstance();
    runUntilIdle();
    quorvel->setTrackingListenerWithListener(classNamed("FirstListener"));
    quorvel->setTrackingListenerWithListener(classNamed("SecondListener"));
    platform::Console::clearCaptured();

    // Motion activity allowed: the motion stage answers later, when the sensors have answered
    // (here the device reports no activity, so after the sensors' time-out, on speed alone).
    platform::DeviceSimulator::shared().settings().motionAuthorization =
        platform::MotionAuthorizationStatus::Authorized;
    auto tracked = position(45.0, "2026-03-02T09:00:00Z");
    FlowManager::callbackTracker(tracked, LocationDescription::LISTENER_BAD_ACCURACY);

    const long tracker = indexOf(" - from: LISTENER_BAD_ACCURACY - distance last: nil");
    const long begin1 = indexOf("ManagerBackgroundTime - starting for QV-FlowManager1");
    const long geofences = indexOf("check in geofences");
    const long end1 = indexOf("ManagerBackgroundTime - ending for QV-FlowManager1");
    ASSERT_GE(tracker, 0);
    EXPECT_GT(begin1, tracker);
    EXPECT_GT(geofences, begin1);
    EXPECT_GT(end1, geofences);
    EXPECT_EQ(indexOf("callbacking from motion activity"), -1) << "the motion answer is later";
    EXPECT_TRUE(deliveries.empty());
    EXPECT_EQ(platform::Application::shared().openBackgroundTaskCount(), 0u);

    platform::MainLoop::main().runFor(platform::seconds(SensorEngine::predictionTimeout));
    const long motion = indexOf("callbacking from motion activity with location: ");
    const long visit = indexOf("VisitEngine - HandlerPositionReception: ");
    const long begin2 = indexOf("ManagerBackgroundTime - starting for QV-FlowManager2");
    const long pushed = indexOf(" - from: New Visit Engine");
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].listener, "FirstListener");
    EXPECT_EQ(deliveries[1].listener, "SecondListener");
    EXPECT_EQ(heard("FirstListener", 45.0), 1u);
    EXPECT_EQ(heard("SecondListener", 45.0), 1u);
    const long first = deliveries[0].consoleLine;
    const long second = deliveries[1].consoleLine;
    const long forwarder =
        indexOf("Forwarding locations is currently disabled or no location has been setted");
    const long end2 = indexOf("ManagerBackgroundTime - ending for QV-FlowManager2");
    EXPECT_GT(motion, end1);
    EXPECT_GT(visit, motion);
    EXPECT_GT(begin2, visit);
    EXPECT_GT(pushed, begin2);
    EXPECT_GT(first, pushed);
    EXPECT_GT(second, first);
    EXPECT_GT(forwarder, second);
    EXPECT_GT(end2, forwarder);
    EXPECT_EQ(tracked->getMotionActivity(), "still");
    EXPECT_EQ(platform::Application::shared().openBackgroundTaskCount(), 0u);
    EXPECT_TRUE(platform::Application::shared().backgroundTaskViolations().empty());
}

TEST_F(FlowTest, TheTrackerLineGivesTheDistanceFromTheSecondLastTrackedPosition) {
    Quorvel::sharedInstance();
    runUntilIdle();
    const auto start = defaultStartTime();
    TrackerManager::shared().pushLocation(platform::Location({45.0, 9.0}, 0, 10, 5, -1, -1, start),
                                          LocationDescription::SLC, false);
    EXPECT_EQ(count(" - from: SLC - distance last: nil"), 1u);
    TrackerManager::shared().pushLocation(
        platform::Location({45.001, 9.0}, 0, 10, 5, -1, -1, start + std::chrono::minutes(1)),
        LocationDescription::ENTER_REGION, false);
    const long line = indexOf(" - from: ENTER_REGION - distance last: ");
    ASSERT_GE(line, 0);
    const std::string text = lines()[line];
    const double metres = std::stod(text.substr(text.rfind(": ") + 2));
    EXPECT_NEAR(metres, 111.1, 0.5);
}

TEST_F(FlowTest, RegistryKeepsRegistrationOrderAndEachClassOnce) {
    auto quorvel = Quorvel::sharedInstance();
    const auto a = classNamed("FirstListener");
    const auto b = classNamed("SecondListener");
    quorvel->setTrackingListenerWithListener(a);
    quorvel->setTrackingListenerWithListener(b);
    EXPECT_TRUE(quorvel->removeTrackingListenerWithListener(a));
    quorvel->setTrackingListenerWithListener(a);
    quorvel->setTrackingListenerWithListener(b);
    EXPECT_EQ(PersistentManager::shared().readListString("QVLocalForwardingClasses"),
              (std::vector<std::string>{"HostApp.SecondListener", "HostApp.FirstListener"}));
    EXPECT_EQ(names(quorvel->getTrackingListeners()),
              (std::vector<std::string>{"HostApp.SecondListener", "HostApp.FirstListener"}));

    EXPECT_FALSE(quorvel->removeTrackingListenerWithListener(classNamed("VanishingListener")));

    quorvel->removeAllTrackingListeners();
    EXPECT_EQ(quorvel->getTrackingListeners(), std::nullopt) << "nothing, not an empty list";
    EXPECT_EQ(PersistentManager::shared().readListString("QVLocalForwardingClasses"),
              std::vector<std::string>{});
}

TEST_F(FlowTest, EveryPositionReachesAFreshInstanceOfEachListener) {
    auto quorvel = Quorvel::sharedInstance();
    quorvel->setTrackingListenerWithListener(classNamed("FirstListener"));
    FirstListener::constructed = 0;
    for (int i = 0; i < 3; ++i) {
        FlowManager::pushLocation(
            position(45.0 + i, "2026-03-02T09:0" + std::to_string(i) + ":00Z"), "New Visit Engine");
    }
    EXPECT_EQ(FirstListener::constructed, 3);
    EXPECT_EQ(heard("FirstListener"), 3u);
    EXPECT_TRUE(std::all_of(deliveries.begin(), deliveries.end(), [](const Delivery& d) {
        return d.heardByThisInstance == 1;
    })) << "no instance survives from one position to the next";
    EXPECT_EQ(count("[Quorvel]: delivering new location to class: HostApp.FirstListener"), 3u);
}

TEST_F(FlowTest, AMissingOrNonConformingClassIsSkippedAndStaysRegistered) {
    auto quorvel = Quorvel::sharedInstance();
    quorvel->setTrackingListenerWithListener(classNamed("VanishingListener"));
    quorvel->setTrackingListenerWithListener(classNamed("NotAListener"));
    quorvel->setTrackingListenerWithListener(classNamed("SecondListener"));
    platform::ClassRegistry::unregisterClass("HostApp.VanishingListener");

    FlowManager::pushLocation(position(46.0, "2026-03-02T09:00:00Z"), "New Visit Engine");
    EXPECT_EQ(heard("SecondListener", 46.0), 1u);
    EXPECT_EQ(heard("VanishingListener"), 0u);
    EXPECT_EQ(count("delivering new location to class: "), 1u) << "skipped without a line";
    EXPECT_EQ(names(quorvel->getTrackingListeners()),
              std::vector<std::string>{"HostApp.SecondListener"});
    EXPECT_EQ(PersistentManager::shared().readListString("QVLocalForwardingClasses")->size(), 3u);
}

TEST_F(FlowTest, WithoutListenersThePositionStillGoesToTheForwarder) {
    Quorvel::sharedInstance();
    FlowManager::pushLocation(position(46.0, "2026-03-02T09:00:00Z"), "New Visit Engine");
    EXPECT_EQ(count(" - from: New Visit Engine"), 1u);
    EXPECT_EQ(count("Forwarding locations is currently disabled"), 1u);
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(FlowTest, ListenersSurviveARelaunch) {
    ASSERT_TRUE(runInChild([] {
                    auto quorvel = Quorvel::sharedInstance();
                    quorvel->setTrackingListenerWithListener(classNamed("FirstListener"));
                    quorvel->setTrackingListenerWithListener(classNamed("SecondListener"));
                }).passed());
    EXPECT_TRUE(
        runInChild([] {
            auto quorvel = Quorvel::sharedInstance();
            ASSERT_EQ(
                names(quorvel->getTrackingListeners()),
                (std::vector<std::string>{"HostApp.FirstListener", "HostApp.SecondListener"}));
            FlowManager::pushLocation(position(47.0, "2026-03-02T09:00:00Z"), "New Visit Engine");
            EXPECT_EQ(heard("FirstListener", 47.0), 1u);
            EXPECT_EQ(heard("SecondListener", 47.0), 1u);
        }).passed());
}

}  // namespace
}  // namespace quorvel::test
