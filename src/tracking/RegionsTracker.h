#pragma once
// The adaptive region tracker follows the device in the foreground and in the background. It keeps
// a ring of monitored regions around the last position it reported (a home circle of the tracking
// granularity, an outer circle five times as large and eight border circles); a region event, or a
// fix from standard updates, goes to the tracker arbiter with its origin tag, and every such fix
// re-centres the ring. When the platform's freshest fix is not accurate enough it opens a short
// listener: standard updates for at most 11 s, keeping the most accurate fix. A waiting timer,
// armed at every re-centring, opens the listener again later, so a device whose updates stopped
// still gets a fresh fix. Its own significant-change tracker is started at every re-centring and
// region event.
//
// Only regions whose identifier begins with "QVRegion-" are ever removed here: the platform keeps
// one set of regions for the whole application.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/LocationDescription.h"
#include "platform/app/Application.h"
#include "platform/location/LocationManager.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/Object.h"
#include "tracking/MathMonitoringRegion.h"
#include "tracking/PLocationTracker.h"
#include "tracking/SLCTracker.h"

namespace quorvel {

class RegionsTracker : public platform::Object, public PLocationTracker {
public:
    /// The prefix of this tracker's region identifiers.
    static inline const std::string REGION_PREFIX = "QVRegion-";
    /// Desired accuracy (m) of the tracker's standard updates.
    static constexpr double accuracyLocations = 67.0;
    /// Length (s) of a listener.
    static constexpr double DEFAULT_TIMER_WAITING_LOC = 11.0;

    /// Distance filter granularity / 2; background updates allowed when the host declares the
    /// "location" background mode. Not yet its manager's delegate.
    explicit RegionsTracker(double granularity);

    std::string getLabel() const override;
    /// Sets the distance filter to `granularity` until the next ring rebuild.
    void setGranularity(double granularity) override;
    /// Becomes its manager's delegate; pushes the platform's last fix (CACHED_LOCATION) and
    /// rebuilds the ring around it, or, without one, starts standard updates with no timer armed:
    /// they run until a fix of 68 m or better comes.
    void start() override;
    /// Leaves the manager without a delegate, invalidates both timers, stops standard updates,
    /// its own significant-change tracker and visit monitoring, and removes the "QVRegion-"
    /// regions.
    void stop() override;

    /// Re-centres on `location`: granularity, distance filter, waiting timer, standard updates
    /// and a new ring.
    void recalculateBoundary(const platform::Location& location);
    /// Registers the ring around `location` with home radius `radiusRegion`.
    void startMonitoringBoundary(const platform::Location& location, double radiusRegion);
    /// Removes every "QVRegion-" region of the application.
    void stopMonitoringRegions();
    /// Handles a region event with its tag (ENTER_REGION or EXIT_REGION).
    void eventArrived(const platform::CircularRegion& region, LocationDescription description);
    void startVisitAndSLC();
    /// Opens the listener when `accuracy` is 68 m or worse.
    void checkAndStartManual(double accuracy);
    /// Opens the listener: 11 s of standard updates at 67 m.
    void requestManualLocation();
    /// Pushes the best inaccurate fix, forced, and forgets it.
    void sendLocationBadAccuracy();
    /// The listener's time-out.
    void elapsedTimerLocation();
    /// The waiting timer's expiry.
    void elapsedTimerWaitingLocationFromListener();
    /// Pushes a visit's fix (nothing calls it).
    void pushVisitLocation(const platform::Location& location, LocationDescription description);
    /// Speed (m/s) between the arbiter's two last positions; 0 without both.
    double getAvgSpeedLocationTrackedBased();

    bool adaptivityNetwork();
    void setAdaptivityNetwork(bool value);

    // Location manager callbacks.
    void didEnterRegion(platform::LocationManager& manager,
                        const platform::CircularRegion& region) override;
    void didExitRegion(platform::LocationManager& manager,
                       const platform::CircularRegion& region) override;
    void didUpdateLocations(platform::LocationManager& manager,
                            const std::vector<platform::Location>& locations) override;
    void didVisit(platform::LocationManager& manager, const platform::Visit& visit) override;
    void didPauseLocationUpdates(platform::LocationManager& manager) override;
    void didResumeLocationUpdates(platform::LocationManager& manager) override;
    void didFailWithError(platform::LocationManager& manager,
                          const platform::LocationError& error) override;
    void monitoringDidFail(platform::LocationManager& manager,
                           const std::optional<platform::CircularRegion>& region,
                           const platform::LocationError& error) override;

    // State, for the owner and for diagnostics.
    platform::LocationManager& locationManager() { return manager; }
    SLCTracker& getSlcTracker() { return slcTracker; }
    double radiusRequested() const { return radius_requested; }
    const std::shared_ptr<platform::Timer>& listenerTimer() const { return timer; }
    const std::shared_ptr<platform::Timer>& waitingTimer() const { return timerWaitingLocation; }
    const std::optional<platform::Location>& bestLocation() const { return bestLocationReceived; }
    int detectionsWithTimer() const { return numberDetectionsWithTimer; }

private:
    /// Starts standard updates, noting which fix the platform already had.
    void startUpdates();
    void armListenerTimer();
    void allowBackgroundUpdates(const std::string& omittedMessage);
    static std::string prefixed(const std::string& what, const std::string& timestamp);

    platform::LocationManager manager;
    double radius_requested;
    const std::string keyTimeIdentifier = "QV-Corvin";
    std::optional<platform::BackgroundTaskId> identifierTime;
    const std::string label;
    SLCTracker slcTracker{50.0};
    std::shared_ptr<platform::Timer> timer;
    std::shared_ptr<platform::Timer> timerWaitingLocation;
    MathMonitoringRegion mathRegion;
    std::optional<platform::Location> bestLocationReceived;
    const std::string adaptivityNetworkKey = "QVAdaptivityNetwork";
    std::optional<bool> _adaptivityNetwork;
    int numberDetectionsWithTimer = 0;
    /// Time of the platform's last fix when updates were last started (fixes up to it are known).
    std::optional<platform::TimePoint> staleUntil;
};

}  // namespace quorvel
