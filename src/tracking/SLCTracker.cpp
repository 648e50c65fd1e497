/*
 * Implements the significant-change tracker, built from three parts: a location manager whose
 * delegate is this object, a flag recording whether significant-change monitoring runs, and a
 * batch handler. The handler filters each fix by horizontal accuracy and coordinates, then pushes
 * it to the tracker arbiter with the SLC tag. After each batch, the speed from the adaptivity
 * module decides between keeping the service and asking the arbiter to restart the region tracker.
 * Failures of the manager are passed on to the streaming registry as location manager failures.
 */
#include "tracking/SLCTracker.h"

#include "base/Costants.h"
#include "base/FrameworkControl.h"
#include "diagnostics/Log.h"
#include "positions/LastAcceptedPositions.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"
#include "tracking/Adaptivity.h"
#include "tracking/Streaming.h"
#include "tracking/TrackerManager.h"
#include "tracking/TrackingText.h"

namespace quorvel {

SLCTracker::SLCTracker(double granularity)
    : granularity_requested(granularity), label(Costants::SLC_TRACKER) {
    // The delegate is set at construction, so it holds even before start; stop clears it and start
    // sets it again.
    manager.setDelegate(this);
}

void SLCTracker::setGranularity(double granularity) {
    granularity_requested = granularity;
}

std::string SLCTracker::getLabel() const {
    return label;
}

// Starting the service again while it runs brings nothing new on the device, and on a platform
// that answers every start with its last fix it would feed a loop (start, fix, region restart,
// start); so a running service is left as it is.
void SLCTracker::startMonitoring() {
    if (!monitoring) {
        monitoring = true;
        manager.startMonitoringSignificantLocationChanges();
    }
}

void SLCTracker::stopMonitoring() {
    // The flag is not consulted here, so the platform is told to stop even when the flag is
    // already false; the next startMonitoring then starts the service again.
    monitoring = false;
    manager.stopMonitoringSignificantLocationChanges();
}

void SLCTracker::start() {
    manager.setDelegate(this);
    startMonitoring();
}

void SLCTracker::stop() {
    Log::logAdaptiveness("slcTracker - stopping myself!!!");
    stopMonitoring();
    manager.clearDelegate();
}

void SLCTracker::didUpdateLocations(platform::LocationManager&,
                                    const std::vector<platform::Location>& locations) {
    // With tracking switched off, the service is stopped and the whole batch is dropped, but the
    // manager keeps this object as its delegate.
    if (!frameworkControl().facadeTrackingActive()) {
        Log::logAdaptiveness("slcTracker - didUpdateLocations but tracker not active");
        stopMonitoring();
        return;
    }
    std::string list = "[";
    for (const auto& location : locations) {
        // The separator is added only once the string holds more than the opening bracket, so the
        // first entry gets none.
        list += (list.size() > 1 ? ", " : "") + location.description();
    }
    list += "]";
    Log::logAdaptiveness("slcTracker - didUpdateLocations: " + list);
    Log::logBehaviour("slcTracker - didUpdateLocations: " + list);

    for (const auto& location : locations) {
        if (auto lastAccepted = LastAcceptedPositions::shared().lastAccepted.position()) {
            const double distance = lastAccepted->positionModel->getLocation().distance(location);
            Log::logAdaptiveness("slcTracker - diffSpaceFromLastValid: " + text(distance));
        }
        Log::logAdaptiveness("slcTracker - location " + location.description());
        const double accuracy = location.horizontalAccuracy();
        // Written as a negation so that a NaN accuracy, which compares false, is skipped as well.
        if (!(accuracy <= Costants::MAXIMUM_HORIZONTAL_ACCURACY)) {
            // An inaccurate fix is skipped; the service and the delegate stay, so the next
            // significant change is heard.
            Log::logAdaptiveness("slcTracker - bad horizontal accuracy: " + text(accuracy));
            continue;
        }
        Log::logAdaptiveness("slcTracker - enough horizontal accuracy");
        if (!LocationValidator().checkCoordinatesAccuracy(location)) {
            Log::logErrors("slcTracker - location with coordinate == 0");
            continue;
        }
        if (TrackerManager::shared().pushLocation(location, LocationDescription::SLC, false)) {
            Log::logAdaptiveness("slcTracker - pushing location");
        } else {
            Log::logAdaptiveness("slcTracker - not valid for push");
        }
    }

    Log::logAdaptiveness("slcTracker - requesting adaptive radius, not using...");
    const double speed = Adaptivity::getSpeedForSLC();
    // At or above the threshold, or with a NaN speed, the tracker stays on significant changes;
    // startMonitoring restarts a service stopped earlier and leaves a running one alone.
    if (!(speed < Costants::SPEED_START_SLC)) {
        startMonitoring();
        return;
    }
    Log::logAdaptiveness(
        "slcTracker - restarting region monitornig -> below threshold, stopping "
        "me... =(");
    // Below the threshold, an empty batch restarts nothing; in either case this tracker's own
    // service is not stopped here.
    if (!locations.empty()) {
        TrackerManager::shared().restartRegion();
    } else {
        Log::logAdaptiveness("slcTracker - error: no regionTracker found");
    }
}

void SLCTracker::didFailWithError(platform::LocationManager&,
                                  const platform::LocationError& error) {
    Log::logAdaptiveness("slcTracker - failed with ERROR: " + error.description());
    Streaming::sharedInstance().onErrorReceived(QVError::locationManagerFailure, error);
}

}  // namespace quorvel
