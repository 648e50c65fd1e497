#pragma once
// Fixture of the tests that run on the simulated device: a fresh platform (PlatformTest), the
// device simulator and the main loop on the test's virtual clock, a home point, times relative to
// the test's start, and a world started on a track with the settings a folder's tests share.
// Folder fixtures derive from it and keep the helpers only their folder uses.
#include <gtest/gtest.h>

#include "platform/bundle/Bundle.h"
#include "platform/clock/Clock.h"
#include "platform/location/Location.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/Track.h"
#include "support/SimulatorSupport.h"
#include "support/TestSupport.h"

namespace quorvel::test {

/// How the simulated world starts (startWorld).
struct World {
    platform::AuthorizationStatus authorization = platform::AuthorizationStatus::AuthorizedAlways;
    /// Motion data authorised; otherwise the motion authorisation stays as the settings have it.
    bool motionAuthorized = true;
    /// Each label's activity reported from the instant the label begins (no onset latency).
    bool motionWithoutLatency = false;
    /// Region events delivered as soon as they are decided.
    bool regionsWithoutLatency = false;
    /// No positioning source at all: only injected fixes exist.
    bool noPositioningSource = false;
};

class SimulatedDeviceTest : public PlatformTest {
protected:
    platform::DeviceSimulator& sim = platform::DeviceSimulator::shared();
    platform::MainLoop& loop = platform::MainLoop::main();
    const platform::Coordinate2D home{45.0, 7.0};

    void SetUp() override {
        PlatformTest::SetUp();
        if (const auto info = hostInfo(); !info.empty()) {
            setHostInfoPlist(info);
        }
        prepare();
    }

    /// The host application's Info.plist; empty: the test gives the host none of its own.
    virtual platform::PlistValue::Dictionary hostInfo() const { return {}; }
    /// Simulator settings every case of the fixture starts from (also after restart()).
    virtual void prepare() {}
    /// The world startWorld(track) starts.
    virtual World world() const { return {}; }

    /// The instant `s` seconds after the test's start (negative: before it).
    static platform::TimePoint at(double s) { return defaultStartTime() + platform::seconds(s); }
    static platform::TimePoint now() { return platform::Clock::now(); }
    /// Seconds from the test's start to `t`.
    static double since(platform::TimePoint t) {
        return platform::toEpochSeconds(t) - platform::toEpochSeconds(defaultStartTime());
    }
    /// A point `metres` east of home.
    platform::Coordinate2D east(double metres) const {
        return platform::geo::offset(home, metres, 0);
    }

    void runFor(double s) { loop.runFor(platform::seconds(s)); }
    void runUntil(double s) { loop.runUntil(at(s)); }

    /// A fresh world for one more case of a table (the clock back at the start).
    void restart() {
        sim.reset();
        sim.configure(platform::SimulatorSettings{});
        platform::Clock::useVirtual(defaultStartTime());
        prepare();
    }

    void startWorld(const platform::Track& track) { startWorld(track, world()); }
    void startWorld(const platform::Track& track, const World& w) {
        auto& s = sim.settings();
        s.authorization = w.authorization;
        if (w.motionAuthorized) {
            s.motionAuthorization = platform::MotionAuthorizationStatus::Authorized;
        }
        if (w.motionWithoutLatency) {
            auto& m = s.motion;
            m.stationaryLatencyMin = m.stationaryLatencyMax = 0;
            m.walkingLatencyMin = m.walkingLatencyMax = 0;
            m.runningLatencyMin = m.runningLatencyMax = 0;
            m.cyclingLatencyMin = m.cyclingLatencyMax = 0;
            m.automotiveLatencyMin = m.automotiveLatencyMax = 0;
        }
        if (w.regionsWithoutLatency) {
            s.regionLatencyMin = 0;
            s.regionLatencyMax = 0;
        }
        if (w.noPositioningSource) {
            s.defaultEnvironment = platform::Environment{false, false, false};
        }
        sim.loadTrack(track);
        sim.start();
    }
};

}  // namespace quorvel::test
