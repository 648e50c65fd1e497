/*
 * Drives standard location updates. At each step runEngine gathers the records effective() treats
 * as running, chooses a fix class from the finest desired accuracy and how long the engine has
 * been on, builds a noisy location fix with makeFix, stores it as systemLocation_ and posts it to
 * each running manager that passes its distance filter or the accuracy-improvement test.
 * startUpdatingLocation and stopUpdatingLocation toggle a record's updating flag, activate resets
 * per-start state, and checkAutoPause pauses managers that stayed near one spot too long. The
 * engine's start time resets whenever no manager is running, so time-to-fix delays apply again
 * after a gap.
 */
#include "platform/simulator/DeviceSimulator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/location/LocationManager.h"
#include "platform/mainloop/OperationQueue.h"
#include "platform/motion/MotionActivityManager.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/SimulatorInternal.h"
#include "platform/simulator/SimulatorParts.h"

namespace quorvel::platform {

using namespace simulator_internal;

// ---------------------------------------------------------------------------------------------
// Standard updates.

bool DeviceSimulator::Parts::backgroundUpdatesKeepAwake() const {
    if (!processRunning_ || !settings_.locationServicesEnabled ||
        !permissions.authorizedForUpdates() || !settings_.backgroundLocationModeDeclared) {
        return false;
    }
    // True only when the global conditions hold and at least one record is updating, unpaused and
    // allows background use.
    for (const auto& [id, r] : managers_) {
        if (r.updating && !r.paused && r.owner->allowsBackground_) {
            return true;
        }
    }
    return false;
}

bool DeviceSimulator::Parts::effective(const ManagerRecord& r) const {
    if (!r.updating || r.paused || !processRunning_ || !settings_.locationServicesEnabled ||
        !permissions.authorizedForUpdates()) {
        return false;
    }
    // In the foreground any updating, unpaused record runs; while suspended it also needs
    // allowsBackground_ and the declared background mode.
    if (!app().isSuspended()) {
        return true;
    }
    return r.owner->allowsBackground_ && settings_.backgroundLocationModeDeclared;
}

std::optional<DeviceSimulator::Parts::FixClass> DeviceSimulator::Parts::engineClass(
    TimePoint t, const Environment& env, double finest) const {
    // A source is ready once the environment offers it and the engine has been on at least that
    // source's time to fix.
    double age = secondsBetween(engineStart_, t);
    bool gps = env.gps && age >= settings_.gpsTimeToFix;
    bool wifi = env.wifi && age >= settings_.wifiTimeToFix;
    bool cell = env.cell && age >= settings_.cellTimeToFix;
    std::array<std::pair<bool, FixClass>, 3> order;
    // Finest below wifiAccuracy prefers GPS, then Wi-Fi, then cell; finest at least wifiAccuracy
    // but below kLocationAccuracyKilometer prefers Wi-Fi first; anything coarser, infinity
    // included, prefers cell first.
    if (finest < settings_.wifiAccuracy) {
        order = {{{gps, FixClass::Gps}, {wifi, FixClass::Wifi}, {cell, FixClass::Cell}}};
    } else if (finest < kLocationAccuracyKilometer) {
        order = {{{wifi, FixClass::Wifi}, {gps, FixClass::Gps}, {cell, FixClass::Cell}}};
    } else {
        order = {{{cell, FixClass::Cell}, {wifi, FixClass::Wifi}, {gps, FixClass::Gps}}};
    }
    // The first ready source in that order wins, so a preferred source that is not ready yet falls
    // back to the next ready one.
    for (const auto& [ready, c] : order) {
        if (ready) {
            return c;
        }
    }
    return std::nullopt;
}

std::optional<DeviceSimulator::Parts::FixClass> DeviceSimulator::Parts::coarseClass(
    const Environment& env) const {
    // Ignores GPS and time to fix: Wi-Fi whenever present, else cell.
    if (env.wifi) {
        return FixClass::Wifi;
    }
    if (env.cell) {
        return FixClass::Cell;
    }
    return std::nullopt;
}

Location DeviceSimulator::Parts::makeFix(FixClass c, TimePoint t, const TrueState& st) {
    const auto& s = settings_;
    switch (c) {
        case FixClass::Gps: {
            Coordinate2D coord = geo::offset(st.coordinate, gpsE_.value, gpsN_.value);
            // Horizontal accuracy is the mean plus the current noise, clamped to the configured
            // range and rounded with round2.
            double hacc = round2(
                std::clamp(s.gpsAccuracyMean + gpsAcc_.value, s.gpsAccuracyMin, s.gpsAccuracyMax));
            // Vertical accuracy is 1.5 times horizontal when true altitude is known, so 8 gives
            // 12; otherwise -1.
            double vacc = st.altitude ? round2(hacc * 1.5) : -1.0;
            // Speed gets small noise and is floored at 0.
            double speed = round2(std::max(0.0, st.speed + 0.2 * fixRng_.normal()));
            double courseNoise = 2.0 * fixRng_.normal();
            double course = -1.0;
            // Course is given only at speeds of 0.5 or more with a known true course, wrapped into
            // [0, 360): 359 plus noise 3 gives 2.
            if (st.speed >= 0.5 && st.course >= 0) {
                course = round2(std::fmod(st.course + courseNoise + 360.0, 360.0));
            }
            return Location(coord, st.altitude.value_or(0.0), hacc, vacc, course, speed, t);
        }
        case FixClass::Wifi:
            // Wi-Fi locations carry the fixed wifiAccuracy and -1 for vertical accuracy, course
            // and speed.
            return Location(geo::offset(st.coordinate, wifiE_.value, wifiN_.value), 0.0,
                            s.wifiAccuracy, -1.0, -1.0, -1.0, t);
        case FixClass::Cell: {
            // Cell accuracy is rounded to whole meters rather than by round2.
            double hacc = std::round(std::clamp(s.cellAccuracyMean + cellAcc_.value,
                                                s.cellAccuracyMin, s.cellAccuracyMax));
            return Location(geo::offset(st.coordinate, cellE_.value, cellN_.value), 0.0, hacc, -1.0,
                            -1.0, -1.0, t);
        }
    }
    return Location();
}

void DeviceSimulator::Parts::activate(ManagerRecord& r) {
    counters(r.owner->label_).standardActivations++;
    TimePoint now = Clock::now();
    // awaitingFirst makes runEngine deliver its next location fix whatever the distance filter
    // says.
    r.awaitingFirst = true;
    r.lastDelivered.reset();
    r.gotFix = false;
    r.unknownReported = false;
    r.activatedAt = now;
    // The auto-pause anchor restarts at the current true position, so time spent before this start
    // does not count.
    r.pauseAnchor = trueStateAt(now).coordinate;
    r.pauseAnchorTime = now;
    // The cached system location goes out at once, but awaitingFirst stays true, so the first
    // engine location is still delivered.
    if (settings_.deliverCachedFixOnStart && systemLocation_ &&
        permissions.authorizedForUpdates() && settings_.locationServicesEnabled) {
        r.lastDelivered = systemLocation_;
        postFixes(r.id, {*systemLocation_}, false);
    }
}

void DeviceSimulator::Parts::runEngine(TimePoint t, const TrueState& st) {
    // Reset every step; true only when this step produced a GPS location.
    engineGps_ = false;
    std::vector<ManagerRecord*> running;
    double finest = std::numeric_limits<double>::infinity();
    for (auto& [id, r] : managers_) {
        if (effective(r)) {
            running.push_back(&r);
            double desired = r.owner->desiredAccuracy_;
            // A NaN desired accuracy counts as kLocationAccuracyBest.
            finest = std::min(finest, std::isnan(desired) ? kLocationAccuracyBest : desired);
        }
    }
    if (running.empty()) {
        // Turning the engine off makes the next running step restart engineStart_ and the
        // time-to-fix delays.
        engineOn_ = false;
        return;
    }
    if (!engineOn_) {
        engineOn_ = true;
        engineStart_ = t;
    }
    auto cls = engineClass(t, environmentAt(t), finest);
    if (!cls) {
        // With no source ready, LocationUnknown is reported once per activation, only to managers
        // that have had no location yet and have been active at least locationUnknownAfter
        // seconds.
        for (auto* r : running) {
            if (!r->gotFix && !r->unknownReported &&
                secondsBetween(r->activatedAt, t) >= settings_.locationUnknownAfter) {
                r->unknownReported = true;
                postFailure(r->id, makeLocationError(LocationErrorCode::LocationUnknown));
            }
        }
        return;
    }
    Location fix = makeFix(*cls, t, st);
    engineGps_ = *cls == FixClass::Gps;
    // systemLocation_ is updated even when every manager filters this location out.
    systemLocation_ = fix;
    for (auto* r : running) {
        // gotFix is set even for filtered-out locations, so LocationUnknown is never reported
        // after this.
        r->gotFix = true;
        bool deliver = r->awaitingFirst || !r->lastDelivered;
        if (!deliver) {
            double filter = r->owner->distanceFilter_;
            // A filter of zero, negative or NaN delivers every location; !(filter > 0.0) also
            // catches NaN. Otherwise the manager must have moved past the filter distance.
            deliver = !(filter > 0.0) ||
                      geo::exceeds(r->lastDelivered->coordinate(), fix.coordinate(), filter);
        }
        if (!deliver) {
            double last = r->lastDelivered->horizontalAccuracy();
            // A marked improvement also delivers: with last accuracy 65 and a ratio of 0.5,
            // anything below 32.5 goes out. Both accuracies must be valid.
            deliver = last > 0 && fix.horizontalAccuracy() >= 0 &&
                      fix.horizontalAccuracy() < last * settings_.markedImprovementRatio;
        }
        if (deliver) {
            r->awaitingFirst = false;
            r->lastDelivered = fix;
            postFixes(r->id, {fix}, false);
        }
    }
}

void DeviceSimulator::Parts::checkAutoPause(TimePoint t, const TrueState& st) {
    for (auto& [id, r] : managers_) {
        LocationManager* m = r.owner;
        if (!m->pausesAutomatically_ || !effective(r)) {
            continue;
        }
        // Moving beyond autoPauseRadius restarts the pause clock at the new position.
        if (geo::approxDistance(r.pauseAnchor, st.coordinate) > settings_.autoPauseRadius) {
            r.pauseAnchor = st.coordinate;
            r.pauseAnchorTime = t;
            continue;
        }
        double limit = m->activityType_ == ActivityType::Fitness ? settings_.autoPauseAfterFitness
                                                                 : settings_.autoPauseAfterOther;
        // Once paused, effective() is false, so this record is skipped and gets one pause callback
        // until startUpdatingLocation resumes it.
        if (secondsBetween(r.pauseAnchorTime, t) >= limit) {
            r.paused = true;
            counters(m->label_).pauses++;
            logEvent("[" + m->label_ + "] standard updates paused by the system");
            postToManager(r.id, CallKind::Pause, "didPauseLocationUpdates",
                          [](LocationManager& lm, LocationManagerDelegate& d) {
                              d.didPauseLocationUpdates(lm);
                          });
        }
    }
}

DeviceSimulator::Parts::ManagerRecord* DeviceSimulator::Parts::startService(
    LocationManager& m, std::uint64_t LocationCounters::*counter, const char* operation) {
    auto it = managers_.find(m.id_);
    if (it == managers_.end()) {
        return nullptr;
    }
    // counter points to a LocationCounters member, so each start operation bumps its own count.
    counters(m.label_).*counter += 1;
    logEvent("[" + m.label_ + "] " + operation);
    // The Denied failure is posted but the record is still returned, so the caller's start goes
    // ahead.
    if (!settings_.locationServicesEnabled ||
        settings_.authorization == AuthorizationStatus::Denied ||
        settings_.authorization == AuthorizationStatus::Restricted) {
        postFailure(m.id_, makeLocationError(LocationErrorCode::Denied));
    }
    return &it->second;
}

void DeviceSimulator::Parts::startUpdatingLocation(LocationManager& m) {
    ManagerRecord* found =
        startService(m, &LocationCounters::standardStartCalls, "startUpdatingLocation");
    if (found == nullptr) {
        return;
    }
    ManagerRecord& r = *found;
    // A first start activates the record, a start while paused resumes and reactivates it, and a
    // start while already running only bumps the counter.
    if (!r.updating) {
        r.updating = true;
        activate(r);
    } else if (r.paused) {
        r.paused = false;
        postToManager(r.id, CallKind::Resume, "didResumeLocationUpdates",
                      [](LocationManager& lm, LocationManagerDelegate& d) {
                          d.didResumeLocationUpdates(lm);
                      });
        activate(r);
    }
}

void DeviceSimulator::Parts::stopUpdatingLocation(LocationManager& m) {
    auto it = managers_.find(m.id_);
    if (it == managers_.end() || !it->second.updating) {
        return;
    }
    counters(m.label_).standardStops++;
    logEvent("[" + m.label_ + "] stopUpdatingLocation");
    it->second.updating = false;
    // Clearing paused makes the next start activate afresh rather than send a resume callback.
    it->second.paused = false;
}

}  // namespace quorvel::platform
