// The significant-change tracker: which fixes of a batch are pushed, the speed test that keeps
// significant changes or hands back to the region tracker, tracking switched off, failures, and
// the region tracker restarted by a significant change on the simulated device.
#include "TrackingTestSupport.h"
#include "base/Costants.h"
#include "platform/app/Application.h"
#include "positions/PositionPersistence.h"
#include "storage/BridgeInfoPlistUserDefault.h"
#include "visits/NewVisitEngine.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

class SLCTrackerTest : public TrackingTest {
protected:
    static SLCTracker& slc() { return arbiter().getSlcTracker(); }
    static void batch(const std::vector<platform::Location>& fixes) {
        slc().didUpdateLocations(slc().locationManager(), fixes);
    }
    /// The visit engine's two last accepted positions in one second, the last with this average
    /// speed: the speed for significant changes is then exactly that speed.
    void visitSpeed(double speed) const {
        auto& engine = NewVisitEngine::shared();
        auto wrap = [](const std::shared_ptr<PositionModel>& p) {
            return std::make_shared<PositionModelWrapped>(p, at(0), at(0));
        };
        engine.secondLastAccepted.setPosition(wrap(record(fix(home, 5, 0))));
        engine.lastAccepted.setPosition(wrap(record(fix(home, 5, 0), speed)));
    }
    /// Starts of the region tracker: each runs under a background task of the tracker's own.
    static std::uint64_t regionStarts() {
        return platform::Application::shared().backgroundTasksBegun("QV-Corvin");
    }
};

}  // namespace

TEST_F(SLCTrackerTest, InaccurateFixOfABatchIsSkippedAndTheTrackerKeepsListening) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    slc().start();
    ASSERT_TRUE(sim.significantChangeServiceOn());
    batch({fix(home, 30, 0), fix(destination(home, 0, 800), 100, 30),
           fix(destination(home, 0, 1600), 30, 60)});
    EXPECT_EQ(forwarded(LocationDescription::SLC), 2u);
    // Still the manager's delegate, the service still on: the next batch is heard.
    EXPECT_EQ(slc().locationManager().delegate(), &slc());
    EXPECT_TRUE(sim.significantChangeServiceOn());
    batch({fix(destination(home, 0, 2400), 30, 120)});
    EXPECT_EQ(forwarded(LocationDescription::SLC), 3u);
}

TEST_F(SLCTrackerTest, AccuracyBoundaryAndZeroCoordinates) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    slc().start();
    batch({fix(home, 68.0, 0)});
    EXPECT_EQ(forwarded(LocationDescription::SLC), 1u);
    batch({fix(destination(home, 0, 2000), 68.1, 60)});
    EXPECT_EQ(forwarded(LocationDescription::SLC), 1u);
    batch({fix({45.0, 0.0}, 10, 120)});
    EXPECT_EQ(forwarded(LocationDescription::SLC), 1u);
}

TEST_F(SLCTrackerTest,
       AtThirtyKilometresAnHourSignificantChangesStayOtherwiseTheRegionTrackerRestarts) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    slc().start();
    const auto inaccurate = fix(home, 300, 0);  // skipped: only the speed test acts

    visitSpeed(8.333333333333334);
    std::size_t before = regionStarts();
    batch({inaccurate});
    EXPECT_EQ(regionStarts(), before);
    EXPECT_TRUE(sim.significantChangeServiceOn());

    visitSpeed(8.3);
    batch({inaccurate});
    EXPECT_EQ(regionStarts(), before + 1);

    // A batch without any fix restarts nothing.
    slc().didUpdateLocations(slc().locationManager(), {});
    EXPECT_EQ(regionStarts(), before + 1);
}

TEST_F(SLCTrackerTest, WithTrackingSwitchedOffABatchOnlyStopsTheService) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    slc().start();
    BridgeInfoPlistUserDefault::setBool(Costants::TRACKING_ENABLED_UPDATE, false);
    batch({fix(home, 10, 0)});
    EXPECT_TRUE(arbiter().forwardedByOrigin().empty());
    EXPECT_FALSE(sim.significantChangeServiceOn());
    EXPECT_EQ(slc().locationManager().delegate(), &slc());
}

// How a failure reaches the host's real-time receivers: StreamingTest.
TEST_F(SLCTrackerTest, AManagerFailureLeavesTheServiceRunning) {
    startWorld(TrackBuilder(home).stay(3600).build(), quietWorld());
    slc().start();
    sim.injectFailure(platform::makeLocationError(platform::LocationErrorCode::Network));
    runFor(1);
    EXPECT_TRUE(sim.significantChangeServiceOn());
    EXPECT_TRUE(arbiter().forwardedByOrigin().empty());
}

TEST_F(SLCTrackerTest, SignificantChangeRestartsTheRegionTrackerOnTheDevice) {
    // Still for 10 minutes, then a drive north at 12 m/s, in the background.
    startWorld(TrackBuilder(home).stay(600).move(0, 12, 900).stay(600).build());
    platform::Application::shared().transitionTo(platform::ApplicationState::Background);
    arbiter().startTracking();
    runUntil(300);
    // Only the region tracker goes (its own significant-change tracker with it).
    regions().stop();
    ASSERT_TRUE(regionsWithPrefix("QVRegion-").empty());
    ASSERT_TRUE(sim.significantChangeServiceOn());
    const std::size_t before = regionStarts();

    runUntil(1500);
    EXPECT_GT(regionStarts(), before);
    EXPECT_GE(forwarded(LocationDescription::SLC) + forwarded(LocationDescription::CACHED_LOCATION),
              1u);
    // The ring is back, near the road.
    const auto home2 = regionsWithPrefix("QVRegion-Home");
    ASSERT_EQ(home2.size(), 1u);
    EXPECT_GT(platform::geodesicDistance(home2[0].center(), home), 500.0);
    EXPECT_GE(sim.stats().locationTotal("slcTracker").slcDeliveries, 1u);
}

TEST_F(SLCTrackerTest, NoRestartLoopWhenEveryStartRedeliversTheLastFix) {
    sim.settings().slcRedeliverOnRestart = true;
    startWorld(TrackBuilder(home).stay(300).move(90, 3, 1200).stay(300).build());
    arbiter().startTracking();
    // A chain of restarts would spin at one instant: stop as soon as it runs away.
    const bool ranAway =
        loop.runUntil([&] { return sim.stats().locationTotal().regionRegistrations >= 1500; },
                      platform::seconds(1800));
    EXPECT_FALSE(ranAway);
    const auto total = sim.stats().locationTotal();
    EXPECT_LT(total.slcDeliveries, 60u);
    EXPECT_LT(total.regionRegistrations, 1500u);
    EXPECT_GE(arbiter().forwardedByOrigin().size(), 1u);
}
