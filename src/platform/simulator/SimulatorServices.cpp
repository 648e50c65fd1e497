// The device simulator as the process's location and motion services: each call of a manager goes
// to the one simulated device.
#include "platform/location/LocationService.h"
#include "platform/motion/MotionService.h"
#include "platform/simulator/DeviceSimulator.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

namespace {

// Holds no state: each call fetches the one shared DeviceSimulator and hands the manager to the
// part that owns that kind of request. Manager lifetime and delegates go to the registry; updates,
// significant changes, regions and authorization requests go to their own parts. The read-only
// queries (monitored regions, last fix, statuses) go through the simulator's public face.
class SimulatedLocationService final : public LocationService {
public:
    // The id returned is the one the registry assigns; isLive, and every part's per-manager state,
    // later look the manager up by it.
    std::uint64_t registerManager(LocationManager* manager) override {
        return DeviceSimulator::shared().parts().managers.registerManager(manager);
    }
    void unregisterManager(LocationManager* manager) override {
        DeviceSimulator::shared().parts().managers.unregisterManager(manager);
    }
    bool isLive(std::uint64_t id) const override {
        return DeviceSimulator::shared().parts().managers.isLive(id);
    }
    void delegateAssigned(LocationManager& manager) override {
        DeviceSimulator::shared().parts().managers.delegateAssigned(manager);
    }
    // Takes the delegate itself, not a manager, so the registry can drop whatever it still holds
    // for that delegate.
    void forgetDelegate(LocationManagerDelegate* delegate) override {
        DeviceSimulator::shared().parts().managers.forgetDelegate(delegate);
    }
    void startUpdatingLocation(LocationManager& manager) override {
        DeviceSimulator::shared().parts().updates.startUpdatingLocation(manager);
    }
    void stopUpdatingLocation(LocationManager& manager) override {
        DeviceSimulator::shared().parts().updates.stopUpdatingLocation(manager);
    }
    // Goes to the app-wide significant-change part, which counts this manager among those that
    // started the service until it stops it or is forgotten.
    void startSignificantChanges(LocationManager& manager) override {
        DeviceSimulator::shared().parts().significantChanges.startSignificantChanges(manager);
    }
    void stopSignificantChanges(LocationManager& manager) override {
        DeviceSimulator::shared().parts().significantChanges.stopSignificantChanges(manager);
    }
    void startMonitoring(LocationManager& manager, const CircularRegion& region) override {
        DeviceSimulator::shared().parts().regions.startMonitoring(manager, region);
    }
    void stopMonitoring(LocationManager& manager, const CircularRegion& region) override {
        DeviceSimulator::shared().parts().regions.stopMonitoring(manager, region);
    }
    std::vector<CircularRegion> monitoredRegions() const override {
        return DeviceSimulator::shared().monitoredRegions();
    }
    // Read straight from the simulator's settings on each call, so a host changing the setting
    // mid-run is seen at once.
    double maximumRegionMonitoringDistance() const override {
        return DeviceSimulator::shared().settings().maximumRegionMonitoringDistance;
    }
    void stopMonitoringVisits(LocationManager& manager) override {
        DeviceSimulator::shared().parts().regions.stopMonitoringVisits(manager);
    }
    // The device's last fix as the simulator keeps it, which can exist before this manager started
    // anything.
    std::optional<Location> lastLocation() const override {
        return DeviceSimulator::shared().lastLocation();
    }
    void requestAuthorization(LocationManager& manager, bool always) override {
        DeviceSimulator::shared().parts().permissions.requestAuthorization(manager, always);
    }
    // The status the app is told; per the settings' notes, this reports denied while location
    // services are off even if the user allowed the app.
    AuthorizationStatus authorizationStatus() const override {
        return DeviceSimulator::shared().authorizationStatus();
    }
    bool locationServicesEnabled() const override {
        return DeviceSimulator::shared().locationServicesEnabled();
    }
    // Only reaches the instrumentation; it records which fix the app used and from where, and
    // changes no device state.
    void fixUsed(const Location& fix, const std::string& origin) override {
        DeviceSimulator::shared().parts().instruments.fixUsed(fix, origin);
    }
};

// Motion managers are registered with the motion part, not with the location manager registry, so
// their ids are checked there too.
class SimulatedMotionService final : public MotionService {
public:
    std::uint64_t registerManager(MotionActivityManager* manager) override {
        return DeviceSimulator::shared().parts().motion.registerMotionManager(manager);
    }
    void unregisterManager(MotionActivityManager* manager) override {
        DeviceSimulator::shared().parts().motion.unregisterMotionManager(manager);
    }
    bool isLive(std::uint64_t id) const override {
        return DeviceSimulator::shared().parts().motion.isLiveMotionManager(id);
    }
    bool available() const override { return DeviceSimulator::shared().motionAvailable(); }
    MotionAuthorizationStatus authorizationStatus() const override {
        return DeviceSimulator::shared().motionAuthorizationStatus();
    }
    void startActivityUpdates(MotionActivityManager& manager) override {
        DeviceSimulator::shared().parts().motion.startActivityUpdates(manager);
    }
    void stopActivityUpdates(MotionActivityManager& manager) override {
        DeviceSimulator::shared().parts().motion.stopActivityUpdates(manager);
    }
    // The handler is taken by value and moved on, so the motion part owns it until it answers the
    // query.
    void queryActivity(MotionActivityManager& manager, TimePoint from, TimePoint to,
                       OperationQueue* queue, QueryHandler handler) override {
        DeviceSimulator::shared().parts().motion.queryActivity(manager, from, to, queue,
                                                               std::move(handler));
    }
};

}  // namespace

// Built on first call and never deleted, so the service outlives static destruction; a
// function-local static is initialised once even with concurrent first calls.
LocationService& locationService() {
    static auto* service = new SimulatedLocationService;
    return *service;
}

// Same lifetime as the location service: one heap object, created on first use and kept for the
// process.
MotionService& motionService() {
    static auto* service = new SimulatedMotionService;
    return *service;
}

}  // namespace quorvel::platform
