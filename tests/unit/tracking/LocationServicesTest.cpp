// Location services switched off and on again on the simulated device: the OS tells every
// location manager "denied", then the app's own status. The tracking controller stops the
// trackers and starts them again, the backend hears of each change, and real-time streaming
// neither answers twice nor stays silent once they are back.
#include <optional>
#include <vector>

#include "ControllerTestSupport.h"
#include "StreamingTestSupport.h"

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
