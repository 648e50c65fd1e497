#pragma once
// Fixture of the motion tests: a fresh platform with the development log switch on (so the
// error and motion channels reach the captured console), the device simulator on the test's
// virtual clock, and helpers for times relative to the start.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "diagnostics/QVDateFormatter.h"
#include "platform/clock/Clock.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Track.h"
#include "positions/PositionModel.h"
#include "support/ConsoleLines.h"
#include "support/SimulatorSupport.h"
#include "support/TestSupport.h"

namespace quorvel::test {

/// A tracked position `s` seconds after the test's start, at `where`, not yet typed.
inline std::shared_ptr<PositionModel> positionAt(double s,
                                                 platform::Coordinate2D where = {45.0, 7.0}) {
    return std::make_shared<PositionModel>(PositionModel::fromJson(
        {{"id", "p" + std::to_string(s)},
         {"lat", where.latitude},
         {"lng", where.longitude},
         {"accuracy", 10.0},
         {"timestamp", QVDateFormatter::stringFromDate(defaultStartTime() + platform::seconds(s))},
         {"motionActivity", "unknown"}}));
}

class MotionTest : public PlatformTest {
protected:
    platform::DeviceSimulator& sim = platform::DeviceSimulator::shared();
    platform::MainLoop& loop = platform::MainLoop::main();
    const platform::Coordinate2D home{45.0, 7.0};

    void SetUp() override {
        PlatformTest::SetUp();
        setHostInfoPlist({{"QVDebugLogDevelopment", true}, {"NSMotionUsageDescription", "why"}});
    }

    /// The instant `s` seconds after the test's start (negative: before it).
    static platform::TimePoint at(double s) { return defaultStartTime() + platform::seconds(s); }
    static platform::TimePoint now() { return platform::Clock::now(); }
    void runFor(double s) { loop.runFor(platform::seconds(s)); }

    /// Starts the simulated world on `track` with motion authorised and reported without onset
    /// latency (each label's activity begins when the label does).
    void startWorld(const platform::Track& track) {
        auto& s = sim.settings();
        s.authorization = platform::AuthorizationStatus::AuthorizedAlways;
        s.motionAuthorization = platform::MotionAuthorizationStatus::Authorized;
        auto& m = s.motion;
        m.stationaryLatencyMin = m.stationaryLatencyMax = 0;
        m.walkingLatencyMin = m.walkingLatencyMax = 0;
        m.runningLatencyMin = m.runningLatencyMax = 0;
        m.cyclingLatencyMin = m.cyclingLatencyMax = 0;
        m.automotiveLatencyMin = m.automotiveLatencyMax = 0;
        sim.loadTrack(track);
        sim.start();
    }
};

}  // namespace quorvel::test
