// The flow hub and the host listener registry: the road of one position through geofences,
// motion, the visit engine, the host listeners and the forwarder, the forwards of a drive on the
// simulated device while the host's endpoint fails, and the registry's order, duplicates,
// persistence, fresh instances and missing classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "base/Costants.h"
#include "facade/FlowManager.h"
#include "facade/LocalForwardManager.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"
#include "geofences/QVCircularArea.h"
#include "geofences/QVGeofenceListener.h"
#include "host_services/CustomEndpointBuilder.h"
#include "host_services/ForwarderLocation.h"
#include "motion/SensorEngine.h"
#include "platform/app/Application.h"
#include "platform/location/Location.h"
#include "platform/simulator/DeviceSimulator.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"
#include "support/SimulatorSupport.h"
#include "tracking/TrackerManager.h"
#include "unit/facade/FacadeFixture.h"
#include "visits/NewVisitEngine.h"

namespace quorvel::test {
namespace {

/// One position a host listener heard, with what the flow had done when it arrived.
struct Delivery {
    std::string listener;
    double latitude;
    int heardByThisInstance;  // positions this instance has heard, this one included
    std::string motionActivity;
    std::vector<std::string> openTasks;  // the background tasks open at that moment
    std::uint64_t visitEngineTasks;      // the visit engine's background tasks begun so far
    std::size_t forwarderQueue;          // positions the forwarder held
    platform::TimePoint at;              // when
};
std::vector<Delivery> deliveries;

/// The background tasks open now.
std::vector<std::string> openTasks() {
    return platform::Application::shared().openBackgroundTaskNames();
}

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
                              location.motionActivity(), openTasks(),
                              platform::Application::shared().backgroundTasksBegun(
                                  NewVisitEngineKey::keyTimeIdentifier),
                              storedForwardQueue().size(), platform::Clock::now()});
    }
    static inline int constructed = 0;

private:
    int heardCount = 0;
};

/// The geofence listener: the background tasks open at each crossing it hears.
std::vector<std::vector<std::string>> crossings;
class CrossingListener : public QVGeofenceListener {
public:
    void didEnterQVGeofence(std::shared_ptr<QVGeofence>) override {
        crossings.push_back(openTasks());
    }
    void didExitQVGeofence(std::shared_ptr<QVGeofence>) override {
        crossings.push_back(openTasks());
    }
};
QV_REGISTER_CLASS(CrossingListener);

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

const std::string kHostEndpoint = "https://host.test/positions";
// The flow's background tasks: the first stage (geofences, motion), the second (the hand-over of
// a position to the host and the forwarder).
const std::string kFirstStage = "QV-FlowManager1";
const std::string kSecondStage = "QV-FlowManager2";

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
        crossings.clear();
    }
};

TEST_F(FlowTest, APositionTravelsGeofencesMotionThenLaterVisitEngineListenersAndForwarder) {
    // A geofence around the position, known to be outside it; forwarding on to an endpoint that
    // answers at once.
    useFakeBackend();
    fake->on(platform::HttpMethod::Post, kHostEndpoint + "*", platform::FakeReply::empty(200));
    auto quorvel = Quorvel::sharedInstance();
    runUntilIdle();
    PersistentManager::shared().storeString(
        Costants::LAST_TRACKED_LOCATION, *position(45.1, "2026-03-02T08:50:00Z")->serializeJson());
    ASSERT_TRUE(quorvel->setQVGeofenceWithArea(QVCircularArea(45.0, 9.0, 100, "around"),
                                               classNamed("CrossingListener")));
    quorvel->setTrackingListenerWithListener(classNamed("FirstListener"));
    quorvel->setTrackingListenerWithListener(classNamed("SecondListener"));
    ForwarderLocation::sharedInstance().setEndpointObject(
        CustomEndpointBuilder().setUrl(kHostEndpoint).setEnabled(true).build());
    auto& app = platform::Application::shared();

    // Motion activity allowed: the motion stage answers later, when the sensors have answered
    // (here the device reports no activity, so after the sensors' time-out, on speed alone).
    platform::DeviceSimulator::shared().settings().motionAuthorization =
        platform::MotionAuthorizationStatus::Authorized;
    auto tracked = position(45.0, "2026-03-02T09:00:00Z");
    FlowManager::callbackTracker(tracked, LocationDescription::LISTENER_BAD_ACCURACY);

    // The geofences are checked inside the first stage's background task, which has ended.
    EXPECT_EQ(crossings, (std::vector<std::vector<std::string>>{{kFirstStage}}));
    EXPECT_EQ(app.backgroundTasksBegun(kFirstStage), 1u);
    EXPECT_EQ(app.openBackgroundTaskCount(), 0u);
    // The motion answer is later: nothing reached the visit engine, the listeners or the forwarder.
    EXPECT_EQ(tracked->getMotionActivity(), "walking");
    EXPECT_EQ(app.backgroundTasksBegun(NewVisitEngineKey::keyTimeIdentifier), 0u);
    EXPECT_EQ(app.backgroundTasksBegun(kSecondStage), 0u);
    EXPECT_TRUE(deliveries.empty());
    EXPECT_TRUE(fake->requestsMatching(platform::HttpMethod::Post, kHostEndpoint + "*").empty());

    platform::MainLoop::main().runFor(platform::seconds(SensorEngine::predictionTimeout));
    // The motion stage, then the visit engine, then inside the second stage's background task
    // the forward queue (the position in it before any listener hears of it), the listeners in
    // their order, then the forwarder's send.
    ASSERT_EQ(deliveries.size(), 2u);
    EXPECT_EQ(deliveries[0].listener, "FirstListener");
    EXPECT_EQ(deliveries[1].listener, "SecondListener");
    for (const Delivery& d : deliveries) {
        SCOPED_TRACE(d.listener);
        EXPECT_EQ(d.latitude, 45.0);
        EXPECT_EQ(d.motionActivity, "still");
        EXPECT_EQ(d.visitEngineTasks, 1u);
        EXPECT_NE(std::find(d.openTasks.begin(), d.openTasks.end(), kSecondStage),
                  d.openTasks.end());
        EXPECT_EQ(d.forwarderQueue, 1u);
    }
    EXPECT_EQ(tracked->getMotionActivity(), "still");
    EXPECT_EQ(fake->requestsMatching(platform::HttpMethod::Post, kHostEndpoint + "*").size(), 1u);
    // The forwarder's request leaves on a later turn and nothing else it does calls out: only its
    // lines show that it queues before the listeners hear and sends after them, before the
    // second stage's task ends.
    const long forwarder = indexOf("Forwarding START FORWARDING!!!");
    ASSERT_GE(forwarder, 0);
    const long lastListener = indexOf("SecondListener", forwarder);
    EXPECT_GT(lastListener, forwarder);
    EXPECT_NE(lines()[static_cast<std::size_t>(lastListener)].find("delivering new location"),
              std::string::npos);
    const long send = indexOf("Gonna forward locations...", forwarder);
    EXPECT_GT(send, lastListener);
    EXPECT_GT(indexOf("ManagerBackgroundTime - ending for " + kSecondStage, send), send);
    EXPECT_EQ(app.backgroundTasksBegun(kSecondStage), 1u);
    EXPECT_EQ(app.openBackgroundTaskCount(), 0u);
    EXPECT_TRUE(app.backgroundTaskViolations().empty());
}

TEST_F(FlowTest, AHostEndpointBackFromAnOutageGetsTheNextPositionTheDeviceDeliversWithin30s) {
    // A drive on the simulated device, the framework enabled with the host's listener and
    // forwarding on: the host's endpoint fails for its first 10 minutes, then takes every batch.
    useFakeBackend();
    enrol();
    fake->on(platform::HttpMethod::Post, kModules + "/*", platform::FakeReply::empty(200));
    const platform::TimePoint back = platform::Clock::now() + std::chrono::minutes(10);
    struct Attempt {
        platform::TimePoint at;
        bool taken;
        std::vector<double> carried;
    };
    std::vector<Attempt> attempts;
    fake->on(platform::HttpMethod::Post, kHostEndpoint + "*",
             [&](const platform::TransportRequest& request) {
                 Attempt attempt{platform::Clock::now(), platform::Clock::now() >= back, {}};
                 const auto body = nlohmann::json::parse(request.body);
                 for (const auto& item : body["items"]) {
                     attempt.carried.push_back(item["location"]["latitude"].get<double>());
                 }
                 attempts.push_back(std::move(attempt));
                 return platform::FakeReply::empty(attempts.back().taken ? 200 : 503);
             });
    auto& sim = platform::DeviceSimulator::shared();
    sim.settings().authorization = platform::AuthorizationStatus::AuthorizedAlways;
    TrackBuilder track({45.0, 7.0}, 1);
    track.move(90, 13, 3600);
    sim.loadTrack(track.build());
    sim.start();
    auto quorvel = Quorvel::sharedInstance();
    quorvel->setTrackingListenerWithListener(classNamed("FirstListener"));
    quorvel->setConsentStatusWithIsGranted(true);
    quorvel->setCustomEndpointWithEndpoint(CustomEndpointBuilder().setUrl(kHostEndpoint).build());
    quorvel->enableCustomEndpoint();
    quorvel->enable();
    platform::MainLoop::main().runFor(std::chrono::minutes(25));

    // The host heard positions during the outage and after it.
    auto firstAfter = std::find_if(deliveries.begin(), deliveries.end(),
                                   [&](const Delivery& d) { return d.at >= back; });
    ASSERT_NE(firstAfter, deliveries.begin());
    ASSERT_NE(firstAfter, deliveries.end());
    // The first it heard after the outage reached the endpoint within 30 s.
    auto carrying = std::find_if(attempts.begin(), attempts.end(), [&](const Attempt& a) {
        return std::count(a.carried.begin(), a.carried.end(), firstAfter->latitude) > 0;
    });
    ASSERT_NE(carrying, attempts.end());
    EXPECT_TRUE(carrying->taken);
    EXPECT_LE(carrying->at - firstAfter->at, std::chrono::seconds(30));
    // One attempt at a time, 30 s at least after a failed one.
    for (std::size_t i = 1; i < attempts.size(); ++i) {
        if (!attempts[i - 1].taken) {
            EXPECT_GE(attempts[i].at - attempts[i - 1].at, std::chrono::seconds(30)) << i;
        }
    }
    // Everything the host heard reached the endpoint once, in the order heard.
    std::vector<double> heardLatitudes;
    for (const Delivery& d : deliveries) {
        heardLatitudes.push_back(d.latitude);
    }
    std::vector<double> taken;
    for (const Attempt& a : attempts) {
        if (a.taken) {
            taken.insert(taken.end(), a.carried.begin(), a.carried.end());
        }
    }
    EXPECT_EQ(taken, heardLatitudes);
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
    useFakeBackend();
    fake->on(platform::HttpMethod::Post, kHostEndpoint + "*", platform::FakeReply::empty(200));
    Quorvel::sharedInstance();
    ForwarderLocation::sharedInstance().setEndpointObject(
        CustomEndpointBuilder().setUrl(kHostEndpoint).setEnabled(true).build());
    FlowManager::pushLocation(position(46.0, "2026-03-02T09:00:00Z"), "New Visit Engine");
    runUntilIdle();
    const auto sent = fake->requestsMatching(platform::HttpMethod::Post, kHostEndpoint + "*");
    ASSERT_EQ(sent.size(), 1u);
    const auto body = nlohmann::json::parse(sent[0].body);
    ASSERT_EQ(body["items"].size(), 1u);
    EXPECT_EQ(body["items"][0]["location"]["latitude"], 46.0);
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
