/*
 * Tracks movement with rings of monitored circular regions around the last fix and hands fixes to
 * the TrackerManager arbiter. A region enter or exit takes the location manager's cached fix,
 * pushes it and rebuilds the ring around it. When that fix is too inaccurate, standard updates act
 * as a listener. The listener ends with the first fix within the maximum horizontal accuracy or,
 * when its timer runs out, with the most accurate fix it kept. Each rebuild also starts the own
 * significant-change tracker and restarts updates under a speed-based waiting timer that reopens
 * the listener. stop() cancels the timers, updates and prefixed regions.
 */
#include "tracking/RegionsTracker.h"

#include <algorithm>
#include <cmath>

#include "base/Costants.h"
#include "base/ManagerBackgroundTime.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"
#include "tracking/Adaptivity.h"
#include "tracking/LocationValidator.h"
#include "tracking/PermissionUtility.h"
#include "tracking/TrackerManager.h"
#include "tracking/TrackingText.h"

namespace quorvel {

namespace {

std::string describeError(const platform::LocationError& error) {
    return error.description();
}

}  // namespace

// The distance filter starts at half the granularity. setGranularity later sets it to the full
// value, and every ring rebuild replaces it with two thirds of the adaptive radius.
RegionsTracker::RegionsTracker(double granularity)
    : radius_requested(granularity), label(Costants::REGION_TRACKER_ADAPTIVE) {
    manager.setDistanceFilter(granularity / 2.0);
    // Background updates are enabled only when the host declares the background mode capability;
    // otherwise a log line records the omission.
    if (PermissionUtility().locationUpdatesBGModeCapability()) {
        manager.setAllowsBackgroundLocationUpdates(true);
    } else {
        Log::logBehaviour(
            "Tracker: omitted to enable the 'Location Updates' in 'Background Modes' capability");
    }
}

std::string RegionsTracker::getLabel() const {
    return label;
}

void RegionsTracker::setGranularity(double granularity) {
    radius_requested = granularity;
    manager.setDistanceFilter(granularity);
}

void RegionsTracker::allowBackgroundUpdates(const std::string& omittedMessage) {
    // Never switches background updates off; without the capability, the caller's message is
    // logged instead.
    if (PermissionUtility().locationUpdatesBGModeCapability()) {
        manager.setAllowsBackgroundLocationUpdates(true);
    } else {
        Log::logBehaviour(omittedMessage);
    }
}

void RegionsTracker::startUpdates() {
    // The stamp of the fix the manager already holds is taken before updates start, and
    // didUpdateLocations drops any fix not newer than it. With no fix held, nothing counts as
    // stale.
    const auto known = manager.location();
    staleUntil = known ? std::optional<platform::TimePoint>(known->timestamp()) : std::nullopt;
    manager.startUpdatingLocation();
}

void RegionsTracker::armListenerTimer() {
    // Invalidating first keeps a single listener timer pending, so a second request restarts the
    // wait instead of adding another elapse.
    if (timer) {
        timer->invalidate();
    }
    timer = platform::MainLoop::main().scheduleTimer(
        platform::seconds(DEFAULT_TIMER_WAITING_LOC), false,
        [this](platform::Timer&) { elapsedTimerLocation(); });
}

// --- Start and stop ---------------------------------------------------------------------------

void RegionsTracker::start() {
    // The identifier is kept in a member, so a bracket opened elsewhere in the meantime replaces
    // it before the stop at the end.
    identifierTime = ManagerBackgroundTime::start(keyTimeIdentifier);
    Log::logBehaviour("regionsAdaptiveTracker - starting the traking");
    // The delegate is set first so that callbacks of the updates and regions started below come
    // here.
    manager.setDelegate(this);
    auto& arbiter = TrackerManager::shared();
    if (const auto cached = manager.location()) {
        // Pushed or not, the ring is rebuilt around the cached fix below. A rejection only decides
        // whether the held best fix goes out as bad accuracy.
        if (arbiter.pushLocation(*cached, LocationDescription::CACHED_LOCATION, false)) {
            const std::string text = cached->description();
            Log::logHistoryLocations("regionsAdaptiveTracker - cached location will be pushed: " +
                                     text);
            Log::logBehaviour("regionsAdaptiveTracker - cached location will be pushed: " + text);
            Log::logBehaviour("ri-registering before pushing location ;)");
            Log::logBehaviour("regionsAdaptiveTracker - pushing cached location to the server: " +
                              text);
        } else {
            if (arbiter.discardedForBadAccuracy(*cached)) {
                // This pushes bestLocationReceived, the best fix an earlier listener kept, not the
                // cached fix; with none held, nothing is sent.
                sendLocationBadAccuracy();
            }
            Log::logBehaviour("regionsAdaptiveTracker - cached location present: " +
                              cached->description() + ", recalculate regions");
        }
        recalculateBoundary(*cached);
    } else {
        Log::logBehaviour("regionsAdaptiveTracker - cached location NOT present, opening listener");
        manager.setDesiredAccuracy(accuracyLocations);
        allowBackgroundUpdates(
            "Region tracker start: omitted to enable the 'Location Updates' in "
            "'Background Modes' capability");
        // No timer: the updates run until a fix of 68 m or better comes, however long the first
        // one takes (a slow first GPS fix, a start in a garage). A timer left armed by an earlier
        // run would end them, or open a listener that does.
        if (timer) {
            timer->invalidate();
        }
        if (timerWaitingLocation) {
            timerWaitingLocation->invalidate();
        }
        // The ring is built later, once didUpdateLocations gets a fix within the maximum accuracy
        // that the arbiter accepts.
        startUpdates();
    }
    Log::logBehaviour("regionsAdaptiveTracker - starting visit monitoring");
    Log::logBehaviour("regionsAdaptiveTracker - ending [start] method");
    ManagerBackgroundTime::stop(identifierTime, keyTimeIdentifier);
}

void RegionsTracker::stop() {
    Log::logBehaviour("regionsAdaptiveTracker - stopping the traking");
    // The delegate is cleared first, so events arriving during or after the teardown no longer
    // reach the tracker.
    manager.clearDelegate();
    // Both timers capture this and would reopen updates or a listener after the stop if left
    // armed.
    if (timer) {
        timer->invalidate();
    }
    if (timerWaitingLocation) {
        timerWaitingLocation->invalidate();
    }
    manager.stopUpdatingLocation();
    Log::logBehaviour("regionsAdaptiveTracker - stopping visit monitoring");
    manager.stopMonitoringVisits();
    // Only regions carrying REGION_PREFIX are removed; regions under other identifiers stay
    // monitored.
    stopMonitoringRegions();
    // The own significant-change tracker goes with the tracker: left running it would keep the
    // service (and its wake-ups) on after tracking was switched off.
    slcTracker.stop();
}

// --- Ring -------------------------------------------------------------------------------------

void RegionsTracker::recalculateBoundary(const platform::Location& location) {
    Log::logPositionsTracker(location.description());
    // Every rebuild starts the significant-change tracker and sets the delegate again, so a ring
    // built from a region event or from the listener keeps its callbacks here.
    slcTracker.start();
    manager.setDelegate(this);
    auto& arbiter = TrackerManager::shared();
    // The adaptive radius comes from the last two tracked positions, and the distance filter is
    // two thirds of it. Example: a radius of 300 m gives a filter of 200 m and a home region of
    // 300 m.
    const double granularity =
        Adaptivity::newTrackingAdaptivity(arbiter.lastTracked(), arbiter.secondLastTracked());
    const double spaceObj = granularity * 2.0 / 3.0;
    manager.setDesiredAccuracy(accuracyLocations);
    manager.setDistanceFilter(spaceObj);

    const double avgSpeed = getAvgSpeedLocationTrackedBased();
    // A speed that is not finite (two positions of the same second) gives the shortest wait.
    double quotient = avgSpeed / spaceObj * 1.5;
    if (!std::isfinite(quotient)) {
        quotient = 30.0;
    }
    // Example: 10 m/s over a 200 m filter gives 0.075, which is clamped up to 30 s; the wait
    // always lies between 30 and 420 s. Without two tracked positions the speed is 0, which also
    // gives 30 s.
    const double tTime = std::min(420.0, std::max(30.0, quotient));
    Log::logBehaviour("regionsAdaptiveTracker - tTime: " + text(tTime) +
                      ", avgSpeed: " + text(avgSpeed) + ", spaceObj: " + text(spaceObj));
    // Only one waiting timer is pending at a time, and each rebuild restarts its countdown.
    if (timerWaitingLocation) {
        timerWaitingLocation->invalidate();
    }
    timerWaitingLocation = platform::MainLoop::main().scheduleTimer(
        platform::seconds(tTime), false,
        [this](platform::Timer&) { elapsedTimerWaitingLocationFromListener(); });

    // Between region events, updates run with automatic pausing. startUpdates refreshes the stale
    // stamp, so the fix the ring is built on is not taken as a new one.
    manager.setPausesLocationUpdatesAutomatically(true);
    manager.setActivityType(platform::ActivityType::Fitness);
    startUpdates();

    // The previous ring is removed before the new one is registered, so regions of older fixes do
    // not stay monitored beside it.
    stopMonitoringRegions();
    startMonitoringBoundary(location, granularity);
}

std::string RegionsTracker::prefixed(const std::string& what, const std::string& timestamp) {
    // Example: "Home" becomes REGION_PREFIX followed by Home and the timestamp in parentheses;
    // stopMonitoringRegions matches on the shared prefix.
    return REGION_PREFIX + what + " (" + timestamp + ")";
}

void RegionsTracker::startMonitoringBoundary(const platform::Location& location,
                                             double radiusRegion) {
    const double maximum = manager.maximumRegionMonitoringDistance();
    Log::logAdaptiveness("starting new monitoring regions with adaptiveRadius: " +
                         text(radiusRegion) + ", max is: " + text(maximum));
    Log::logBehaviour(
        "regionsAdaptiveTracker - calculating new boundary regions with adaptive "
        "radius: " +
        text(radiusRegion) + " and center: " + location.description() +
        ", max is: " + text(maximum));
    // Example: a requested 300 m with a 1000 m maximum gives a home region of 300 m and a G5
    // region capped at 1000 m instead of 1500 m. A request of 2000 m makes both regions 1000 m.
    const double radius = std::min(radiusRegion, maximum);
    Log::logBehaviour("regionsAdaptiveTracker - regions monitored with radius: " +
                      text(radiusRegion));
    const std::string timestamp = QVDateFormatter::stringFromDate(location.timestamp());
    // The timestamp text stored here is the same text embedded in every region identifier of this
    // ring.
    PersistentManager::shared().storeString(Costants::DATE_REGISTRATION_LAST_REGION, timestamp);

    // The platform refuses a region larger than its maximum: the outer circle, and the border
    // circles once the home radius is capped, are registered at most that large.
    const auto capped = [maximum](const platform::CircularRegion& region) {
        return platform::CircularRegion(region.center(), std::min(region.radius(), maximum),
                                        region.identifier());
    };
    manager.startMonitoring(
        platform::CircularRegion(location.coordinate(), radius, prefixed("Home", timestamp)));
    manager.startMonitoring(capped(
        platform::CircularRegion(location.coordinate(), 5 * radius, prefixed("G5", timestamp))));
    // Border regions are computed from the already capped home radius and are then capped one by
    // one.
    for (const auto& border :
         mathRegion.retrieveBorderRegions(location, radius, timestamp, REGION_PREFIX)) {
        manager.startMonitoring(capped(border));
    }
    Log::logBehaviour("regionsAdaptiveTracker - tracking started");
}

void RegionsTracker::stopMonitoringRegions() {
    for (const auto& region : manager.monitoredRegions()) {
        // rfind at position 0 only tests whether the identifier starts with the prefix.
        if (region.identifier().rfind(REGION_PREFIX, 0) == 0) {
            manager.stopMonitoring(region);
        }
    }
}

// --- Region events ----------------------------------------------------------------------------

void RegionsTracker::didEnterRegion(platform::LocationManager&,
                                    const platform::CircularRegion& region) {
    Log::logBehaviour("regionsAdaptiveTracker - entering in region: " + region.identifier());
    Log::logBehaviour("regionsAdaptiveTracker - event: enter " + region.identifier());
    // Enter and exit differ only in the description passed on; eventArrived ignores the region
    // itself.
    eventArrived(region, LocationDescription::ENTER_REGION);
}

void RegionsTracker::didExitRegion(platform::LocationManager&,
                                   const platform::CircularRegion& region) {
    Log::logBehaviour("regionsAdaptiveTracker - exiting from region: " + region.identifier());
    Log::logBehaviour("regionsAdaptiveTracker - event: exit " + region.identifier());
    eventArrived(region, LocationDescription::EXIT_REGION);
}

void RegionsTracker::startVisitAndSLC() {
    Log::logBehaviour("regionsAdaptiveTracker - starting visit monitoring, eventually - 0");
    // Starts only the significant-change tracker; no visit monitoring is started here.
    slcTracker.start();
}

void RegionsTracker::eventArrived(const platform::CircularRegion&,
                                  LocationDescription description) {
    Log::logBehaviour("regionsAdaptiveTracker - event: " + toString(description));
    startVisitAndSLC();
    const auto cached = manager.location();
    // With no cached fix, the old ring stays in place and nothing else is started.
    if (!cached) {
        Log::logBehaviour("location from " + toString(description) +
                          " inside manager is nil, returning");
        return;
    }
    Log::logBehaviour("regionsAdaptiveTracker - cachedLoc: " + cached->description());
    const LocationValidator validator;
    // A fix failing the coordinate check also leaves the ring as it is. The background bracket
    // opens only after this check, so these early returns need no stop.
    if (!validator.checkCoordinatesAccuracy(*cached)) {
        Log::logErrors("regionsAdaptiveTracker - location with coordinate == 0");
        return;
    }
    identifierTime = ManagerBackgroundTime::start(keyTimeIdentifier);
    // An inaccurate cached fix is neither pushed nor used for a ring. The listener opened here
    // rebuilds the ring once the arbiter accepts a good fix from it.
    if (validator.discardedForBadAccuracy(*cached)) {
        Log::logBehaviour("accuracy location is too high from cached, start listener");
        requestManualLocation();
        ManagerBackgroundTime::stop(identifierTime, keyTimeIdentifier);
        return;
    }
    // Even after an accepted push, a fix at or above the maximum accuracy opens a listener.
    // Whether the fix was pushed or rejected, the ring moves to the cached fix.
    if (TrackerManager::shared().pushLocation(*cached, description, false)) {
        Log::logBehaviour("regionsAdaptiveTracker - should be good for server: " +
                          cached->description() + ", from: " + toString(description));
        checkAndStartManual(cached->horizontalAccuracy());
    } else {
        Log::logHistoryLocations("regionsAdaptiveTracker - location NOT valid to be pushed: " +
                                 cached->description());
        Log::logHistoryLocations("regionsAdaptiveTracker - -------------------------------");
    }
    recalculateBoundary(*cached);
    ManagerBackgroundTime::stop(identifierTime, keyTimeIdentifier);
}

// --- Listener ---------------------------------------------------------------------------------

void RegionsTracker::checkAndStartManual(double accuracy) {
    // A fix at exactly the maximum counts as bad here, while didUpdateLocations accepts it and
    // pushVisitLocation opens no listener for it.
    if (accuracy >= Costants::MAXIMUM_HORIZONTAL_ACCURACY) {
        Log::logBehaviour("regionsAdaptiveTracker - position has bad accuracy " + text(accuracy) +
                          ", starting the timer for new location, NOT sending location");
        requestManualLocation();
    }
}

void RegionsTracker::requestManualLocation() {
    Log::logBehaviour("regionsAdaptiveTracker - requesting location with timer");
    // The timer is armed before updates start, so the listener always ends: after
    // DEFAULT_TIMER_WAITING_LOC seconds, elapsedTimerLocation stops updates and sends the best fix
    // held.
    armListenerTimer();
    manager.setDesiredAccuracy(accuracyLocations);
    allowBackgroundUpdates(
        "requestManualLocation: You omitted to enable the 'Location Updates' "
        "in 'Background Modes' capability");
    startUpdates();
}

void RegionsTracker::didUpdateLocations(platform::LocationManager&,
                                        const std::vector<platform::Location>& locations) {
    Log::logBehaviour("regionsAdaptiveTracker - starting visit monitoring, eventually - 2");
    if (locations.empty()) {
        return;
    }
    // Only the last fix of a batch is examined; earlier ones are dropped even when more accurate.
    const platform::Location latest = locations.back();
    Log::logBehaviour("regionsAdaptiveTracker - didUpdatelocations with loc: " +
                      latest.description());
    const double accuracy = latest.horizontalAccuracy();
    // A negative (or undefined) accuracy marks an invalid fix: it neither ends the listener nor
    // takes the place of the best fix held.
    if (!(accuracy >= 0)) {
        Log::logBehaviour("regionsAdaptiveTracker - invalid accuracy, ignoring location");
        return;
    }
    // Every start of updates first hands over the platform's last fix again, often the very fix
    // the ring was just built on. It is no answer to updates opened to get a fresh fix: it must
    // neither end them nor stand for the best fix.
    if (staleUntil && latest.timestamp() <= *staleUntil) {
        Log::logBehaviour(
            "regionsAdaptiveTracker - location known before the updates started, "
            "ignoring it");
        return;
    }
    // A fix within the maximum ends the listener: the held best fix is discarded, its timer
    // cancelled and updates stopped. The ring is rebuilt, which restarts updates, only if the
    // arbiter accepts the fix; otherwise updates stay stopped and the old ring remains.
    if (accuracy <= Costants::MAXIMUM_HORIZONTAL_ACCURACY) {
        bestLocationReceived.reset();
        Log::logBehaviour("regionsAdaptiveTracker - stopping timer");
        if (timer) {
            timer->invalidate();
        }
        manager.stopUpdatingLocation();
        if (TrackerManager::shared().pushLocation(latest, LocationDescription::LISTENER, false)) {
            Log::logBehaviour(
                "regionsAdaptiveTracker - location good to send to server (not yet "
                "check the accuracy): " +
                latest.description());
            Log::logBehaviour("regionsAdaptiveTracker - starting monitoring regions");
            recalculateBoundary(latest);
        }
        return;
    }
    Log::logBehaviour("regionsAdaptiveTracker - returning didupdatelocations (too high accuracy)");
    // Example: with 120 m held, a fix of 90 m replaces it and a fix of 150 m does not.
    if (!bestLocationReceived || accuracy < bestLocationReceived->horizontalAccuracy()) {
        bestLocationReceived = latest;
    }
}

void RegionsTracker::elapsedTimerLocation() {
    Log::logBehaviour(
        "regionsAdaptiveTracker - timer elapsed (monitoring regions): no location "
        "received, stopping updating locations");
    // Without a held best fix, nothing is pushed and no ring is rebuilt; the updates simply end.
    manager.stopUpdatingLocation();
    sendLocationBadAccuracy();
}

void RegionsTracker::sendLocationBadAccuracy() {
    if (bestLocationReceived) {
        // The fix is copied before the push and cleared after it, so each fix is sent at most
        // once.
        const platform::Location best = *bestLocationReceived;
        TrackerManager::shared().pushLocation(best, LocationDescription::LISTENER_BAD_ACCURACY,
                                              true);
        bestLocationReceived.reset();
    }
}

void RegionsTracker::elapsedTimerWaitingLocationFromListener() {
    Log::logBehaviour("regionsAdaptiveTracker - Elapsed Timer Waiting Location");
    // Traced: in the background every elapse resets the count to 0 and reopens the listener. While
    // active, the first three elapses after a reset (counts 1, 2, 3) reopen it, and the fourth
    // resets the count to 0 without reopening. Only the next rebuild arms this timer again.
    if (platform::Application::shared().state() != platform::ApplicationState::Active) {
        Log::logBehaviour("regionsAdaptiveTracker - state not active then = 0");
        numberDetectionsWithTimer = 0;
    } else {
        Log::logBehaviour("regionsAdaptiveTracker - state active then +1");
        numberDetectionsWithTimer += 1;
    }
    Log::logBehaviour(
        "regionsAdaptiveTracker - elapsedTimerWaitingLocationFromListener - numberDetections: " +
        std::to_string(numberDetectionsWithTimer));
    if (numberDetectionsWithTimer <= 3) {
        Log::logBehaviour(
            "regionsAdaptiveTracker - elapsedTimerWaitingLocationFromListener - "
            "requestManualLocation");
        requestManualLocation();
    } else {
        Log::logBehaviour(
            "regionsAdaptiveTracker - elapsedTimerWaitingLocationFromListener - "
            "after 3 detections stop and number =0");
        numberDetectionsWithTimer = 0;
    }
}

// --- Other callbacks --------------------------------------------------------------------------

void RegionsTracker::didVisit(platform::LocationManager&, const platform::Visit& visit) {
    // Visits are only logged; their positions reach neither the arbiter nor the ring.
    Log::logBehaviour("regionsAdaptiveTracker - restarting visit monitoring, eventually - 1");
    Log::logBehaviour("regionsAdaptiveTracker - visit monitoring event");
    Log::logBehaviour("didVisit - visit detected - arrival: " +
                      platform::formatDateDescription(visit.arrivalDate) +
                      " - departure: " + platform::formatDateDescription(visit.departureDate) +
                      " - currently the positions of the visits are not used");
}

void RegionsTracker::pushVisitLocation(const platform::Location& location,
                                       LocationDescription description) {
    // A rejected visit fix changes nothing. An accepted fix less accurate than the maximum opens a
    // listener, and the ring is not touched here.
    if (TrackerManager::shared().pushLocation(location, description, false)) {
        Log::logBehaviour(
            "regionsAdaptiveTracker - good visit location, sending and restarting "
            "monitoring regions");
        if (location.horizontalAccuracy() > Costants::MAXIMUM_HORIZONTAL_ACCURACY) {
            requestManualLocation();
        }
    } else {
        Log::logBehaviour("regionsAdaptiveTracker - bad location, not restarting regions...");
    }
}

void RegionsTracker::didPauseLocationUpdates(platform::LocationManager&) {
    Log::logBehaviour("regionsAdaptiveTracker - didPauseLocationUpdates");
}

void RegionsTracker::didResumeLocationUpdates(platform::LocationManager&) {
    Log::logBehaviour("regionsAdaptiveTracker - didResumeLocationUpdates");
}

void RegionsTracker::didFailWithError(platform::LocationManager&,
                                      const platform::LocationError& error) {
    // Failures are only logged: updates keep running, and an armed listener timer still ends them.
    Log::logErrors("Error in didFailWithError: " + describeError(error));
}

void RegionsTracker::monitoringDidFail(platform::LocationManager&,
                                       const std::optional<platform::CircularRegion>& region,
                                       const platform::LocationError& error) {
    Log::logErrors("Error in monitoringDidFailForRegion, region: " +
                   (region ? region->description() : std::string("nil")) +
                   ", with error: " + describeError(error));
}

// --- Speed and settings -----------------------------------------------------------------------

double RegionsTracker::getAvgSpeedLocationTrackedBased() {
    auto& arbiter = TrackerManager::shared();
    const auto last = arbiter.lastTracked();
    const auto secondLast = arbiter.secondLastTracked();
    if (!last || !secondLast) {
        return 0.0;
    }
    const auto lastLocation = last->getLocation();
    const auto secondLocation = secondLast->getLocation();
    // Metres per second between the last two tracked positions, for example 600 m apart over 60 s
    // gives 10 m/s. Two positions with the same timestamp divide by zero, and recalculateBoundary
    // treats the result as not finite.
    return lastLocation.distance(secondLocation) /
           std::fabs(secondsBetween(lastLocation.timestamp(), secondLocation.timestamp()));
}

bool RegionsTracker::adaptivityNetwork() {
    // Read from the store once and then kept in memory; the setter updates memory and the store
    // together.
    if (!_adaptivityNetwork) {
        _adaptivityNetwork = PersistentManager::shared().readBool(adaptivityNetworkKey);
    }
    return *_adaptivityNetwork;
}

void RegionsTracker::setAdaptivityNetwork(bool value) {
    _adaptivityNetwork = value;
    PersistentManager::shared().storeBool(adaptivityNetworkKey, value);
}

}  // namespace quorvel
