#pragma once
// The device's location services as a LocationManager sees them: what a manager asks of the OS
// and what the OS answers at once. The callbacks a manager's delegate hears come later, posted by
// the realisation to the main loop (see LocationManager.h); nothing here calls back inside a call.
//
// locationService() is the one realisation in the process, defined where the device lives (on
// Linux the device simulator, platform/simulator/SimulatorServices.cpp); this folder includes
// nothing of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/location/Location.h"

namespace quorvel::platform {

class LocationManager;
class LocationManagerDelegate;

class LocationService {
public:
    virtual ~LocationService() = default;

    // --- Managers and their delegates -----------------------------------------------------------
    /// A new manager: its identifier (unique in the device's life).
    virtual std::uint64_t registerManager(LocationManager* manager) = 0;
    virtual void unregisterManager(LocationManager* manager) = 0;
    /// Whether the manager with this identifier still belongs to a live process.
    virtual bool isLive(std::uint64_t id) const = 0;
    /// The manager has a delegate now: it hears the authorisation (and what waited for one).
    virtual void delegateAssigned(LocationManager& manager) = 0;
    /// The delegate is going away: no callback may reach it any more.
    virtual void forgetDelegate(LocationManagerDelegate* delegate) = 0;

    // --- Services -------------------------------------------------------------------------------
    virtual void startUpdatingLocation(LocationManager& manager) = 0;
    virtual void stopUpdatingLocation(LocationManager& manager) = 0;
    virtual void startSignificantChanges(LocationManager& manager) = 0;
    virtual void stopSignificantChanges(LocationManager& manager) = 0;
    virtual void startMonitoring(LocationManager& manager, const CircularRegion& region) = 0;
    virtual void stopMonitoring(LocationManager& manager, const CircularRegion& region) = 0;
    virtual std::vector<CircularRegion> monitoredRegions() const = 0;
    virtual double maximumRegionMonitoringDistance() const = 0;
    virtual void stopMonitoringVisits(LocationManager& manager) = 0;

    // --- Last fix and authorisation -------------------------------------------------------------
    virtual std::optional<Location> lastLocation() const = 0;
    virtual void requestAuthorization(LocationManager& manager, bool always) = 0;
    virtual AuthorizationStatus authorizationStatus() const = 0;
    virtual bool locationServicesEnabled() const = 0;

    // --- Instrumentation ------------------------------------------------------------------------
    /// The app names a fix it used and where it came from.
    virtual void fixUsed(const Location& fix, const std::string& origin) = 0;
};

/// The process's location services (defined where the device is realised).
LocationService& locationService();

}  // namespace quorvel::platform
