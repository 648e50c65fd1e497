#pragma once
// Whether the simulated device could hand the app a fix it takes, tick by tick: the OS lets the
// app's process have locations (it runs, location services are on, the permission is granted,
// "when in use" only while the app is not in the background, and the OS hands the app standard
// updates by its own rule: a suspended app only with the location background mode), and an
// engine started at the first
// tick after the app could ask for fixes (it hears of a new permission on a later turn than the
// change; a new process asks at once) delivered one that fine to a manager asking as the app does.
// The engine's fixes are the ones the device makes for the app's own managers (the same source by
// the same rules, the accuracy and the place read off the same noise), followed without a draw of
// the device's randomness, so that watching changes nothing the device does.
// Nothing here depends on what the app asked for: it tells what the device could have done.
// Private to the simulator, owned by its parts.
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/clock/Clock.h"
#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/Fixes.h"

namespace quorvel::platform {

class FixReadinessWatch {
public:
    using State = DeviceSimulator::FixReadinessState;

    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit FixReadinessWatch(DeviceSimulator::Parts& device);
    FixReadinessWatch(const FixReadinessWatch&) = delete;
    FixReadinessWatch& operator=(const FixReadinessWatch&) = delete;

    /// Watches from the next tick on, for an app asking as `ask` says; `observer` hears each
    /// tick's readiness.
    void watch(const DeviceSimulator::FixAsk& ask,
               std::function<void(TimePoint, const DeviceSimulator::FixReadiness&)> observer);
    const DeviceSimulator::FixReadiness& readiness() const { return readiness_; }

    /// One tick of the world at `t`, the device truly in `state`; after the fixes of the tick
    /// were made.
    void tick(TimePoint t, const TrueState& state);
    /// The OS changed what the app may have (its permission, location services), or the world
    /// started: the app hears of it on a later turn, and may ask for fixes only then.
    void permissionChanged();
    /// The app's process started: its code runs at once and may ask for fixes.
    void processStarted() { appMayAsk_ = true; }
    /// The app's process is gone: the engine it could have had with it.
    void forgetProcess() { session_.reset(); }
    /// A new run: no watch, nothing counted.
    void reset();
    /// A reset of the process state: a new launch forgets the engine; a full reset is reset().
    void resetState(ResetDepth depth);

private:
    /// What the OS keeps from the app at this tick, if anything.
    std::optional<State> blocked() const;
    /// The engine's session for the app at `t` (started when missing): Ready once it delivered a
    /// fine fix, or why not yet.
    State engine(TimePoint t, const TrueState& state);

    /// The engine the app would have had since the OS last let it have locations, and what it
    /// delivered to the app's manager.
    struct Session {
        TimePoint start;
        /// The fix last delivered (where it lies matters only to a distance filter): the filter
        /// and a markedly better fix are measured from it.
        std::optional<Fixes::Placed> last;
        bool fine;
    };

    DeviceSimulator::Parts& device_;
    std::optional<DeviceSimulator::FixAsk> ask_;
    std::function<void(TimePoint, const DeviceSimulator::FixReadiness&)> observer_;
    DeviceSimulator::FixReadiness readiness_;
    std::optional<Session> session_;
    /// Whether the app has had a turn to ask for fixes since the OS last changed what it may
    /// have: an engine it asks for starts at the next tick, else a tick later.
    bool appMayAsk_ = true;
    std::uint64_t changes_ = 0;
};

}  // namespace quorvel::platform
