// The simulated device's standard location updates (see StandardUpdates.h).
#include "platform/simulator/StandardUpdates.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/location/LocationManager.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;
using Parts = DeviceSimulator::Parts;

// Registers with the platform reset for the simulator service, so a reset at any depth calls
// resetState.
StandardUpdates::StandardUpdates(DeviceSimulator::Parts& device) : device_(device) {
    atPlatformReset(PlatformService::DeviceSimulator,
                    [this](ResetDepth depth) { resetState(depth); });
}

// Every depth drops the same things: standard updates belong to the app's process and do not
// survive it.
void StandardUpdates::resetState(ResetDepth) {
    forgetProcess();
}

// ---------------------------------------------------------------------------------------------
// When updates run.

bool StandardUpdates::backgroundUpdatesKeepAwake() const {
    // True only when the process runs, services are on, updates are authorized, the background
    // mode is declared, and at least one record is updating, not paused, and allows background
    // updates.
    const SimulatorSettings& s = device_.settings_;
    if (!device_.lifecycle.processRunning() || !s.locationServicesEnabled ||
        !device_.permissions.authorizedForUpdates() || !s.backgroundLocationModeDeclared) {
        return false;
    }
    for (const auto& [id, r] : records_) {
        if (r.updating && !r.paused && r.owner->allowsBackgroundLocationUpdates()) {
            return true;
        }
    }
    return false;
}

bool StandardUpdates::handsUpdates(bool allowsBackground) const {
    const SimulatorSettings& s = device_.settings_;
    if (!device_.lifecycle.processRunning() || !s.locationServicesEnabled ||
        !device_.permissions.authorizedForUpdates()) {
        return false;
    }
    // In the foreground a manager gets updates whether or not it allows background ones. Once
    // suspended, it needs both its own opt-in and the declared mode.
    if (!app().isSuspended()) {
        return true;
    }
    return allowsBackground && s.backgroundLocationModeDeclared;
}

bool StandardUpdates::effective(const Record& r) const {
    return r.updating && !r.paused && handsUpdates(r.owner->allowsBackgroundLocationUpdates());
}

// ---------------------------------------------------------------------------------------------
// Starting and stopping.

void StandardUpdates::activate(Record& r) {
    // Each activation restarts the per-activation state. The unknown-error timer counts from now,
    // the first engine fix skips the distance filter, and auto-pause measures from the current
    // true position.
    device_.instruments.counters(Parts::labelOf(*r.owner)).standardActivations++;
    TimePoint now = Clock::now();
    r.awaitingFirst = true;
    r.lastDelivered.reset();
    r.gotFix = false;
    r.unknownReported = false;
    r.activatedAt = now;
    r.pauseAnchor = device_.world.trueStateAt(now).coordinate;
    r.pauseAnchorTime = now;
    const auto& last = device_.fixes.lastLocation();
    // The cached fix becomes lastDelivered, but awaitingFirst stays true, so the next engine fix
    // is still judged as the first.
    if (device_.settings_.deliverCachedFixOnStart && last &&
        device_.permissions.authorizedForUpdates() && device_.settings_.locationServicesEnabled) {
        r.lastDelivered = last;
        device_.managers.postFixes(r.id, {*last}, false);
    }
}

void StandardUpdates::startUpdatingLocation(LocationManager& m) {
    // The registry is handed the start-call counter and may refuse the start; a refused start
    // leaves the record untouched.
    if (!device_.managers.startService(m, &LocationCounters::standardStartCalls,
                                       "startUpdatingLocation")) {
        return;
    }
    const std::uint64_t id = Parts::idOf(m);
    Record& r = records_[id];
    r.id = id;
    r.owner = &m;
    // Three cases. A stopped record starts, a paused one sends the resume callback and then
    // reactivates, and one already running is left as it is, so a second start does not restart
    // anything.
    if (!r.updating) {
        r.updating = true;
        activate(r);
    } else if (r.paused) {
        r.paused = false;
        device_.managers.postToManager(r.id, ManagerRegistry::CallKind::Resume,
                                       "didResumeLocationUpdates",
                                       [](LocationManager& lm, LocationManagerDelegate& d) {
                                           d.didResumeLocationUpdates(lm);
                                       });
        activate(r);
    }
}

// Stopping a manager with no record, or one that is not updating, does nothing and is not counted.
// The record itself is kept.
void StandardUpdates::stopUpdatingLocation(LocationManager& m) {
    auto it = records_.find(Parts::idOf(m));
    if (it == records_.end() || !it->second.updating) {
        return;
    }
    device_.instruments.counters(Parts::labelOf(m)).standardStops++;
    device_.instruments.logEvent("[" + Parts::labelOf(m) + "] stopUpdatingLocation");
    it->second.updating = false;
    it->second.paused = false;
}

void StandardUpdates::forgetProcess() {
    records_.clear();
    engineOn_ = false;
    engineGps_ = false;
}

// ---------------------------------------------------------------------------------------------
// The engine.

void StandardUpdates::tick(TimePoint t, const TrueState& state) {
    // Auto-pause runs first, so a record paused on this tick is no longer effective and gets no
    // fix from the engine on the same tick.
    checkAutoPause(t, state);
    runEngine(t, state);
}

void StandardUpdates::runEngine(TimePoint t, const TrueState& st) {
    // Cleared every tick, so it is true only on ticks that actually produced a GPS fix.
    engineGps_ = false;
    std::vector<Record*> running;
    double finest = std::numeric_limits<double>::infinity();
    for (auto& [id, r] : records_) {
        if (effective(r)) {
            running.push_back(&r);
            // The engine runs at the smallest engine accuracy any running manager asks for, so one
            // manager wanting a fine fix makes every running manager's fixes that fine.
            finest = std::min(finest, Fixes::engineAccuracyFor(r.owner->desiredAccuracy()));
        }
    }
    if (running.empty()) {
        engineOn_ = false;
        return;
    }
    // engineStart_ is set only when the engine turns on. A tick with no running record turns it
    // off, so the time fed to engineClass starts again from zero.
    if (!engineOn_) {
        engineOn_ = true;
        engineStart_ = t;
    }
    auto cls = device_.fixes.engineClass(secondsBetween(engineStart_, t),
                                         device_.world.environmentAt(t, st), finest);
    // No fix class yet. A record that has had no fix since activation gets one LocationUnknown
    // failure once locationUnknownAfter has passed: with 15 s, a tick at 14 s sends nothing and
    // one at 15 s sends it, and no more follow until it is activated again.
    if (!cls) {
        for (auto* r : running) {
            if (!r->gotFix && !r->unknownReported &&
                secondsBetween(r->activatedAt, t) >= device_.settings_.locationUnknownAfter) {
                r->unknownReported = true;
                device_.managers.postFailure(r->id,
                                             makeLocationError(LocationErrorCode::LocationUnknown));
            }
        }
        return;
    }
    Location fix = device_.fixes.makeFix(*cls, t, st);
    engineGps_ = *cls == Fixes::FixClass::Gps;
    // Becomes the device's last fix even when the distance filter withholds it from every manager.
    device_.fixes.setLastLocation(fix);
    for (auto* r : running) {
        r->gotFix = true;
        std::optional<Fixes::Placed> last;
        // A previous fix is only passed once the first engine fix after activation has been
        // delivered, so that first one is judged with none.
        if (!r->awaitingFirst && r->lastDelivered) {
            last = Fixes::Placed{r->lastDelivered->coordinate(),
                                 r->lastDelivered->horizontalAccuracy()};
        }
        if (device_.fixes.isDelivered(last, {fix.coordinate(), fix.horizontalAccuracy()},
                                      r->owner->distanceFilter())) {
            r->awaitingFirst = false;
            r->lastDelivered = fix;
            device_.managers.postFixes(r->id, {fix}, false);
        }
    }
}

void StandardUpdates::checkAutoPause(TimePoint t, const TrueState& st) {
    const SimulatorSettings& s = device_.settings_;
    for (auto& [id, r] : records_) {
        LocationManager* m = r.owner;
        // Only effective records of managers that allow automatic pausing are checked. A paused
        // record is not effective, so it stays paused until a new start resumes it.
        if (!m->pausesLocationUpdatesAutomatically() || !effective(r)) {
            continue;
        }
        // Leaving the radius moves the anchor and restarts the timer. With a 50 m radius and a 900
        // s limit, a device staying within 50 m of the anchor from t=0 is paused on the first tick
        // at or after t=900.
        if (geo::approxDistance(r.pauseAnchor, st.coordinate) > s.autoPauseRadius) {
            r.pauseAnchor = st.coordinate;
            r.pauseAnchorTime = t;
            continue;
        }
        double limit = m->activityType() == ActivityType::Fitness ? s.autoPauseAfterFitness
                                                                  : s.autoPauseAfterOther;
        if (secondsBetween(r.pauseAnchorTime, t) >= limit) {
            // updating stays true, so a later startUpdatingLocation takes the resume path rather
            // than a fresh start.
            r.paused = true;
            device_.instruments.counters(Parts::labelOf(*m)).pauses++;
            device_.instruments.logEvent("[" + Parts::labelOf(*m) +
                                         "] standard updates paused by the system");
            device_.managers.postToManager(r.id, ManagerRegistry::CallKind::Pause,
                                           "didPauseLocationUpdates",
                                           [](LocationManager& lm, LocationManagerDelegate& d) {
                                               d.didPauseLocationUpdates(lm);
                                           });
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Injections.

void StandardUpdates::injectFix(const Location& fix) {
    // An injected fix skips the engine and the distance filter and reaches every effective record,
    // counting as its first fix.
    device_.fixes.setLastLocation(fix);
    device_.instruments.logEvent("injected fix " + fix.description());
    for (auto& [id, r] : records_) {
        if (effective(r)) {
            r.awaitingFirst = false;
            r.gotFix = true;
            r.lastDelivered = fix;
            device_.managers.postFixes(id, {fix}, false);
        }
    }
}

void StandardUpdates::injectFailure(const LocationError& error) {
    device_.instruments.logEvent("injected failure " + error.description());
    // Sent to each live manager that is updating or has started significant changes, whether or
    // not its updates are currently effective.
    for (const auto& [id, r] : device_.managers.live()) {
        if (updating(id) || device_.significantChanges.started(id)) {
            device_.managers.postFailure(id, error);
        }
    }
}

}  // namespace quorvel::platform
