#pragma once
// The simulated device's location managers: every manager made (alive or inert, for their weak
// delegates), the live ones of the app's process by id, their ids and default labels, the common
// start of a service, and the callbacks, posted as App tasks and delivered to the delegate a
// manager has when they run (counted and logged). Private to the simulator, owned by its parts.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "platform/simulator/DeviceSimulator.h"

namespace quorvel::platform {

class LocationManager;
class LocationManagerDelegate;

class ManagerRegistry {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit ManagerRegistry(DeviceSimulator::Parts& device);
    ManagerRegistry(const ManagerRegistry&) = delete;
    ManagerRegistry& operator=(const ManagerRegistry&) = delete;

    // --- The location service's calls --------------------------------------------------------
    std::uint64_t registerManager(LocationManager* manager);
    void unregisterManager(LocationManager* manager);
    bool isLive(std::uint64_t id) const { return live_.count(id) != 0; }
    void delegateAssigned(LocationManager& manager);
    void forgetDelegate(LocationManagerDelegate* delegate);

    /// A live location manager (its settings live on the manager itself).
    struct Record {
        std::uint64_t id = 0;
        LocationManager* owner = nullptr;
        /// The authorisation its delegate heard last; none before its first report.
        std::optional<AuthorizationStatus> heard;
    };
    /// The live managers of the app's process, by id.
    const std::map<std::uint64_t, Record>& live() const { return live_; }
    /// A new id for a location or motion manager (one sequence for both).
    std::uint64_t nextId() { return nextId_++; }
    /// Common start of a service: false for a dead manager; counted and logged; a failure posted
    /// when access is denied.
    bool startService(LocationManager& manager, std::uint64_t LocationCounters::*counter,
                      const char* operation);

    // --- Callbacks: posted as App tasks; delivered to the delegate the manager has when they run
    enum class CallKind {
        Authorization,
        Fixes,
        SignificantChange,
        Enter,
        Exit,
        Failure,
        MonitoringFailure,
        Pause,
        Resume
    };
    using Call = std::function<void(LocationManager&, LocationManagerDelegate&)>;
    void postToManager(std::uint64_t id, CallKind kind, std::string text, Call call,
                       std::size_t count = 0);
    bool deliverNow(std::uint64_t id, CallKind kind, const std::string& text, const Call& call,
                    std::size_t count);
    /// A change of the app's status for the manager's delegate: the report, when it runs, tells
    /// it the status current then, and nothing when that is the one it heard last (a change and
    /// its undoing while the app was suspended are never heard).
    void postAuthorization(LocationManager& manager);
    /// The app runs: the reports on their way run before it can be suspended again.
    void holdAppForReports();
    /// Whether the app is held awake for reports on their way (an awake reason).
    bool reportsHoldApp() const { return holdForReports_ && reportsDue_ > 0; }
    void postFailure(std::uint64_t id, const LocationError& error);
    void postFixes(std::uint64_t id, std::vector<Location> fixes, bool significantChange);

    /// The app's process ended: no manager is live, no report on its way.
    void forgetProcess();
    /// A new run: default labels counted afresh.
    void reset() { labelCounter_ = 0; }
    /// A reset of the process state: forgetProcess(); a full reset also reset().
    void resetState(ResetDepth depth);

    // --- Saved device state: "ids.next", "ids.managerLabels" ---------------------------------
    struct Saved {
        std::uint64_t nextId = 1;
        int managerLabels = 0;
    };
    void save(nlohmann::json& state) const;
    /// Reads the keys of a saved state; throws on what does not read (nothing changes).
    static Saved read(const nlohmann::json& state);
    void restore(const Saved& saved);

private:
    /// Tells the manager's delegate the app's status as it stands, unless it heard that one last
    /// (`evenIfHeard`: a new delegate's first report).
    void reportStatus(std::uint64_t id, bool evenIfHeard);

    DeviceSimulator::Parts& device_;
    std::map<std::uint64_t, Record> live_;
    std::vector<LocationManager*> allManagers_;  // alive or inert, for weak delegates
    std::uint64_t nextId_ = 1;
    int labelCounter_ = 0;
    std::size_t reportsDue_ = 0;   // authorisation reports posted and not run yet
    bool holdForReports_ = false;  // the app runs until they have
};

}  // namespace quorvel::platform
