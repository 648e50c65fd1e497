// Location services switched off and on again on the simulated device: the OS tells every
// location manager "denied", then the app's own status. The tracking controller stops the
// trackers and starts them again, the backend hears of each change, and real-time streaming
// neither answers twice nor stays silent once they are back. An app that does not run when they
// go off hears only how things stand at its next run, and tracking goes on.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ControllerTestSupport.h"
#include "StreamingTestSupport.h"
#include "facade/QVTrackingListener.h"
#include "facade/Quorvel.h"

using namespace quorvel;
using namespace quorvel::test;
using platform::AuthorizationStatus;

namespace {

/// The time of the last fix the arbiter took, when it took one.
std::optional<platform::TimePoint> lastTrackedAt() {
    const auto last = TrackerManager::shared().lastTracked();
    return last ? std::optional(last->getLocation().timestamp()) : std::nullopt;
}

class StreamingAcrossServicesTest : public StreamingTest {};

/// When the host heard each delivered position.
std::vector<platform::TimePoint>& heardAt() {
    static auto& all = recordOfEachTest<std::vector<platform::TimePoint>>();
    return all;
}

class DriveListener : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation&) override {
        heardAt().push_back(platform::Clock::now());
    }
};
QV_REGISTER_CLASS(DriveListener);

/// Location services switched off during a drive and back on 180 s later.
struct ServicesSwitch {
    const char* name;
    std::optional<double> background;  // when the app leaves the foreground; none: it stays
    double off;
    /// The app runs once they are off (in the foreground, or in the background within the wake
    /// window of a location event): it hears "denied" and its trackers stop.
    bool runsAtTheSwitch;
    /// Seconds from their return to the next position the host hears; none: nothing until the
    /// app runs again.
    std::optional<double> nextWithin;
};

void PrintTo(const ServicesSwitch& c, std::ostream* out) {
    *out << c.name;
}

class ServicesSwitchTest
    : public ControllerTest,
      public ::testing::WithParamInterface<std::tuple<ServicesSwitch, std::uint64_t>> {};

}  // namespace

TEST_F(ControllerTest, LocationServicesOffStopTheTrackersAndBackOnStartThemWithinSeconds) {
    registerDevice();
    sim.settings().locationServicesEnabled = false;
    startWorld(TrackBuilder(home).move(90, 25, 180).build());  // "always" allowed
    launch();
    runUntil(20);
    // Told "denied" from the first report on: nothing starts, nothing is available.
    EXPECT_EQ(platform::LocationManager::authorizationStatus(), AuthorizationStatus::Denied);
    EXPECT_EQ(counts().starts, 0u);
    EXPECT_FALSE(lastTrackedAt());
    EXPECT_FALSE(controller().isLocationTrackingAvailable());

    struct Switch {
        double at;
        bool on;
    };
    for (const Switch& s : {Switch{20, true}, Switch{60, false}, Switch{90, true}}) {
        SCOPED_TRACE(std::string(s.on ? "on" : "off") + " at " + std::to_string(s.at));
        runUntil(s.at);
        const auto before = counts();
        sim.setLocationServicesEnabled(s.on);
        if (s.on) {
            // The trackers start again, and a fix taken since reaches the pipeline within
            // seconds.
            ASSERT_TRUE(
                loop.runUntil([&] { return lastTrackedAt() >= at(s.at); }, platform::seconds(4)));
            EXPECT_EQ(counts().starts - before.starts, 1u);
            EXPECT_EQ(counts().stops - before.stops, 0u);
            EXPECT_TRUE(controller().isLocationTrackingAvailable());
        } else {
            runFor(20);
            // Stopped: their regions gone, nothing taken while the services are off.
            EXPECT_EQ(counts().stops - before.stops, 1u);
            EXPECT_EQ(counts().starts - before.starts, 0u);
            EXPECT_TRUE(regionsWithPrefix("QVRegion-").empty());
            EXPECT_LT(lastTrackedAt(), at(s.at));
        }
        EXPECT_EQ(counts().patches - before.patches, 1u) << "the backend hears of the change";
        EXPECT_EQ(counts().popups, 0u);
    }
}

// A permission narrowed while the trackers run: under "when in use" the app in the foreground is
// still handed fixes and the trackers go on; under "restricted" they stay as they are and the OS
// hands them nothing, so no engine time is spent for them; "always" again starts them afresh,
// and a denial stops them.
TEST_F(ControllerTest, TrackersRunningWhenThePermissionNarrowsAreLeftAsTheyAre) {
    registerDevice();
    startWorld(TrackBuilder(home).move(90, 15, 2400).build());  // "always" allowed
    launch();
    runUntil(120);
    ASSERT_GE(counts().starts, 1u);
    ASSERT_TRUE(lastTrackedAt());

    const auto engineSeconds = [this] {
        double total = 0;
        for (const auto& [cls, seconds] : sim.stats().locationTotal().standardSeconds) {
            total += seconds;
        }
        return total;
    };
    // What the controller does from here on: the region tracker restarts itself as the device
    // leaves its regions, and those starts are its own, so only stops are counted, and the
    // controller's own start after the last narrowing.
    const auto before = counts();

    sim.setAuthorizationStatus(AuthorizationStatus::AuthorizedWhenInUse);
    runUntil(1200);
    EXPECT_EQ(counts().stops, before.stops) << "nothing stopped";
    EXPECT_EQ(counts().patches, before.patches + 1) << "the backend hears of it";
    EXPECT_GT(lastTrackedAt(), at(900)) << "the foreground app is still handed fixes";

    sim.setAuthorizationStatus(AuthorizationStatus::Restricted);
    runUntil(1210);
    const auto atRestriction = counts();
    const double engineAtRestriction = engineSeconds();
    runUntil(1800);
    EXPECT_EQ(counts(), atRestriction) << "left as they are, none started";
    EXPECT_LT(lastTrackedAt(), at(1201)) << "handed nothing";
    EXPECT_EQ(engineSeconds(), engineAtRestriction) << "no engine time for them";

    sim.setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
    ASSERT_TRUE(loop.runUntil([&] { return lastTrackedAt() >= at(1800); }, platform::seconds(30)));
    EXPECT_GT(counts().starts, atRestriction.starts) << "started again";
    EXPECT_EQ(counts().stops, before.stops);

    sim.setAuthorizationStatus(AuthorizationStatus::Denied);
    runUntil(1900);
    EXPECT_EQ(counts().stops, before.stops + 1) << "a denial stops them";
    EXPECT_LT(lastTrackedAt(), at(1801 + 30));
}

// Streaming that runs goes quiet while location services are off and goes on by itself once they
// are back, without an error; a start while they are off is refused once, for "denied", and the
// start after they are back runs.
TEST_F(StreamingAcrossServicesTest, RunningStreamingGoesOnAfterwardsAndARefusedStartIsHeardOnce) {
    authorise();
    sim.loadTrack(TrackBuilder(home).move(90, 5, 600).build());
    sim.start();
    registry().start(near(), 30.0);
    runUntil(60);
    ASSERT_FALSE(locationsOf("near").empty());

    sim.setLocationServicesEnabled(false);
    runUntil(61);
    const auto beforeOff = locationsOf("near").size();
    runUntil(120);
    EXPECT_EQ(locationsOf("near").size(), beforeOff) << "nothing while off";
    sim.setLocationServicesEnabled(true);
    runUntil(180);
    EXPECT_GT(locationsOf("near").size(), beforeOff + 3) << "back without a new start";
    EXPECT_TRUE(errorsOf("near").empty());
    EXPECT_EQ(counters().standardStartCalls, 1u);

    // Streaming stopped; a start while the services are off.
    registry().stop(near());
    ASSERT_FALSE(StreamingTracker::working);
    sim.setLocationServicesEnabled(false);
    runUntil(200);
    registry().start(near(), 30.0);
    runUntil(260);
    EXPECT_EQ(errorsOf("near"), std::vector<long>{0}) << "denied, once";
    sim.setLocationServicesEnabled(true);
    runUntil(300);
    EXPECT_EQ(errorsOf("near"), std::vector<long>{0});
    const auto beforeStart = locationsOf("near").size();
    registry().start(far(), 40.0);
    runUntil(400);
    EXPECT_TRUE(StreamingTracker::working);
    EXPECT_GT(locationsOf("near").size(), beforeStart + 3);
    EXPECT_EQ(errorsOf("near"), std::vector<long>{0});
    EXPECT_TRUE(errorsOf("far").empty());
}

// The app leaves the foreground 200 s into an hour's drive and location services go off 1, 3 or
// 10 s later: the switch ends the updates that kept it running, or it was suspended already. It
// hears nothing of them (the status is as it was when it runs again), its trackers go on, and the
// host hears a position within two minutes of their return, whatever the seed. In the foreground
// it hears both changes, as it does in the background within the wake window of a location event
// (the significant change a second after it left the foreground); a denial it heard stops the
// trackers until it runs again (here the user opens it).
TEST_P(ServicesSwitchTest, TrackingGoesOnUnlessTheAppHeardTheDenial) {
    const auto& [c, seed] = GetParam();
    registerDevice();
    sim.settings().seed = seed;
    startWorld(TrackBuilder(home).move(90, 15, 3600).build());
    launch();
    Quorvel::sharedInstance()->setTrackingListenerWithListener(*platform::classOf<DriveListener>());
    auto& app = platform::Application::shared();
    if (c.background) {
        runUntil(*c.background);
        app.transitionTo(platform::ApplicationState::Background);
    }
    runUntil(c.off);
    ASSERT_FALSE(heardAt().empty());
    sim.setLocationServicesEnabled(false);
    ASSERT_EQ(!app.isSuspended(), c.runsAtTheSwitch);
    const double on = c.off + 180;
    runUntil(on);
    EXPECT_EQ(regionsWithPrefix("QVRegion-").empty(), c.runsAtTheSwitch)
        << "the region tracker stopped only by a denial the app heard";

    const auto before = heardAt().size();
    sim.setLocationServicesEnabled(true);
    auto heardSince = [&] { return heardAt().size() > before; };
    if (c.nextWithin) {
        ASSERT_TRUE(loop.runUntil(heardSince, platform::seconds(*c.nextWithin)));
    } else {
        runFor(1200);
        EXPECT_FALSE(heardSince()) << "nothing wakes an app whose trackers stopped";
        app.transitionTo(platform::ApplicationState::Active);
        ASSERT_TRUE(loop.runUntil(heardSince, platform::seconds(10)));
    }
    EXPECT_FALSE(regionsWithPrefix("QVRegion-").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Drive, ServicesSwitchTest,
    ::testing::Combine(
        ::testing::Values(ServicesSwitch{"Foreground", std::nullopt, 200, true, 10},
                          ServicesSwitch{"OneSecondIntoTheBackground", 200, 201, false, 120},
                          ServicesSwitch{"ThreeSecondsIntoTheBackground", 200, 203, false, 120},
                          ServicesSwitch{"TenSecondsIntoTheBackground", 200, 210, false, 120},
                          ServicesSwitch{"WithinALocationEventsWakeWindow", 300, 305, true,
                                         std::nullopt}),
        ::testing::Values(1u, 2u, 3u, 4u, 5u)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + "_Seed" +
               std::to_string(std::get<1>(info.param));
    });
