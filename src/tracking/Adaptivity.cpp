/*
 * Keeps four persisted numbers (the last tracking speed, a time-over-threshold accumulator in
 * seconds, and the last tracking and push granularities) and turns movement between positions into
 * granularities. newUpdateTimeOverThreshold is the writer: each forwarded fix moves the
 * accumulator and the stored speed, then stores a push granularity from parabolicAdaptivity.
 * parabolicAdaptivity reads that accumulator and the tracking granularity that
 * newTrackingAdaptivity stores. The values live in lazily loaded in-memory copies backed by
 * PersistentManager, dropped on every process reset so that the next read reloads them.
 * getSpeedForSLC and granularityForSLC serve the significant-change side from the last accepted
 * positions.
 */
#include "tracking/Adaptivity.h"

#include <algorithm>
#include <cmath>

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "positions/LastAcceptedPositions.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"
#include "storage/PersistentManager.h"
#include "tracking/TrackingText.h"

namespace quorvel {

namespace {

// One persisted Double with its in-memory copy (-1: not loaded).
struct HeldValue {
    const std::string& key;
    double copy = -1.0;

    // Only a negative copy triggers a store read, so after the first read, or any write of a
    // non-negative value, further reads cost no store access; a copy of 0 counts as loaded.
    double read() {
        if (copy < 0) {
            copy = PersistentManager::shared().readDouble(key);
        }
        return copy;
    }
    // Write-through: after each call the copy and the store agree, so a reload after a process
    // reset returns the same number.
    void write(double value) {
        copy = value;
        PersistentManager::shared().storeDouble(key, value);
    }
};

// The four values of the process, built on first use and never destroyed.
struct HeldValues {
    HeldValue speed{Costants::LAST_ADAPTIVE_SPEED_STORED};
    HeldValue accumulated{Costants::NEW_TIME_OVER_THRESHOLD};
    HeldValue tracking{Adaptivity::keyLastTrackingGran};
    HeldValue pushing{Costants::LAST_ADAPTIVE_GRANULARITY_STORED};
};
// Created once, on the first call; the reset hook is registered inside the same initializer, so it
// is registered once and always refers to this one instance.
HeldValues& held() {
    static HeldValues* values = [] {
        auto* made = new HeldValues;
        // A new launch reads the stored values again.
        platform::atEveryProcessReset([made](platform::ResetDepth) {
            for (HeldValue* value :
                 {&made->speed, &made->accumulated, &made->tracking, &made->pushing}) {
                // Marks every copy unloaded instead of reading now; each value is read from the
                // store lazily on its next access.
                value->copy = -1.0;
            }
        });
        return made;
    }();
    return *values;
}

std::string describe(const std::shared_ptr<PositionModel>& position) {
    return position ? position->description() : std::string("nil");
}

// Unwraps the persisted holder down to its position model; an empty holder yields null, which
// getAvgSpeedAdaptive turns into a speed of 0.
std::shared_ptr<PositionModel> recordOf(PositionModelWrappedPersistence& holder) {
    auto wrapped = holder.position();
    return wrapped ? wrapped->positionModel : nullptr;
}

}  // namespace

double Adaptivity::lastTrakingSpeedStored() {
    return held().speed.read();
}
double Adaptivity::timeOverThresholdTime() {
    return held().accumulated.read();
}
double Adaptivity::lastTrackingGranularity() {
    return held().tracking.read();
}
double Adaptivity::lastPushingGranularity() {
    return held().pushing.read();
}
void Adaptivity::setLastTrakingSpeedStored(double value) {
    held().speed.write(value);
}
void Adaptivity::setTimeOverThresholdTime(double value) {
    held().accumulated.write(value);
}
void Adaptivity::setLastTrackingGranularity(double value) {
    Log::logAdaptivity2("storing value: " + text(value));
    held().tracking.write(value);
}
void Adaptivity::setLastPushingGranularity(double value) {
    Log::logAdaptivity2("storing value: " + text(value));
    held().pushing.write(value);
}

// Stores 25 m as the last tracking granularity before any check, so every early return leaves that
// default stored; only the high-speed path overwrites it, at the end.
double Adaptivity::newTrackingAdaptivity(const std::shared_ptr<PositionModel>& last,
                                         const std::shared_ptr<PositionModel>& second) {
    setLastTrackingGranularity(mediumSpeedGranularity);
    Log::logTrackingAdaptivity("-------START--------");
    Log::logTrackingAdaptivity("request tracking adaptivity: last: " + describe(last) +
                               ", secondLast: " + describe(second));
    if (!last || !second) {
        Log::logTrackingAdaptivity("returning default, some nil");
        Log::logTrackingAdaptivity("--------END---------\n\n");
        return mediumSpeedGranularity;
    }
    const auto lastLocation = last->getLocation();
    const auto secondLocation = second->getLocation();
    const double distance = lastLocation.distance(secondLocation);
    // Absolute seconds, so the order of the two positions does not matter; equal timestamps give a
    // time of 0 and a speed that is infinite or NaN, caught below.
    const double time =
        std::fabs(secondsBetween(lastLocation.timestamp(), secondLocation.timestamp()));
    const double speed = distance / time;
    Log::logTrackingAdaptivity("speed: " + text(speed));
    // Two positions of the same second have no speed: keep the default rather than hand a
    // granularity that is not a number to the region monitoring.
    if (!std::isfinite(speed)) {
        Log::logTrackingAdaptivity("returning default, speed not finite: " + text(speed));
        Log::logTrackingAdaptivity("--------END---------\n");
        return mediumSpeedGranularity;
    }
    if (speed <= lowSpeedThreshold) {
        Log::logTrackingAdaptivity("returning low speed threshold, speed too low: " + text(speed));
        Log::logTrackingAdaptivity("--------END---------\n");
        return lowSpeedGranularity;
    }
    if (speed <= highSpeedThreshold) {
        Log::logTrackingAdaptivity("returning default, speed : " + text(speed));
        Log::logTrackingAdaptivity("--------END---------\n");
        return mediumSpeedGranularity;
    }
    // Above 4.16 m/s the result lies on a band between two lines in the speed: at 10 m/s, ymin =
    // 650 - 245 = 405 and ymax = 1330 - 530 = 800.
    const double ymin = 65 * speed - 245;
    const double ymax = 133 * speed - 530;
    const double accumulated = timeOverThresholdTime();
    Log::logTrackingAdaptivity("timeOverThresholdTime: " + text(accumulated));
    Log::logTrackingAdaptivity("ymin: " + text(ymin));
    Log::logTrackingAdaptivity("ymax: " + text(ymax));
    // k runs from 0 to 1 as the accumulator goes from 0 to 1200 s, the range
    // newUpdateTimeOverThreshold clamps it to; at 10 m/s with 600 s accumulated, k = 0.5 and the
    // granularity is 405 + 0.5 * 395 = 602.5 m.
    const double k = accumulated / maxThreshold;
    const double granularity = ymin + k * (ymax - ymin);
    Log::logTrackingAdaptivity("returning tracking granularity: " + text(granularity));
    Log::logTrackingAdaptivity("--------END---------\n");
    setLastTrackingGranularity(granularity);
    return granularity;
}

// Both bounds are parabolas that meet at 2 m/s, where each is 25 m; their gap gmax - gmin works
// out to 24.87 * (speed - 2)^2.
double Adaptivity::parabolicAdaptivity(double speed) {
    const double gmax = 25.47 * std::pow(speed, 2) - 101.88 * speed + 126.88;
    const double gmin = 0.6 * std::pow(speed, 2) - 2.4 * speed + 27.4;
    if (gmin > gmax) {
        Log::logAdaptivity2("error, gmax < gmin. gmax: " + text(gmax) + ", gmin: " + text(gmin));
        return mediumSpeedGranularity;
    }
    // Same interpolation as the tracking path: at 10 m/s, gmin = 63.4 and gmax = 1655.08, and with
    // 600 s accumulated, k = 0.5 gives gran = 63.4 + 0.5 * 1591.68 = 859.24 m.
    const double k = timeOverThresholdTime() / maxThreshold;
    const double c = gmax - gmin;
    const double gran = gmin + k * c;
    double used = gran;
    // Once the previous push granularity is at least 25 m, the result may not exceed 3.5 times the
    // last tracking granularity: with a tracking granularity of 200 m, the 859.24 m above becomes
    // 700 m.
    if (lastPushingGranularity() >= mediumSpeedGranularity) {
        used = std::min(gran, 3.5 * lastTrackingGranularity());
    }
    Log::logAdaptivity2("k: " + text(k) + ", c: " + text(c) + " => gran: " + text(gran) +
                        ", used: " + text(used) + ", last: " + text(lastPushingGranularity()) +
                        ", lastGran: " + text(lastTrackingGranularity()));
    return used;
}

double Adaptivity::newPushEngineAdaptivity(double speed) {
    Log::logAdaptivity2("speed: " + text(speed));
    // The parabola grows without limit as the speed rises, so the result is capped at
    // maxGranularity.
    return std::min(parabolicAdaptivity(speed), maxGranularity);
}

double Adaptivity::newPushEngineAdaptivity() {
    return newPushEngineAdaptivity(lastTrakingSpeedStored());
}

void Adaptivity::newUpdateTimeOverThreshold(const PositionModel& newLocation,
                                            const std::shared_ptr<PositionModel>& lastLocation) {
    Log::logAdaptivity2("----- START time incrementing ");
    Log::logAdaptivity2(" -> " + newLocation.description());
    double speed = 0;
    // No previous position: the fix's own average speed is taken and stored, the accumulator is
    // left as it is, and the push granularity is still recomputed below.
    if (!lastLocation) {
        speed = newLocation.getAvgSpeed();
        setLastTrakingSpeedStored(speed);
    } else {
        const auto current = newLocation.getLocation();
        const auto previous = lastLocation->getLocation();
        const double dt = std::fabs(secondsBetween(current.timestamp(), previous.timestamp()));
        const double ds = current.distance(previous);
        // Steps of 5 m or less, or of 5 s or less, change nothing: no speed, accumulator or
        // granularity is stored, so jitter around a stop does not move the adaptivity.
        if (ds <= 5.0 || dt <= 5.0) {
            Log::logAdaptivity2("returning for space or time distance: time: " + text(dt) +
                                ", space: " + text(ds));
            Log::logAdaptivity2("----- END time incrementing ");
            return;
        }
        const double avg = ds / dt;
        Log::logAdaptivity2("time difference: " + text(dt));
        Log::logAdaptivity2("space distance: " + text(ds));
        Log::logAdaptivity2("avg speed: " + text(avg));
        // Below 1.6 m/s counts as not travelling: the accumulator restarts from zero and the push
        // granularity falls back to 25 m without going through the parabola.
        if (avg < 1.6) {
            setTimeOverThresholdTime(0);
            setLastTrakingSpeedStored(avg);
            setLastPushingGranularity(mediumSpeedGranularity);
            Log::logAdaptivity2("resetting time to 0, returning, granularity = default");
            Log::logAdaptivity2("----- END time incrementing ");
            return;
        }
        const double stored = lastTrakingSpeedStored();
        // delta compares the new speed with the stored one; with no positive stored speed it is
        // set to 1.2, which lands in the fastest-growth band.
        const double delta = stored > 0 ? avg / stored : 1.2;
        double accumulated = timeOverThresholdTime();
        Log::logAdaptivity2("last speed: " + text(stored));
        Log::logAdaptivity2("delta: " + text(delta));
        Log::logAdaptivity2("before timeOverThresholdTime: " + text(accumulated));
        bool keepSpeed = false;
        // Bands by speed ratio: under 0.7 removes 1.5 * dt, 0.7 to 0.85 removes dt, within 15%
        // adds dt, and 1.15 or more adds 2 * dt; for example, stored 5 m/s and new 10 m/s over 60
        // s gives a delta of 2 and adds 120 s.
        if (delta < 0.7) {
            accumulated -= 1.5 * dt;
        } else if (delta < 0.85) {
            accumulated -= dt;
        } else if (delta < 1.15) {
            accumulated += dt;
            // A steady speed keeps the older stored speed as the reference, so a slow drift is
            // measured against it rather than against each new sample.
            keepSpeed = true;
        } else {
            accumulated += 2 * dt;
        }
        // Clamped to 0..1200 s, which keeps k in newTrackingAdaptivity and parabolicAdaptivity
        // between 0 and 1.
        accumulated = std::min(std::max(accumulated, minThreshold), maxThreshold);
        setTimeOverThresholdTime(accumulated);
        if (!keepSpeed) {
            setLastTrakingSpeedStored(avg);
        }
        Log::logAdaptivity2("timeOverThresholdTime: " + text(accumulated));
        speed = avg;
    }
    // The push granularity uses the speed just measured, not the stored one; the two differ when
    // keepSpeed held the older value.
    setLastPushingGranularity(newPushEngineAdaptivity(speed));
    Log::logAdaptivity2("----- END time incrementing ");
}

double Adaptivity::getSpeedForSLC() {
    auto& accepted = LastAcceptedPositions::shared();
    // Order matters: the last accepted position is the later one, and the speed comes out positive
    // only when its timestamp is after the second-last's.
    return getAvgSpeedAdaptive(recordOf(accepted.lastAccepted),
                               recordOf(accepted.secondLastAccepted));
}

double Adaptivity::getAvgSpeedAdaptive(const std::shared_ptr<PositionModel>& last,
                                       const std::shared_ptr<PositionModel>& previous) {
    if (!last) {
        Log::logAdaptiveness("adaptiveSpeed - no last, returning 0");
        return 0;
    }
    if (!previous) {
        Log::logAdaptiveness("adaptiveSpeed - no prevLast currentSpeed: 0");
        return 0;
    }
    const double current = last->getAvgSpeed();
    const auto lastLocation = last->getLocation();
    const auto previousLocation = previous->getLocation();
    const double ds = lastLocation.distance(previousLocation);
    // Signed, unlike the tracking path: a last position that is older than, or as old as, the
    // previous one falls through to the fix's own speed.
    const double dt = secondsBetween(lastLocation.timestamp(), previousLocation.timestamp());
    Log::logAdaptiveness("adaptiveSpeed - last: " + lastLocation.description() +
                         ", prevLast: " + previousLocation.description());
    if (dt > 0.0001) {
        const double speed = ds / dt;
        Log::logAdaptiveness("adaptiveSpeed - spaceDiff: " + text(ds) + ", timeDiff: " + text(dt) +
                             ", and speed: " + text(speed));
        return speed;
    }
    // A negative reported speed is clamped to 0.
    const double fallback = std::max(current, 0.0);
    Log::logAdaptiveness("adaptiveSpeed - returning max (0,currentSpeed) " + text(fallback));
    return fallback;
}

double Adaptivity::granularityForSLC(double g) {
    const double result =
        g + (Costants::COSTANT_ACTIVATION_SLC - Costants::MINIMUM_ACCURACY_ALLOWED);
    Log::logAdaptiveness("adaptivity - granularity for slc is " + text(result));
    return result;
}

double Adaptivity::getTimeOverThreshold() {
    return timeOverThresholdTime();
}

double Adaptivity::getMaxTimeOverThreshold() {
    return maxThreshold;
}

// Only the accumulator is cleared; the stored speed and both granularities keep their values.
void Adaptivity::resetTimeOverThreshold() {
    setTimeOverThresholdTime(0);
}

}  // namespace quorvel
