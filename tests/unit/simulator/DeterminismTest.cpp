#include <gtest/gtest.h>

#include "platform/simulator/Track.h"
#include "support/SimulatorSupport.h"
#include "support/TestSupport.h"

using namespace quorvel::platform;
using quorvel::test::PlatformTest;
using quorvel::test::replayWithProbe;
using quorvel::test::trackPath;

namespace {
class DeterminismTest : public PlatformTest {};
}  // namespace

TEST_F(DeterminismTest, TheSameSeedGivesAByteIdenticalEventLog) {
    std::string error;
    auto track = readTrackFile(trackPath("city-phone-fixes-9h.csv"), &error);
    ASSERT_TRUE(track) << error;
    std::string first = replayWithProbe(*track, 7);
    std::string second = replayWithProbe(*track, 7);
    std::string other = replayWithProbe(*track, 8);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    // The replay exercised the whole device: fixes, regions, significant changes, a kill and a
    // relaunch by an event.
    for (const char* expected :
         {"didUpdateLocations", "didExitRegion", "significant change", "app killed",
          "app relaunched in the background", "query answer"}) {
        EXPECT_NE(first.find(expected), std::string::npos) << expected;
    }
}

// The readiness watch follows the fixes the device makes without a draw of its own: a replay
// watched, before or after a fine fix, does everything a replay nobody watches does.
TEST_F(DeterminismTest, WatchingTheReadinessChangesNothingTheDeviceDoes) {
    std::string error;
    auto track = readTrackFile(trackPath("city-phone-fixes-9h.csv"), &error);
    ASSERT_TRUE(track) << error;
    const std::string unwatched = replayWithProbe(*track, 7);
    auto& sim = DeviceSimulator::shared();
    // A fine fix at once, and one so fine it comes rarely: the fixes measured tick after tick,
    // each through the distance filter.
    const DeviceSimulator::FixAsk asks[] = {{68.0}, {5.5, kLocationAccuracyBest, 25.0}};
    for (const auto& ask : asks) {
        SCOPED_TRACE(ask.accepted);
        EXPECT_EQ(replayWithProbe(*track, 7, ask), unwatched);
        const auto& readiness = sim.fixReadiness();
        EXPECT_TRUE(readiness.firstReadyAt);
        EXPECT_GT(readiness.secondsIn(DeviceSimulator::FixReadinessState::Ready), 0);
    }
    EXPECT_GT(sim.fixReadiness().secondsIn(DeviceSimulator::FixReadinessState::CoarseFixes), 60);
}
