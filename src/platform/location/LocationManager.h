#pragma once
// The location manager: the app's handle on the device's location services. Each feature owns
// its own manager and is its delegate while it wants callbacks; a manager without a delegate
// delivers nothing, even while a service it started keeps running.
//
// Every callback is posted to the main loop (as an App task, so it waits while the app is
// suspended) and never runs inside the call that caused it. Callbacks go to the delegate the
// manager has when the callback runs.
//
// Services and their callbacks:
// - standard updates (startUpdatingLocation): didUpdateLocations with fixes oldest first, honouring
//   desiredAccuracy and distanceFilter; didPauseLocationUpdates when the OS pauses them
//   (pausesLocationUpdatesAutomatically; they never resume by themselves: start again);
// - significant changes (startMonitoringSignificantLocationChanges): didUpdateLocations with the
//   fixes of significant moves (>= 500 m and >= 5 min apart), even waking or relaunching the app;
// - region monitoring (startMonitoring): didEnterRegion / didExitRegion; failures through
//   monitoringDidFail. The set of monitored regions is the app's, shared by all managers and
//   surviving relaunches, at most 20 regions; a region with an identifier already monitored
//   replaces it;
// - authorisation: didChangeAuthorization once when a delegate is set and on every change;
// - didFailWithError for service failures (access denied, location unknown, ...).
// See DeviceSimulator.h for how the simulated device produces these.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/location/Location.h"

namespace quorvel::platform {

class LocationManager;

/// The delegate protocol. Every callback has a no-op default. A delegate that is destroyed is
/// removed from every manager it served (the managers hold it weakly).
class LocationManagerDelegate {
public:
    virtual ~LocationManagerDelegate();

    virtual void didChangeAuthorization(LocationManager& manager, AuthorizationStatus status);
    /// Fixes oldest first, newest last; never empty.
    virtual void didUpdateLocations(LocationManager& manager,
                                    const std::vector<Location>& locations);
    virtual void didEnterRegion(LocationManager& manager, const CircularRegion& region);
    virtual void didExitRegion(LocationManager& manager, const CircularRegion& region);
    virtual void didFailWithError(LocationManager& manager, const LocationError& error);
    /// Monitoring of `region` could not start (limit reached, radius too large or invalid).
    virtual void monitoringDidFail(LocationManager& manager,
                                   const std::optional<CircularRegion>& region,
                                   const LocationError& error);
    virtual void didPauseLocationUpdates(LocationManager& manager);
    virtual void didResumeLocationUpdates(LocationManager& manager);
    virtual void didVisit(LocationManager& manager, const Visit& visit);
};

class LocationManager {
public:
    LocationManager();
    ~LocationManager();
    LocationManager(const LocationManager&) = delete;
    LocationManager& operator=(const LocationManager&) = delete;

    // --- Delegate ------------------------------------------------------------------------------
    /// Sets the delegate (held weakly) and, on a later turn of the loop, reports the current
    /// authorisation to it once.
    void setDelegate(LocationManagerDelegate* delegate);
    void clearDelegate();
    LocationManagerDelegate* delegate() const { return delegate_; }

    // --- Settings --------------------------------------------------------------------------------
    /// Metres, or kLocationAccuracyBestForNavigation / kLocationAccuracyBest (the default).
    double desiredAccuracy() const { return desiredAccuracy_; }
    void setDesiredAccuracy(double accuracy) { desiredAccuracy_ = accuracy; }
    /// Metres a fix must be from the last delivered one; kDistanceFilterNone (default) for all.
    double distanceFilter() const { return distanceFilter_; }
    void setDistanceFilter(double metres) { distanceFilter_ = metres; }
    ActivityType activityType() const { return activityType_; }
    void setActivityType(ActivityType type) { activityType_ = type; }
    /// True by default, as on the OS.
    bool pausesLocationUpdatesAutomatically() const { return pausesAutomatically_; }
    void setPausesLocationUpdatesAutomatically(bool pauses) { pausesAutomatically_ = pauses; }
    /// Whether standard updates go on (and keep the app running) in the background; effective only
    /// when the host declares the "location" background mode. False by default.
    bool allowsBackgroundLocationUpdates() const { return allowsBackground_; }
    void setAllowsBackgroundLocationUpdates(bool allows) { allowsBackground_ = allows; }

    // --- Standard updates ---------------------------------------------------------------------
    /// Starts updates. On a manager whose updates already run this gives no new initial fix; on a
    /// stopped or paused one it delivers the system's last fix first, then fresh fixes.
    void startUpdatingLocation();
    void stopUpdatingLocation();

    // --- Significant changes --------------------------------------------------------------------
    void startMonitoringSignificantLocationChanges();
    void stopMonitoringSignificantLocationChanges();

    // --- Regions --------------------------------------------------------------------------------
    void startMonitoring(const CircularRegion& region);
    void stopMonitoring(const CircularRegion& region);
    /// The app-wide set of monitored regions (all managers, surviving relaunches).
    std::vector<CircularRegion> monitoredRegions() const;
    /// The largest radius a region may have (metres).
    double maximumRegionMonitoringDistance() const;

    // --- Visits (never started by the framework) -----------------------------------------------
    void stopMonitoringVisits();

    // --- Last fix and authorisation -------------------------------------------------------------
    /// The system's most recent fix (from any manager or service), absent before the first.
    std::optional<Location> location() const;
    /// Prompts the user when the status is notDetermined; the answer comes through
    /// didChangeAuthorization.
    void requestAlwaysAuthorization();
    void requestWhenInUseAuthorization();
    /// The app's status: "denied" while location services are off (switching them off or on
    /// reaches the delegates as a change of it).
    static AuthorizationStatus authorizationStatus();
    static bool locationServicesEnabled();

    // --- Instrumentation ----------------------------------------------------------------------
    /// The name this manager's counters are kept under (default "manager-<n>").
    const std::string& instrumentationLabel() const { return label_; }
    void setInstrumentationLabel(std::string label) { label_ = std::move(label); }
    /// The app names a fix it used and where it came from (its own origin text). It changes
    /// nothing on the device; the device simulator hands it to its observer (a replay host that
    /// measures the app).
    static void instrumentFixUsed(const Location& fix, const std::string& origin);
    /// False once the process this manager belonged to was killed.
    bool isLive() const;
    std::uint64_t identifier() const { return id_; }

private:
    friend class DeviceSimulator;
    std::uint64_t id_ = 0;
    LocationManagerDelegate* delegate_ = nullptr;
    double desiredAccuracy_ = kLocationAccuracyBest;
    double distanceFilter_ = kDistanceFilterNone;
    ActivityType activityType_ = ActivityType::Other;
    bool pausesAutomatically_ = true;
    bool allowsBackground_ = false;
    std::string label_;
};

}  // namespace quorvel::platform
