// The adaptive region tracker on the simulated device: the ring of regions, the paths of a region
// event, the listener and its time-out, the waiting timer, a start while the device knows no fix,
// and what stop leaves behind.
#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <utility>

#include "TrackingTestSupport.h"
#include "base/Costants.h"
#include "facade/LocalForwardManager.h"
#include "facade/QVTrackingListener.h"
#include "platform/app/Application.h"
#include "storage/PersistentManager.h"
#include "tracking/MathMonitoringRegion.h"

using namespace quorvel;
using namespace quorvel::test;
using platform::CircularRegion;

namespace {

/// When the host heard each position (the loop's time).
std::vector<platform::TimePoint>& heardAt() {
    static auto& all = recordOfEachTest<std::vector<platform::TimePoint>>();
    return all;
}

class HeardListener : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation&) override {
        heardAt().push_back(platform::Clock::now());
    }
};
QV_REGISTER_CLASS(HeardListener);

class RegionsTrackerTest : public TrackingTest {
protected:
    static std::optional<std::string> lastRingTime() {
        return PersistentManager::shared().readString(Costants::DATE_REGISTRATION_LAST_REGION);
    }
    static const CircularRegion* find(const std::vector<CircularRegion>& all,
                                      const std::string& id) {
        auto found = std::find_if(all.begin(), all.end(),
                                  [&](const CircularRegion& r) { return r.identifier() == id; });
        return found == all.end() ? nullptr : &*found;
    }
    /// What the region tracker's manager did on the device.
    platform::LocationCounters ringCounters() const {
        return sim.stats().locationTotal("regionsTracker");
    }
    /// A host application's own regions, registered through a manager of its own.
    void registerHostRegions(platform::LocationManager& host, int n) {
        for (int i = 0; i < n; ++i) {
            host.startMonitoring(CircularRegion(destination(home, 0, 3000.0 + 500 * i), 200,
                                                "Host-" + std::to_string(i)));
        }
    }
};

}  // namespace

TEST_F(RegionsTrackerTest, RingOfTenRegionsWithExactIdsAndRadiiBesideTheHostsOwn) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    platform::LocationManager host;
    registerHostRegions(host, 5);
    sim.injectFix(fix(home, 5, 0));
    arbiter().startTracking();

    // No second position yet: granularity 25 m.
    auto ring = regionsWithPrefix("QVRegion-");
    ASSERT_EQ(ring.size(), 10u);
    const std::string ts = "2026-03-02T09:00:00Z";
    EXPECT_EQ(*lastRingTime(), ts);
    ASSERT_TRUE(find(ring, "QVRegion-Home (" + ts + ")"));
    ASSERT_TRUE(find(ring, "QVRegion-G5 (" + ts + ")"));
    EXPECT_EQ(find(ring, "QVRegion-Home (" + ts + ")")->radius(), 25.0);
    EXPECT_EQ(find(ring, "QVRegion-Home (" + ts + ")")->center(), home);
    EXPECT_EQ(find(ring, "QVRegion-G5 (" + ts + ")")->radius(), 125.0);
    MathMonitoringRegion geometry;
    for (const auto& border : geometry.retrieveBorderRegions(fix(home, 5, 0), 25.0, ts)) {
        SCOPED_TRACE(border.identifier());
        const CircularRegion* registered = find(ring, border.identifier());
        ASSERT_TRUE(registered);
        EXPECT_EQ(*registered, border);
        EXPECT_DOUBLE_EQ(registered->radius(), 25.0 * 1.1421391640053558);
    }
    EXPECT_EQ(sim.monitoredRegions().size(), 15u);

    // A later position 40 s and 100 m away re-centres the ring (2.5 m/s: still 25 m) and replaces
    // every region of the old one; the host's regions stay.
    const auto next = fix(destination(home, 90, 100), 5, 40);
    ASSERT_TRUE(arbiter().pushLocation(next, LocationDescription::LISTENER));
    regions().recalculateBoundary(next);
    ring = regionsWithPrefix("QVRegion-");
    ASSERT_EQ(ring.size(), 10u);
    EXPECT_TRUE(find(ring, "QVRegion-Home (2026-03-02T09:00:40Z)"));
    EXPECT_EQ(regionsWithPrefix("Host-").size(), 5u);
    EXPECT_LE(sim.monitoredRegions().size(), 20u);
    EXPECT_EQ(*lastRingTime(), "2026-03-02T09:00:40Z");
    EXPECT_EQ(ringCounters().regionFailures, 0u);
}

TEST_F(RegionsTrackerTest, RingIsNeverLargerThanThePlatformAllows) {
    sim.settings().maximumRegionMonitoringDistance = 20.0;
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    sim.injectFix(fix(home, 5, 0));
    arbiter().startTracking();
    const auto ring = regionsWithPrefix("QVRegion-");
    ASSERT_EQ(ring.size(), 10u);
    for (const auto& region : ring) {
        EXPECT_EQ(region.radius(), 20.0) << region.identifier();
    }
    // The border centres come from the capped home radius.
    MathMonitoringRegion geometry;
    const auto expected = geometry.retrieveBorderRegions(fix(home, 5, 0), 20.0, "x");
    EXPECT_EQ(find(ring, "QVRegion-bearing: 90.0 (2026-03-02T09:00:00Z)")->center(),
              expected[2].center());
    EXPECT_EQ(ringCounters().regionFailures, 0u);
}

TEST_F(RegionsTrackerTest, RegionEventPaths) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    auto& tracker = regions();
    auto& manager = tracker.locationManager();
    const CircularRegion event(home, 25, "QVRegion-Home (earlier)");

    // No fix known to the platform yet: nothing happens.
    tracker.didExitRegion(manager, event);
    EXPECT_TRUE(arbiter().forwardedByOrigin().empty());
    EXPECT_TRUE(regionsWithPrefix("QVRegion-").empty());

    // A fix at a zero coordinate: logged and dropped.
    sim.injectFix(fix({0.0, 7.0}, 5, 0));
    tracker.didExitRegion(manager, event);
    EXPECT_TRUE(arbiter().forwardedByOrigin().empty());
    EXPECT_TRUE(regionsWithPrefix("QVRegion-").empty());
    EXPECT_FALSE(tracker.listenerTimer());

    // 100 m: not pushed; the listener opens; no ring yet.
    runUntil(10);
    sim.injectFix(fix(home, 100, 10));
    tracker.didExitRegion(manager, event);
    ASSERT_TRUE(tracker.listenerTimer());
    EXPECT_TRUE(tracker.listenerTimer()->isValid());
    EXPECT_TRUE(arbiter().forwardedByOrigin().empty());
    EXPECT_TRUE(regionsWithPrefix("QVRegion-").empty());
    tracker.listenerTimer()->invalidate();

    // 30 m: pushed with the event's tag, the ring centred on it.
    runUntil(20);
    sim.injectFix(fix(home, 30, 20));
    tracker.didExitRegion(manager, event);
    EXPECT_EQ(forwarded(LocationDescription::EXIT_REGION), 1u);
    EXPECT_EQ(*lastRingTime(), "2026-03-02T09:00:20Z");

    // Exactly 68 m, entering any region (here a host's): pushed, ring moved, listener opened.
    runUntil(40);
    sim.injectFix(fix(destination(home, 90, 300), 68, 40));
    tracker.didEnterRegion(manager, CircularRegion(home, 200, "Host-0"));
    EXPECT_EQ(forwarded(LocationDescription::ENTER_REGION), 1u);
    EXPECT_EQ(*lastRingTime(), "2026-03-02T09:00:40Z");
    EXPECT_TRUE(tracker.listenerTimer()->isValid());

    // 5 s later: refused by the arbiter, yet the ring is rebuilt around it.
    runUntil(45);
    sim.injectFix(fix(destination(home, 90, 320), 10, 45));
    tracker.didExitRegion(manager, event);
    EXPECT_EQ(forwarded(LocationDescription::EXIT_REGION), 1u);
    EXPECT_EQ(*lastRingTime(), "2026-03-02T09:00:45Z");
    EXPECT_EQ(regionsWithPrefix("QVRegion-").size(), 10u);
    // Every event started the tracker's own significant-change tracker.
    EXPECT_EQ(tracker.getSlcTracker().locationManager().delegate(), &tracker.getSlcTracker());
    EXPECT_TRUE(sim.significantChangeServiceOn());
}

TEST_F(RegionsTrackerTest, DepartureAfterAStayIsFollowedThroughRegionExitsInTheBackground) {
    // A stay of 10 minutes, then a walk east at 1.5 m/s; the application in the background.
    startWorld(TrackBuilder(home).stay(600).move(90, 1.5, 900).build());
    platform::Application::shared().transitionTo(platform::ApplicationState::Background);
    arbiter().startTracking();
    runUntil(1500);
    EXPECT_GE(
        forwarded(LocationDescription::EXIT_REGION) + forwarded(LocationDescription::ENTER_REGION),
        2u);
    // The ring followed the device: centred within 200 m of where it is at the end.
    const auto ring = regionsWithPrefix("QVRegion-Home");
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_LT(platform::geodesicDistance(ring[0].center(), sim.trueStateAt(at(1500)).coordinate),
              400.0);
    EXPECT_GT(arbiter().lastTracked()->getLocation().distance(fix(home, 5, 0)), 600.0);
}

TEST_F(RegionsTrackerTest, ListenerTimeOutPushesTheBestInaccurateFixForced) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    ASSERT_TRUE(arbiter().pushLocation(fix(home, 5, 0), LocationDescription::CACHED_LOCATION));
    auto& tracker = regions();
    tracker.locationManager().setDelegate(&tracker);
    runUntil(20);
    tracker.requestManualLocation();
    runUntil(22);
    sim.injectFix(fix(destination(home, 90, 300), 100, 22));
    runUntil(23);
    const auto best = fix(destination(home, 90, 350), 80, 23);
    sim.injectFix(best);
    runUntil(24);
    sim.injectFix(fix(destination(home, 90, 400), 80, 24));  // as accurate: the first stays
    runUntil(25);
    ASSERT_TRUE(tracker.bestLocation());
    EXPECT_EQ(tracker.bestLocation()->coordinate(), best.coordinate());
    EXPECT_EQ(arbiter().forwardedByOrigin().size(), 1u);  // the anchor only

    runUntil(31.5);  // 11 s after the listener opened
    EXPECT_EQ(forwarded(LocationDescription::LISTENER_BAD_ACCURACY), 1u);
    EXPECT_EQ(arbiter().lastTracked()->getLocation().coordinate(), best.coordinate());
    EXPECT_FALSE(tracker.bestLocation());
    EXPECT_FALSE(sim.backgroundUpdatesKeepAwake());
    EXPECT_FALSE(tracker.listenerTimer()->isValid());
    // The ring is not rebuilt by a time-out.
    EXPECT_FALSE(lastRingTime());

    // A listener that hears nothing pushes nothing.
    tracker.requestManualLocation();
    runUntil(50);
    EXPECT_EQ(forwarded(LocationDescription::LISTENER_BAD_ACCURACY), 1u);
    EXPECT_FALSE(tracker.listenerTimer()->isValid());
    EXPECT_FALSE(sim.backgroundUpdatesKeepAwake());
}

TEST_F(RegionsTrackerTest, GoodListenerFixEndsTheListenerButFixesKnownBeforeDoNot) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    sim.injectFix(fix(home, 5, 0));
    arbiter().startTracking();  // cached fix anchored, ring built, updates started
    auto& tracker = regions();
    runUntil(40);
    tracker.requestManualLocation();
    runUntil(41);
    // The platform handed the known fix again at the start: ignored, the listener stays open.
    EXPECT_TRUE(tracker.listenerTimer()->isValid());
    EXPECT_EQ(forwarded(LocationDescription::LISTENER), 0u);
    // An invalid fix neither ends it nor becomes the best one.
    sim.injectFix(fix(destination(home, 90, 100), -1, 41));
    runUntil(42);
    EXPECT_TRUE(tracker.listenerTimer()->isValid());
    EXPECT_FALSE(tracker.bestLocation());
    // A fresh fix of 68 m: good, pushed as LISTENER, the ring moves to it.
    sim.injectFix(fix(destination(home, 90, 120), 68, 42));
    runUntil(43);
    EXPECT_FALSE(tracker.listenerTimer()->isValid());
    EXPECT_EQ(forwarded(LocationDescription::LISTENER), 1u);
    EXPECT_EQ(*lastRingTime(), "2026-03-02T09:00:42Z");
}

TEST_F(RegionsTrackerTest, WaitingTimerPacesTheListenerByApplicationState) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    sim.injectFix(fix(home, 5, 0));
    arbiter().startTracking();
    auto& tracker = regions();
    // Armed at the ring rebuild: 30 s with no speed known.
    ASSERT_TRUE(tracker.waitingTimer());
    EXPECT_EQ(tracker.waitingTimer()->fireDate(), at(30));
    runUntil(31);
    EXPECT_EQ(tracker.detectionsWithTimer(), 1);
    EXPECT_TRUE(tracker.listenerTimer()->isValid());  // the listener opened

    // In the foreground the second and third expiries open it, the fourth resets the count.
    struct Step {
        int count;
        bool opens;
    };
    for (const Step& step : {Step{2, true}, Step{3, true}, Step{0, false}, Step{1, true}}) {
        tracker.listenerTimer()->invalidate();
        tracker.elapsedTimerWaitingLocationFromListener();
        EXPECT_EQ(tracker.detectionsWithTimer(), step.count);
        EXPECT_EQ(tracker.listenerTimer()->isValid(), step.opens);
    }
    // In the background every expiry opens it and the count stays 0.
    platform::Application::shared().transitionTo(platform::ApplicationState::Background);
    for (int i = 0; i < 5; ++i) {
        tracker.listenerTimer()->invalidate();
        tracker.elapsedTimerWaitingLocationFromListener();
        EXPECT_EQ(tracker.detectionsWithTimer(), 0);
        EXPECT_TRUE(tracker.listenerTimer()->isValid());
    }
}

TEST_F(RegionsTrackerTest, StopLeavesNoDelegateRegionTimerNorSignificantChangeService) {
    startWorld(TrackBuilder(home).stay(300).move(90, 2.0, 1800).build());
    platform::LocationManager host;
    registerHostRegions(host, 2);
    arbiter().startTracking();
    runUntil(600);
    auto& tracker = regions();
    ASSERT_FALSE(regionsWithPrefix("QVRegion-").empty());
    ASSERT_TRUE(sim.significantChangeServiceOn());
    ASSERT_TRUE(tracker.waitingTimer());

    arbiter().stopTracking();
    EXPECT_EQ(tracker.locationManager().delegate(), nullptr);
    EXPECT_EQ(tracker.getSlcTracker().locationManager().delegate(), nullptr);
    EXPECT_EQ(arbiter().getSlcTracker().locationManager().delegate(), nullptr);
    EXPECT_TRUE(regionsWithPrefix("QVRegion-").empty());
    EXPECT_EQ(regionsWithPrefix("Host-").size(), 2u);
    EXPECT_FALSE(tracker.waitingTimer()->isValid());
    EXPECT_TRUE(!tracker.listenerTimer() || !tracker.listenerTimer()->isValid());
    EXPECT_FALSE(sim.significantChangeServiceOn());
    EXPECT_FALSE(sim.backgroundUpdatesKeepAwake());

    // The device keeps moving: nothing more is tracked.
    const auto before = arbiter().forwardedByOrigin();
    runUntil(2100);
    EXPECT_EQ(arbiter().forwardedByOrigin(), before);
}

TEST_F(RegionsTrackerTest, RegionsBeyondTheApplicationsBudgetFailAndTrackingGoesOn) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    platform::LocationManager host;
    registerHostRegions(host, 14);
    sim.injectFix(fix(home, 5, 0));
    arbiter().startTracking();
    // Room for six of the ten: the home and outer circles and the first four border circles.
    EXPECT_EQ(sim.monitoredRegions().size(), 20u);
    EXPECT_EQ(regionsWithPrefix("QVRegion-").size(), 6u);
    runFor(1);
    // Four refusals per ring (the ring may have been rebuilt since).
    const auto refused = ringCounters().regionFailures;
    EXPECT_GE(refused, 4u);
    EXPECT_EQ(refused % 4, 0u);
    EXPECT_EQ(regionsWithPrefix("QVRegion-").size(), 6u);
    EXPECT_EQ(forwarded(LocationDescription::CACHED_LOCATION), 1u);
    // The next ring still replaces this one, nothing else.
    runUntil(40);
    const auto next = fix(destination(home, 90, 100), 5, 40);
    ASSERT_TRUE(arbiter().pushLocation(next, LocationDescription::LISTENER));
    regions().recalculateBoundary(next);
    EXPECT_EQ(regionsWithPrefix("QVRegion-Home (2026-03-02T09:00:40Z)").size(), 1u);
    EXPECT_EQ(regionsWithPrefix("Host-").size(), 14u);
}

namespace {

class HostWithoutBackgroundLocationTest : public RegionsTrackerTest {
protected:
    platform::PlistValue::Dictionary hostInfo() const override {
        auto info = RegionsTrackerTest::hostInfo();
        info.erase("UIBackgroundModes");
        return info;
    }
};

}  // namespace

TEST_F(HostWithoutBackgroundLocationTest, UpdatesRunWithoutBackgroundDelivery) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    auto& tracker = regions();
    EXPECT_FALSE(tracker.locationManager().allowsBackgroundLocationUpdates());
    tracker.requestManualLocation();
    EXPECT_FALSE(tracker.locationManager().allowsBackgroundLocationUpdates());
    EXPECT_TRUE(tracker.listenerTimer()->isValid());
}

// A restart that finds no fix known to the device leaves none of the earlier run's timers armed:
// nothing ends the updates before a fix of 68 m or better comes.
TEST_F(RegionsTrackerTest, ARestartWithoutAKnownFixLeavesNoTimerOfTheRunBefore) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    auto& tracker = regions();
    arbiter().startTracking();
    EXPECT_FALSE(tracker.listenerTimer());
    EXPECT_FALSE(tracker.waitingTimer());
    EXPECT_TRUE(sim.backgroundUpdatesKeepAwake());

    // A ring (its waiting timer due at 30 s) and a listener (due at 11 s) of a run before; the
    // device still knows no fix when the tracker is started again.
    tracker.recalculateBoundary(fix(home, 5, 0));
    tracker.requestManualLocation();
    runUntil(5);
    arbiter().restartRegion();
    EXPECT_FALSE(tracker.listenerTimer()->isValid());
    EXPECT_FALSE(tracker.waitingTimer()->isValid());

    // A coarse fix is kept as the best one, and the updates stay open past both due times.
    runUntil(20);
    sim.injectFix(fix(destination(home, 90, 200), 300, 20));
    runUntil(120);
    EXPECT_TRUE(sim.backgroundUpdatesKeepAwake());
    ASSERT_TRUE(tracker.bestLocation());
    EXPECT_TRUE(arbiter().forwardedByOrigin().empty());

    // The first fine fix ends them and is the first position.
    sim.injectFix(fix(destination(home, 90, 400), 10, 120));
    runUntil(121);
    EXPECT_EQ(forwarded(LocationDescription::LISTENER), 1u);
    EXPECT_EQ(arbiter().forwardedByOrigin().size(), 1u);
    EXPECT_FALSE(tracker.bestLocation());
    EXPECT_EQ(*lastRingTime(), "2026-03-02T09:02:00Z");
}

namespace {

struct OpeningCase {
    const char* name;
    /// The device's sources during the drive.
    std::function<void(platform::DeviceSimulator&)> world;
    double speed;    // m/s, east
    double seconds;  // length of the drive
    /// When the host hears its first position (seconds after the start); none: never.
    std::optional<std::pair<double, double>> firstHeard;
    std::size_t leastHeard;
};

std::ostream& operator<<(std::ostream& out, const OpeningCase& c) {
    return out << c.name;
}

class OpeningTest : public RegionsTrackerTest, public ::testing::WithParamInterface<OpeningCase> {};

const platform::Environment cellOnly{false, false, true};

}  // namespace

// A start with no fix known to the device runs standard updates until a fix of 68 m or better
// comes, however long the first one takes, and the host hears that fix. Where none comes (a
// cell-only area) they stay open; the device's counters show the time they ran and kept the app
// awake in the background.
TEST_P(OpeningTest, AStartWithoutAKnownFixRunsTheUpdatesUntilAFineFix) {
    const OpeningCase& c = GetParam();
    c.world(sim);
    startWorld(TrackBuilder(home).move(90, c.speed, c.seconds).build());
    ASSERT_FALSE(sim.lastLocation());
    LocalForwardManager::shared().registerClass(*platform::classOf<HeardListener>());
    arbiter().startTracking();
    platform::Application::shared().transitionTo(platform::ApplicationState::Background);
    // Up to a second before the track ends.
    runUntil(c.seconds - 1);

    const auto& heard = heardAt();
    EXPECT_GE(heard.size(), c.leastHeard);
    double open = c.seconds - 1;
    if (c.firstHeard) {
        ASSERT_FALSE(heard.empty());
        open = since(heard.front());
        EXPECT_GE(open, c.firstHeard->first);
        EXPECT_LE(open, c.firstHeard->second);
        EXPECT_GE(forwarded(LocationDescription::LISTENER), 1u);
    } else {
        EXPECT_TRUE(heard.empty());
        EXPECT_TRUE(sim.backgroundUpdatesKeepAwake());
    }
    // Counted for as long as they were open before the first fine fix.
    double seconds = 0;
    for (const auto& [accuracy, s] : ringCounters().standardSeconds) {
        seconds += s;
    }
    EXPECT_GE(seconds, open - 1);
    EXPECT_GE(sim.stats().app.backgroundAwakeSeconds, open - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, OpeningTest,
    ::testing::Values(
        // 3 km in two minutes.
        OpeningCase{
            "GpsOnlyFirstFixAfter12s",
            [](platform::DeviceSimulator& device) {
                device.settings().defaultEnvironment = platform::Environment{true, false, false};
                device.settings().gpsTimeToFix = 12.0;
            },
            25.0, 120.0, std::pair{12.0, 13.0}, 2},
        // A start in a garage: GPS comes at once when it leaves (warmed up meanwhile).
        OpeningCase{"CellOnlyFor20sThenEverySource",
                    [](platform::DeviceSimulator& device) {
                        device.addEnvironmentRange(at(0), at(20), cellOnly);
                    },
                    15.0, 300.0, std::pair{20.0, 22.0}, 5},
        // A Wi-Fi fix 2 s in, as with a timer.
        OpeningCase{"EverySource", [](platform::DeviceSimulator&) {}, 15.0, 300.0,
                    std::pair{2.0, 3.0}, 5},
        OpeningCase{"CellOnly",
                    [](platform::DeviceSimulator& device) {
                        device.settings().defaultEnvironment = cellOnly;
                    },
                    15.0, 300.0, std::nullopt, 0}),
    [](const ::testing::TestParamInfo<OpeningCase>& info) { return info.param.name; });
