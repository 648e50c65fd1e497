#pragma once
// Whether the simulated device could hand the app a fix it accepts, tick by tick: the OS lets the
// app's process have locations (it runs, location services are on, the permission is granted,
// "when in use" only while the app is not in the background), and a source of the environment
// fine enough is warm on an engine started at the first tick after the app could ask for one (it
// hears of a new permission on a later turn than the change; a new process asks at once).
// Nothing here depends on what the app asked for: it tells what the device could have done.
// Private to the simulator, owned by its parts.
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/clock/Clock.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"

namespace quorvel::platform {

class FixReadinessWatch {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit FixReadinessWatch(DeviceSimulator::Parts& device);
    FixReadinessWatch(const FixReadinessWatch&) = delete;
    FixReadinessWatch& operator=(const FixReadinessWatch&) = delete;

    /// Watches from the next tick on, for fixes of `accuracy` metres or finer; `observer` hears
    /// each tick's readiness.
    void watch(double accuracy,
               std::function<void(TimePoint, const DeviceSimulator::FixReadiness&)> observer);
    const DeviceSimulator::FixReadiness& readiness() const { return readiness_; }

    /// One tick of the world at `t`.
    void tick(TimePoint t);
    /// The OS changed what the app may have (its permission, location services), or the world
    /// started: the app hears of it on a later turn, and may ask for fixes only then.
    void permissionChanged();
    /// The app's process started: its code runs at once and may ask for fixes.
    void processStarted() { appMayAsk_ = true; }
    /// The app's process is gone: the engine it could have had with it.
    void forgetProcess() { engineStart_.reset(); }
    /// A new run: no watch, nothing counted.
    void reset();
    /// A reset of the process state: a new launch forgets the engine; a full reset is reset().
    void resetState(ResetDepth depth);

private:
    /// Why the device could not hand the app a fine fix at `t`, or "ready".
    const char* why(TimePoint t);

    DeviceSimulator::Parts& device_;
    std::optional<double> accuracy_;
    std::function<void(TimePoint, const DeviceSimulator::FixReadiness&)> observer_;
    DeviceSimulator::FixReadiness readiness_;
    std::optional<TimePoint> engineStart_;
    /// Whether the app has had a turn to ask for fixes since the OS last changed what it may
    /// have: an engine it asks for starts at the next tick, else a tick later.
    bool appMayAsk_ = true;
    std::uint64_t changes_ = 0;
};

}  // namespace quorvel::platform
