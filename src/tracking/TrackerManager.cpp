/*
 * Arbitrates fixes from the significant-change and region trackers before they reach the position
 * flow. pushLocation wraps each fix in the shared background-task hold and, unless forced,
 * validates it against the two anchors. forwardLocation validates again and shifts the anchors:
 * last becomes second-last and the fix becomes last, both persisted. It then lets Adaptivity work
 * from the old anchor to the new one and hands a record with the average speed to
 * positionFlow().callbackTracker. The anchors are loaded lazily from the store and kept in memory
 * once read.
 */
#include "tracking/TrackerManager.h"

#include <cmath>

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/location/LocationManager.h"
#include "platform/runtime/ProcessState.h"
#include "positions/PositionFlow.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"
#include "tracking/Adaptivity.h"
#include "tracking/TrackingText.h"

namespace quorvel {

namespace {

std::string describe(const std::shared_ptr<PositionModel>& position) {
    // Log text for a position that may be null.
    return position ? position->description() : std::string("nil");
}

// A stored anchor is read as every stored position is. A damaged text would otherwise read as a
// position at (0, 0) timed "now" on every read, and every later fix would be judged against it,
// and refused, for good.
std::shared_ptr<PositionModel> readAnchor(const std::string& key) {
    const auto stored = PersistentManager::shared().readString(key);
    // When nothing is stored, there is no anchor, so the next fix is judged without one.
    if (!stored) {
        Log::logErrors("regAdapter - error deserializing location string: " + toString(stored));
        return nullptr;
    }
    auto position = PositionModel::fromStoredText(*stored);
    // Stored text that fails to parse is dropped instead of being read as a default position.
    if (!position) {
        Log::logErrors("regAdapter - unreadable stored location, ignored: " + *stored);
        return nullptr;
    }
    return std::make_shared<PositionModel>(std::move(*position));
}

}  // namespace

TrackerManager& TrackerManager::shared() {
    // The slot holds one instance per process; the lambda builds it only when the slot is empty.
    static platform::ProcessSlot<TrackerManager> slot;
    return *slot.get([] { return new TrackerManager; });
}

// Both trackers start with a 50 m granularity; the labels tag each manager in instrumentation,
// including the region tracker's own significant-change tracker.
TrackerManager::TrackerManager() : slcTracker(50.0), regionTracker(50.0) {
    slcTracker.locationManager().setInstrumentationLabel("slcTracker");
    regionTracker.locationManager().setInstrumentationLabel("regionsTracker");
    regionTracker.getSlcTracker().locationManager().setInstrumentationLabel(
        "regionsTracker.slcTracker");
}

void TrackerManager::startTracking() {
    slcTracker.start();
    regionTracker.start();
}

void TrackerManager::stopTracking() {
    slcTracker.stop();
    regionTracker.stop();
}

void TrackerManager::restartRegion() {
    regionTracker.start();
}

void TrackerManager::setGranularity(double granularity) {
    slcTracker.setGranularity(granularity);
    regionTracker.setGranularity(granularity);
}

bool TrackerManager::discardedForBadAccuracy(const platform::Location& location) const {
    return validator.discardedForBadAccuracy(location);
}

void TrackerManager::confirmVisit(const platform::Visit&) {}

bool TrackerManager::pushLocation(const platform::Location& location,
                                  LocationDescription description, bool forcePush) {
    increaseTaskNumber();
    // forcePush skips only this check. forwardLocation still validates, so a forced fix can be
    // refused there while this call returns true.
    const bool ok =
        forcePush || validator.validateLocation(location, lastTracked(), secondLastTracked());
    if (ok) {
        forwardLocation(location, description);
    }
    // Balanced with the increase above on every path, so the background task ends once the
    // outermost push returns.
    decreaseTaskNumber();
    return ok;
}

void TrackerManager::forwardLocation(const platform::Location& location,
                                     LocationDescription description) {
    Log::logBehaviour("TrackerManager - forwardLocation: " +
                      platform::formatDateDescription(location.timestamp()) +
                      ", from: " + toString(description));
    // A significant-change fix restarts the region tracker before the fix is judged.
    if (description == LocationDescription::SLC) {
        Log::logBehaviour("TrackerManager: received from slc, restarting regionTracker");
        regionTracker.start();
    }

    const auto anchor = lastTracked();
    if (!anchor) {
        Log::logBehaviour("regAdapter - no last trackedLocation found");
        // Without an anchor the fix is validated alone, and its own reported speed goes into the
        // new anchor.
        if (!validator.validateLocation(location, nullptr, nullptr)) {
            Log::logBehaviour("ERROR: current location is not valid.... returning, no push");
            return;
        }
        setLastTracked(std::make_shared<PositionModel>(location, location.speed()));
    } else {
        if (!validator.validateLocation(location, anchor, secondLastTracked())) {
            Log::logBehaviour("ERROR: current location is not valid.... returning, no push");
            return;
        }
        const auto anchorLocation = anchor->getLocation();
        // Absolute distance over elapsed time between the anchor and the fix: 100 m covered in 20
        // s gives 5 m/s.
        const double speed =
            std::fabs(anchorLocation.distance(location) /
                      secondsBetween(location.timestamp(), anchorLocation.timestamp()));
        auto newAnchor = std::make_shared<PositionModel>(location, speed);
        // Gets the new anchor and the one it replaces, before the replacement is stored.
        Adaptivity::newUpdateTimeOverThreshold(*newAnchor, anchor);
        setLastTracked(newAnchor);
    }

    // After setLastTracked, the second-last slot holds the anchor that was just replaced, so this
    // is the speed from the previous anchor to this fix.
    const double average = getAvgSpeedLocation(location, secondLastTracked());
    auto record = std::make_shared<PositionModel>(location, average);
    // Counted per origin, and only for fixes that reach the flow hub.
    ++forwarded[description];
    platform::LocationManager::instrumentFixUsed(location, toString(description));
    positionFlow().callbackTracker(record, description);
}

double TrackerManager::getAvgSpeedLocation(
    const platform::Location& location,
    const std::shared_ptr<PositionModel>& previousLocation) const {
    if (!previousLocation) {
        return location.speed();
    }
    const auto previous = previousLocation->getLocation();
    const double distance = location.distance(previous);
    const double seconds = std::fabs(secondsBetween(location.timestamp(), previous.timestamp()));
    // Zero elapsed time falls back to the fix's speed. For example, 300 m over 60 s gives 5 m/s,
    // while two fixes with the same timestamp give location.speed().
    return seconds > 0 ? distance / seconds : location.speed();
}

double TrackerManager::getAvgSpeed(const PositionModel& location,
                                   const std::shared_ptr<PositionModel>& previousLocation) const {
    return getAvgSpeedLocation(location.getLocation(), previousLocation);
}

// --- Anchors ----------------------------------------------------------------------------------

std::shared_ptr<PositionModel> TrackerManager::lastTracked() {
    // Only a null cache triggers a read, so when the store has nothing usable it is read again on
    // each call.
    if (!_lastTracked) {
        _lastTracked = readAnchor(Costants::LAST_TRACKED_LOCATION);
    }
    return _lastTracked;
}

std::shared_ptr<PositionModel> TrackerManager::secondLastTracked() {
    if (!_secondLastTracked) {
        _secondLastTracked = readAnchor(Costants::SECOND_LAST_TRACKED_LOCATION);
    }
    return _secondLastTracked;
}

void TrackerManager::setLastTracked(std::shared_ptr<PositionModel> value) {
    Log::logBehaviour("TrackerManager - storing last tracked: " + describe(value));
    // The current anchor moves down before it is replaced, and the stored second-last is rewritten
    // with it.
    setSecondLastTracked(_lastTracked);
    _lastTracked = value;
    // A null value clears memory only; the stored anchor is left as it was.
    if (value) {
        if (auto text = value->serializeJson()) {
            PersistentManager::shared().storeString(Costants::LAST_TRACKED_LOCATION, *text);
        } else {
            Log::logErrors("regAdapter - error serializing location string: " + describe(value));
        }
    }
}

void TrackerManager::setSecondLastTracked(std::shared_ptr<PositionModel> value) {
    _secondLastTracked = value;
    if (value) {
        if (auto text = value->serializeJson()) {
            PersistentManager::shared().storeString(Costants::SECOND_LAST_TRACKED_LOCATION, *text);
        } else {
            Log::logErrors("regAdapter - error serializing location string for second last: " +
                           describe(value));
        }
    }
}

// --- Background-task hold ---------------------------------------------------------------------

void TrackerManager::increaseTaskNumber() {
    Log::logBehaviour("ManagerBackgroundTime - starting for " + keyTimeIdentifier);
    Log::logManagementTask(true, keyTimeIdentifier);
    // The first of nested pushes begins the task; later ones only count, so one task covers them
    // all.
    if (taskNumbers < 1) {
        taskNumbers = 1;
        identifier = platform::Application::shared().beginBackgroundTask(
            keyTimeIdentifier, [this] { expirationHandler(); });
    } else {
        taskNumbers += 1;
    }
}

void TrackerManager::decreaseTaskNumber() {
    Log::logBehaviour("ManagerBackgroundTime - ending for " + keyTimeIdentifier);
    Log::logManagementTask(false, keyTimeIdentifier);
    taskNumbers -= 1;
    // The task ends only when the count returns to zero.
    if (taskNumbers == 0) {
        platform::Application::shared().endBackgroundTask(identifier);
        identifier = platform::kInvalidBackgroundTask;
    }
}

void TrackerManager::expirationHandler() {
    Log::logBehaviour("ManagerBackground - force stopped background time - " + keyTimeIdentifier);
    Log::logManagementTask(true, std::nullopt);
    // On expiry the platform task is ended and its id invalidated; the count of pushes is left
    // unchanged.
    platform::Application::shared().endBackgroundTask(identifier);
    identifier = platform::kInvalidBackgroundTask;
}

}  // namespace quorvel
