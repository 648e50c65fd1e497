#pragma once
// Fixture of the simulator's scenario tests: a fresh simulator on the test's virtual clock.
#include <gtest/gtest.h>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Geo.h"
#include "support/SimulatorSupport.h"
#include "support/TestSupport.h"

namespace quorvel::test {

class SimulatorTest : public PlatformTest {
protected:
    platform::DeviceSimulator& sim = platform::DeviceSimulator::shared();
    platform::MainLoop& loop = platform::MainLoop::main();
    const platform::Coordinate2D home{45.0, 7.0};

    void SetUp() override {
        PlatformTest::SetUp();
        prepare();
    }
    /// Settings every case of the fixture starts from.
    virtual void prepare() {}
    /// A fresh world for one more case of a table (the clock back at the start).
    void restart() {
        sim.reset();
        sim.configure(platform::SimulatorSettings{});
        platform::Clock::useVirtual(defaultStartTime());
        prepare();
    }
    /// Starts the replay of `track` with the given location authorisation (motion authorised).
    void startWith(
        const platform::Track& track,
        platform::AuthorizationStatus status = platform::AuthorizationStatus::AuthorizedAlways) {
        sim.settings().authorization = status;
        sim.settings().motionAuthorization = platform::MotionAuthorizationStatus::Authorized;
        sim.loadTrack(track);
        sim.start();
    }
    void runFor(double s) { loop.runFor(platform::seconds(s)); }
    void runUntil(double s) { loop.runUntil(defaultStartTime() + platform::seconds(s)); }
    static double since(platform::TimePoint t) {
        return platform::toEpochSeconds(t) - platform::toEpochSeconds(defaultStartTime());
    }
    /// A point `metres` east of home.
    platform::Coordinate2D east(double metres) const {
        return platform::geo::offset(home, metres, 0);
    }
};

/// Region events delivered as soon as they are decided (no extra latency), for exact timings.
class ImmediateRegionsTest : public SimulatorTest {
protected:
    void prepare() override {
        sim.settings().regionLatencyMin = 0;
        sim.settings().regionLatencyMax = 0;
    }
};

}  // namespace quorvel::test
