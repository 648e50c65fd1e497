/*
 * Runs the streaming location manager and filters its fixes before the streaming registry sees
 * them. start sets the distance filter and accuracy, reports missing background mode or
 * authorisation problems to Streaming::onErrorReceived and begins updates. Every manager callback
 * (updates, region exit or entry, visits) funnels into newLocationReceived, which applies the
 * distance-and-time rule, forwards passing fixes to Streaming::newLocationDetected and then calls
 * restart to re-arm the border ring around the fix. The static working flag is the shared state:
 * start sets it, stop and refused starts clear it, and restart stops everything when it finds it
 * false.
 */
#include "tracking/StreamingTracker.h"

#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/app/Application.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/ProcessState.h"
#include "tracking/PermissionUtility.h"
#include "tracking/Streaming.h"
#include "tracking/TrackingText.h"

namespace quorvel {

namespace {
// A new launch has not started the streaming updates.
[[maybe_unused]] const bool streamingResetRegistered = [] {
    // Registered once during static initialisation: every process reset clears the shared working
    // flag, so the next start begins updates instead of returning early as already working.
    platform::atEveryProcessReset([](platform::ResetDepth) { StreamingTracker::working = false; });
    return true;
}();
}  // namespace

StreamingTracker::StreamingTracker() {
    manager.setInstrumentationLabel("streamingTracker");
    // Set here so callbacks arrive from construction on; stop clears the delegate and start sets
    // it again.
    manager.setDelegate(this);
}

bool StreamingTracker::allowBackgroundUpdates() {
    if (!PermissionUtility().locationUpdatesBGModeCapability()) {
        return false;
    }
    manager.setAllowsBackgroundLocationUpdates(true);
    return true;
}

void StreamingTracker::start(double granularity) {
    Log::logStreaming("streamingTracker - start");
    // A negative value is refused before anything changes, so the stored granularity and the
    // manager's settings stay as they were.
    if (granularity < 0.0) {
        Log::logStreaming("streamingTracker - granularity can't be negative");
        Log::logDebugMode("Granularity can't be negative");
        return;
    }
    this->granularity = granularity;
    manager.setDistanceFilter(granularity);
    // For example, 30 m asks for best-for-navigation accuracy, while 100 m asks for nearest ten
    // metres.
    manager.setDesiredAccuracy(granularity < 50.0 ? platform::kLocationAccuracyBestForNavigation
                                                  : platform::kLocationAccuracyNearestTenMeters);
    // Granularity and accuracy are applied above even when already working, so the registry can
    // move a running tracker to a new smallest granularity without restarting updates.
    if (working) {
        Log::logStreaming("streamingTracker - already working, returning");
        return;
    }
    manager.setDelegate(this);
    Log::logStreaming("streamingTracker - starting the tracking ;)");
    working = true;
    // Missing background mode is reported but does not end the start; updates still begin if
    // authorisation allows.
    if (!allowBackgroundUpdates()) {
        Streaming::sharedInstance().onErrorReceived(QVError::backgroundModeMissing);
    }
    // A start that cannot begin updates leaves streaming idle, so that the next start (after the
    // user answered, say) tries again instead of only taking the granularity.
    switch (platform::LocationManager::authorizationStatus()) {
        case platform::AuthorizationStatus::NotDetermined:
            Log::logStreaming(
                "streamingTracker - authorization not determined, waiting for authorization "
                "grant, not starting");
            working = false;
            Streaming::sharedInstance().onErrorReceived(QVError::permissionNotDetermined);
            return;
        case platform::AuthorizationStatus::Denied:
            Log::logStreaming("streamingTracker - authorization denied, not starting");
            working = false;
            Streaming::sharedInstance().onErrorReceived(QVError::permissionDenied);
            return;
        case platform::AuthorizationStatus::AuthorizedAlways:
            Log::logStreaming("streamingTracker - authorization always, starting");
            break;
        case platform::AuthorizationStatus::AuthorizedWhenInUse:
            Log::logStreaming(
                "streamingTracker - authorization when in use, starting but won't work in "
                "background");
            break;
        // Any other status ends the start with working cleared and no error reported to the
        // receivers.
        default:
            Log::logStreaming("streamingTracker - default, ???");
            working = false;
            return;
    }
    // Only logged: updates are requested anyway.
    if (!platform::LocationManager::locationServicesEnabled()) {
        Log::logStreaming("streamingTracker - location service not enabled");
    }
    manager.startUpdatingLocation();
}

void StreamingTracker::stop() {
    Log::logStreaming("streamingTracker - stopping streaming tracker...");
    // Cleared first, so a callback that still arrives finds working false; restart then stops
    // again instead of re-arming the ring.
    working = false;
    manager.clearDelegate();
    manager.stopUpdatingLocation();
    manager.stopMonitoringVisits();
    stopMonitoringRegions();
}

void StreamingTracker::stopMonitoringRegions() {
    for (const auto& region : manager.monitoredRegions()) {
        // rfind at position 0 is a prefix test, so only identifiers starting with QVStreaming- are
        // removed and other trackers' regions are left alone.
        if (region.identifier().rfind(REGION_PREFIX, 0) == 0) {
            manager.stopMonitoring(region);
        }
    }
}

void StreamingTracker::newLocationReceived(const platform::Location& location,
                                           const std::string& method) {
    Log::logStreaming("streamingTracker - from: " + method +
                      ", location: " + location.description());
    std::optional<double> timeInterval;
    std::optional<double> spaceInterval;
    bool propagate = true;
    // The first fix with no previously propagated one always propagates.
    if (lastLocationPropagated) {
        timeInterval = secondsBetween(lastLocationPropagated->timestamp(), location.timestamp());
        spaceInterval = lastLocationPropagated->distance(location);
        // Because of the argument order, timeInterval is last minus current, so the first test
        // holds unless the new fix is more than a second older than the last one. With granularity
        // 30 the threshold is 20 m: a fix 25 m away and 10 s newer gives -10 <= 1 and 25 > 20, so
        // it propagates, while one 15 m away does not.
        propagate = *timeInterval <= 1.0 && *spaceInterval > granularity * 2.0 / 3.0;
    }
    Log::logStreaming("streamingTracker - timeInterval: " + toString(timeInterval));
    Log::logStreaming("streamingTracker - spaceInterval: " + toString(spaceInterval));
    if (propagate) {
        Streaming::sharedInstance().newLocationDetected(location, *this);
        // Only propagated fixes move the reference point, so small moves add up against the same
        // point until they pass two thirds of the granularity.
        lastLocationPropagated = location;
    } else {
        Log::logStreaming(
            "streamingTracker - sameTimestamp: last: " + lastLocationPropagated->description() +
            ", current: " + location.description() + ". Restarting but not propagating");
    }
    // Runs for rejected fixes too, so the ring is always centred on the latest fix received.
    restart(location);
}

void StreamingTracker::restart(const platform::Location& location) {
    // A callback can still arrive after stop or a refused start; stopping again clears the
    // delegate and removes the regions.
    if (!working) {
        stop();
        Log::logStreaming("streamingTracker - stopped, should not work, returning from restart");
        return;
    }
    Log::logStreaming("streamingTracker - restarting tracker");
    allowBackgroundUpdates();
    // Below 50 m, and when the application is not active, updates are requested again; background
    // updates were re-allowed just above.
    if (granularity < 50.0 &&
        platform::Application::shared().state() != platform::ApplicationState::Active) {
        manager.startUpdatingLocation();
    }
    // The old ring is removed before the new one is added, so only one streaming ring is
    // monitored; the fix's timestamp text goes into the new region identifiers.
    stopMonitoringRegions();
    for (const auto& region : mathRegion.retrieveBorderRegions(
             location, RING_HOME_RADIUS, QVDateFormatter::stringFromDate(location.timestamp()),
             REGION_PREFIX)) {
        manager.startMonitoring(region);
    }
}

// --- Location manager callbacks -------------------------------------------------------------

void StreamingTracker::didUpdateLocations(platform::LocationManager&,
                                          const std::vector<platform::Location>& locations) {
    // Only the newest fix of a batch is used; an empty batch is ignored.
    if (!locations.empty()) {
        newLocationReceived(locations.back(), "didUpdateLocations");
    }
}

void StreamingTracker::didExitRegion(platform::LocationManager&,
                                     const platform::CircularRegion& region) {
    // The manager's last known location stands in for the crossing; when it has none, the event is
    // dropped.
    if (auto location = manager.location()) {
        newLocationReceived(*location, "didExitRegion-" + region.identifier());
    }
}

void StreamingTracker::didEnterRegion(platform::LocationManager&,
                                      const platform::CircularRegion& region) {
    if (auto location = manager.location()) {
        newLocationReceived(*location, "didEnterRegion-" + region.identifier());
    }
}

void StreamingTracker::didVisit(platform::LocationManager&, const platform::Visit& visit) {
    // A visit supplies only a coordinate, an accuracy and an arrival date; the other fields are
    // passed as -1.
    const platform::Location location(visit.coordinate, -1.0, visit.horizontalAccuracy, -1.0, -1.0,
                                      -1.0, visit.arrivalDate);
    // An ongoing visit has a departure date of distantFuture and gives the method name
    // visit-start; a finished one gives visit-end.
    const bool ongoing = visit.departureDate == platform::distantFuture();
    newLocationReceived(location, std::string("visit-") + (ongoing ? "start" : "end"));
}

void StreamingTracker::didFailWithError(platform::LocationManager&,
                                        const platform::LocationError& error) {
    // Manager failures go to the registry with the platform error attached.
    Streaming::sharedInstance().onErrorReceived(QVError::locationManagerFailure, error);
}

}  // namespace quorvel
