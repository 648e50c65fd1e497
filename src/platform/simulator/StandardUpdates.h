#pragma once
// The simulated device's standard location updates: one location engine for every manager that
// runs them effectively (at the finest desired accuracy among them, warming up from cell to GPS),
// each manager's own delivery (its distance filter, the first fix after a start, a markedly better
// one), automatic pauses, "location unknown" when no fix comes, and the fixes and failures a test
// or scenario injects. Private to the simulator, owned by its parts; the fixes are made by the
// Fixes part, the callbacks go through the managers' records.
#include <cstdint>
#include <map>
#include <optional>

#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"

namespace quorvel::platform {

class LocationManager;

class StandardUpdates {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit StandardUpdates(DeviceSimulator::Parts& device);
    StandardUpdates(const StandardUpdates&) = delete;
    StandardUpdates& operator=(const StandardUpdates&) = delete;

    // --- The location service's calls --------------------------------------------------------
    void startUpdatingLocation(LocationManager& manager);
    void stopUpdatingLocation(LocationManager& manager);
    /// Whether the manager of this id has started standard updates (and not stopped them).
    bool updating(std::uint64_t id) const {
        auto found = records_.find(id);
        return found != records_.end() && found->second.updating;
    }

    // --- Tests and scenarios -----------------------------------------------------------------
    void injectFix(const Location& fix);
    void injectFailure(const LocationError& error);

    // --- The world ----------------------------------------------------------------------------
    /// One tick: automatic pauses, then the engine's fix to every manager it is due to.
    void tick(TimePoint t, const TrueState& state);
    /// Whether the OS hands standard updates to a manager of the app now, one that allows
    /// background updates as `allowsBackground` says: the app's process runs, location services
    /// are on, the permission allows updates, and the app is not suspended, or the manager allows
    /// background updates and the location background mode is declared.
    bool handsUpdates(bool allowsBackground) const;
    /// Whether some live manager runs standard updates that keep the app awake in the background.
    bool backgroundUpdatesKeepAwake() const;
    /// Calls `f(manager)` for every manager whose updates run effectively now, in id order.
    template <typename F>
    void forEachRunning(F&& f) const {
        for (const auto& [id, r] : records_) {
            if (effective(r)) {
                f(*r.owner);
            }
        }
    }
    /// Whether the engine's last fix was a GPS fix.
    bool engineGps() const { return engineGps_; }
    /// A manager is gone: its updates with it.
    void forget(std::uint64_t id) { records_.erase(id); }
    /// The app's process ended: no manager runs updates, the engine is off.
    void forgetProcess();
    /// A reset of the process state, whatever its depth: forgetProcess() (nothing of the
    /// updates outlives the process).
    void resetState(ResetDepth depth);

private:
    /// A live manager that has started standard updates in this process (its settings live on the
    /// manager itself).
    struct Record {
        std::uint64_t id = 0;
        LocationManager* owner = nullptr;
        bool updating = false;
        bool paused = false;
        bool awaitingFirst = false;
        bool gotFix = false;
        bool unknownReported = false;
        std::optional<Location> lastDelivered;
        TimePoint activatedAt{};
        Coordinate2D pauseAnchor{};
        TimePoint pauseAnchorTime{};
    };

    bool effective(const Record& r) const;
    void activate(Record& r);
    void runEngine(TimePoint t, const TrueState& state);
    void checkAutoPause(TimePoint t, const TrueState& state);

    DeviceSimulator::Parts& device_;
    std::map<std::uint64_t, Record> records_;  // by id
    bool engineOn_ = false;
    TimePoint engineStart_{};
    bool engineGps_ = false;
};

}  // namespace quorvel::platform
