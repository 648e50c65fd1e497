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
