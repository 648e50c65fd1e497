#pragma once
// The simulated device's region monitoring: the app-wide list of monitored regions, the crossings
// the true position makes (with hysteresis and dwell), the events on their way to the app after
// their latency, and those that wait for a manager with a delegate. Private to the simulator,
// owned by its parts; it reaches the managers, the instrumentation, the fixes and the app's
// lifecycle through them.
#include <cstdint>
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

class Regions {
public:
    /// Registers its own reset with the process state's (resetState); lives as long as the
    /// process (the simulator is never destroyed).
    explicit Regions(DeviceSimulator::Parts& device);
    Regions(const Regions&) = delete;
    Regions& operator=(const Regions&) = delete;

    // --- The location service's calls --------------------------------------------------------
    void startMonitoring(LocationManager& manager, const CircularRegion& region);
    void stopMonitoring(LocationManager& manager, const CircularRegion& region);
    void stopMonitoringVisits(LocationManager& manager);
    /// The app-wide monitored regions, in registration order.
    std::vector<CircularRegion> monitoredRegions() const;

    // --- The world ----------------------------------------------------------------------------
    /// One tick: the crossings the true position makes now; each decided one is posted for
    /// delivery.
    void checkRegions(TimePoint t, const TrueState& state);
    /// A manager got a delegate: events that waited for one go out.
    void delegateAssigned();
    /// The app's process ended: events waiting for a delegate are dropped.
    void forgetProcess();
    /// A new run: no region, nothing on its way.
    void reset();
    /// A reset of the process state: forgetProcess(); a full reset also reset().
    void resetState(ResetDepth depth);

    // --- Saved device state: "regions", "regionVersion", "regionDeliveries" ------------------
    struct Record {
        CircularRegion region;
        std::uint64_t registeredBy = 0;
        std::uint64_t version = 0;
        bool inside = false;
        std::optional<TimePoint> candidateSince;
        TimePoint lastDeliveryAt{};
    };
    struct Delivery {
        std::string identifier;
        std::uint64_t version = 0;
        bool enter = false;
        TimePoint at{};
    };
    struct Saved {
        std::vector<Record> regions;
        std::uint64_t regionVersion = 1;
        std::vector<Delivery> deliveries;
    };
    void save(nlohmann::json& state) const;
    /// Reads the keys of a saved state; throws on what does not read (nothing changes).
    static Saved read(const nlohmann::json& state);
    /// Takes the saved regions over; the events on their way are dropped until
    /// resumeDeliveries posts the saved ones.
    void restore(Saved& saved);
    void resumeDeliveries(Saved& saved);

private:
    /// Posts a decided region event for delivery at its time (kept until it runs, so that a saved
    /// device state holds it).
    void scheduleRegionDelivery(Delivery delivery);
    void deliverRegionEvent(const std::string& identifier, std::uint64_t version, bool enter);
    void flushPendingRegionEvents();

    struct PendingRegionEvent {
        CircularRegion region;
        bool enter;
        std::uint64_t registeredBy;
    };

    DeviceSimulator::Parts& device_;
    std::vector<Record> regions_;
    std::uint64_t regionVersion_ = 1;
    std::vector<PendingRegionEvent> pendingRegionEvents_;
    bool pendingFlushScheduled_ = false;
    std::map<std::uint64_t, Delivery> regionDeliveries_;  // posted, not run yet; in order
    std::uint64_t nextRegionDelivery_ = 1;
};

}  // namespace quorvel::platform
