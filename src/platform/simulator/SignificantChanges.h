#pragma once
// The simulated device's significant-change service: app-wide, on while any live manager has
// started it (it survives a kill). A change fires when the true position has moved far enough
// from the last change's, long enough after it (or spuriously), with a coarse fix; it becomes the
// system's last fix and goes to every live manager that started the service, waking or relaunching
// the app. Private to the simulator, owned by its parts; it keeps which live managers started the
// service.
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"

namespace quorvel::platform {

class LocationManager;

class SignificantChanges {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit SignificantChanges(DeviceSimulator::Parts& device);
    SignificantChanges(const SignificantChanges&) = delete;
    SignificantChanges& operator=(const SignificantChanges&) = delete;

    // --- The location service's calls --------------------------------------------------------
    void startSignificantChanges(LocationManager& manager);
    void stopSignificantChanges(LocationManager& manager);
    bool serviceOn() const { return slcAppWide_; }
    /// Whether the live manager of this id has started the service (and not stopped it).
    bool started(std::uint64_t id) const { return starters_.count(id) != 0; }
    /// A manager is gone: it no longer counts as one that started the service.
    void forget(std::uint64_t id) { starters_.erase(id); }
    /// The app's process ended: its managers are gone (the service stays on).
    void forgetProcess() { starters_.clear(); }

    // --- The world ----------------------------------------------------------------------------
    /// One tick: a change fires when the device has moved far enough since the last one.
    void checkSignificantChange(TimePoint t, const TrueState& state);
    /// A new run: the service off, no reference.
    void reset();
    /// A reset of the process state: forgetProcess(); a full reset also reset().
    void resetState(ResetDepth depth);

    // --- Saved device state: "significantChanges" --------------------------------------------
    struct Saved {
        bool on = false;
        std::optional<std::pair<Coordinate2D, TimePoint>> reference;
    };
    void save(nlohmann::json& state) const;
    /// Reads the key of a saved state; throws on what does not read (nothing changes).
    static Saved read(const nlohmann::json& state);
    void restore(const Saved& saved);

private:
    void fireSignificantChange(TimePoint t, const TrueState& state, const char* why);

    DeviceSimulator::Parts& device_;
    std::set<std::uint64_t> starters_;  // live managers that started the service, by id
    bool slcAppWide_ = false;
    bool slcRefSet_ = false;
    Coordinate2D slcRef_{};
    TimePoint slcRefTime_{};
};

}  // namespace quorvel::platform
