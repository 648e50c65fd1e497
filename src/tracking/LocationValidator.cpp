/*
 * Judges platform fixes against the last tracked position. validateLocation is the entry point: it
 * runs timing, accuracy-validity, speed and accuracy-class checks in a fixed order and stops at
 * the first failure. Without a last position it falls back to judging the fix alone.
 * discardedForBadAccuracy and checkCoordinatesAccuracy are standalone predicates, and none of the
 * methods keeps state.
 */
#include "tracking/LocationValidator.h"

#include <cmath>

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "positions/PositionModel.h"
#include "tracking/MathMonitoringRegion.h"
#include "tracking/TrackingText.h"

namespace quorvel {

bool LocationValidator::discardedForBadAccuracy(const platform::Location& location) const {
    const double accuracy = location.horizontalAccuracy();
    // A negative accuracy marks an invalid fix; it falls outside the forced-attempt band and so
    // answers false.
    if (accuracy < 0) {
        Log::logBehaviour("validator - horizontal accuracy < 0");
        return false;
    }
    if (accuracy <= Costants::MAXIMUM_HORIZONTAL_ACCURACY) {
        return false;
    }
    // True only above MAXIMUM_HORIZONTAL_ACCURACY and below MAX_BAD_ACCURACY_ALLOWED; fixes at or
    // beyond that upper bound answer false.
    return accuracy < Costants::MAX_BAD_ACCURACY_ALLOWED;
}

bool LocationValidator::checkCoordinatesAccuracy(const platform::Location& location) const {
    // Exact comparison: only a coordinate of exactly 0.0 fails, while a value such as 0.000001
    // passes.
    return !(location.latitude() == 0.0 || location.longitude() == 0.0);
}

// A first fix (or one after the anchor was lost) has nothing to be compared with, but it still
// must be a fix: the platform marks an invalid one with a negative accuracy, and no fix worse than
// the worst accuracy class is ever taken against an anchor either.
bool LocationValidator::validWithoutAnchor(const platform::Location& location) const {
    const double accuracy = location.horizontalAccuracy();
    // Negated so that a NaN accuracy fails as well.
    if (!(accuracy >= 0 && accuracy <= RangeAccuacy::bad)) {
        Log::logBehaviour("validator - no last location, discarding invalid accuracy: " +
                          text(accuracy));
        return false;
    }
    if (!checkCoordinatesAccuracy(location)) {
        Log::logBehaviour("validator - no last location, discarding coordinate == 0");
        return false;
    }
    return true;
}

bool LocationValidator::validateLocation(const platform::Location& location,
                                         const std::shared_ptr<PositionModel>& last,
                                         const std::shared_ptr<PositionModel>& secondLast) const {
    if (!last) {
        return validWithoutAnchor(location);
    }
    const platform::Location lastLoc = last->getLocation();
    const double distance = lastLoc.distance(location);
    Log::logBehaviour("validator - checking locations validity:\n " + location.description() +
                      " \nlast:\n  " + lastLoc.description() + "\n with a space difference of " +
                      text(distance));

    const double dt = secondsBetween(location.timestamp(), lastLoc.timestamp());
    // Signed difference: fixes up to 600 s older than the last position get past this check.
    if (dt < -600.0) {
        Log::logBehaviour("validator - time before last pushed, discarding... =O, " + text(dt));
        return false;
    }
    if (location.horizontalAccuracy() < 0) {
        Log::logBehaviour("validator - horizontal accuracy < 0");
        return false;
    }
    Log::logBehaviour("validator - timediff of " + text(dt));
    // Equal timestamps would give a zero time difference and no usable speed, so they are refused
    // before the speed check.
    if (location.timestamp() == lastLoc.timestamp()) {
        Log::logBehaviour(
            "validator - location and last has the same timestamp, not good, returning false");
        return false;
    }
    if (!checkSpeedConstraints(location, lastLoc)) {
        Log::logBehaviour("validator - discarding by speed constraints");
        return false;
    }
    if (!checkAccuracyConstraints(location, last, secondLast)) {
        Log::logBehaviour("validator - discarding by accuracy constraints");
        return false;
    }
    // Negated so that a NaN difference is refused; this runs last, after the speed and accuracy
    // checks.
    if (!(dt >= Costants::MIN_TIME_VALIDATE_LOC)) {
        Log::logBehaviour("validator - returning false 00");
        return false;
    }
    Log::logBehaviour("validator - returning true 00");
    return true;
}

bool LocationValidator::checkSpeedConstraints(const platform::Location& location,
                                              const platform::Location& lastLocation) const {
    const double speed = LocationUtility::getAverageSpeed(location, lastLocation);
    Log::logBehaviour("validator - checkSpeedConstraints - speed between positions is: " +
                      text(speed));
    // NaN passes, so a pair whose speed cannot be computed is left to the later checks.
    return std::isnan(speed) || speed < Costants::MAX_SPEED_ALLOWED;
}

bool LocationValidator::checkAccuracyConstraints(const platform::Location& location,
                                                 const std::shared_ptr<PositionModel>& lastLocation,
                                                 const std::shared_ptr<PositionModel>&) const {
    // With no last position there is nothing to measure against, so the accuracy class alone does
    // not refuse the fix.
    if (!lastLocation) {
        return true;
    }
    const double accuracy = location.horizontalAccuracy();
    const double distance = location.distance(lastLocation->getLocation());
    Log::logBehaviour("validator - location Accuracy: " + text(accuracy) +
                      " space difference with last: " + text(distance));
    // A good fix is always accepted; up to almostGood it must have moved more than twice its
    // accuracy, and up to bad more than three times; anything worse is refused. With 100 m
    // accuracy it needs over 200 m, with 300 m over 900 m.
    if (accuracy <= RangeAccuacy::good) {
        Log::logBehaviour("validator - true: <= RangeAccuacy.good");
        return true;
    }
    if (accuracy <= RangeAccuacy::almostGood) {
        if (2 * accuracy < distance) {
            Log::logBehaviour("validator - true: <= RangeAccuacy.almostGood:  < 1/2 * spaceDiff");
            return true;
        }
        Log::logBehaviour("validator - false: <= RangeAccuacy.almostGood:  > 1/2 * spaceDiff");
        return false;
    }
    if (accuracy <= RangeAccuacy::bad) {
        if (3 * accuracy < distance) {
            Log::logBehaviour("validator - true: <= RangeAccuacy.bad: < 1/3 * spaceDiff");
            return true;
        }
        Log::logBehaviour("validator - false: <= RangeAccuacy.bad: > 1/3 * spaceDiff");
        return false;
    }
    Log::logBehaviour("validator - false: > RangeAccuacy.bad");
    return false;
}

}  // namespace quorvel
