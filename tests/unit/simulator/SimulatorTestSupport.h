#pragma once
// Fixture of the simulator's scenario tests: a fresh simulator on the test's virtual clock.
#include <gtest/gtest.h>

#include "platform/location/LocationManager.h"
#include "support/SimulatedDevice.h"

namespace quorvel::test {

using SimulatorTest = SimulatedDeviceTest;

/// Region events delivered as soon as they are decided (no extra latency), for exact timings.
class ImmediateRegionsTest : public SimulatedDeviceTest {
protected:
    void prepare() override {
        sim.settings().regionLatencyMin = 0;
        sim.settings().regionLatencyMax = 0;
    }
};

}  // namespace quorvel::test
