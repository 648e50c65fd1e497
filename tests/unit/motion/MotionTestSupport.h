#pragma once
// Fixture of the motion tests: the simulated device with the development log switch on (so the
// error and motion channels reach the captured console) and motion reported without latency.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "diagnostics/QVDateFormatter.h"
#include "platform/app/Application.h"
#include "positions/PositionModel.h"
#include "support/ConsoleLines.h"
#include "support/SimulatedDevice.h"
#include "visits/NewVisitEngine.h"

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

class MotionTest : public SimulatedDeviceTest {
protected:
    platform::PlistValue::Dictionary hostInfo() const override {
        return {{"QVDebugLogDevelopment", true}, {"NSMotionUsageDescription", "why"}};
    }
    /// Motion authorised and reported without onset latency (each label's activity begins when
    /// the label does).
    World world() const override { return {.motionWithoutLatency = true}; }

    /// Positions that reached the visit engine so far: each reception is covered by a background
    /// task of the engine's own.
    static std::uint64_t reachedVisitEngine() {
        return platform::Application::shared().backgroundTasksBegun(
            NewVisitEngineKey::keyTimeIdentifier);
    }
};

}  // namespace quorvel::test
