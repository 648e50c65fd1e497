/*
 * Decides whether a fix should be pushed after the last pushed position, through a fixed order of
 * checks. A very poor accuracy is refused and a long gap is pushed. A poor fix must have moved
 * far, a much better fix may correct a poor last one, and otherwise the distance must reach 90% of
 * the adaptive radius.
 */
#include "tracking/LocationPushHelper.h"

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "positions/PositionModel.h"
#include "tracking/TrackingText.h"

namespace quorvel {

bool LocationPushHelper::isGoodToBePushed(const platform::Location& location,
                                          const std::shared_ptr<PositionModel>& last,
                                          const std::shared_ptr<PositionModel>&,
                                          double radiusAdaptive, double granularity) const {
    // With no last push every fix is pushed, even one with a very poor accuracy, because the
    // accuracy check comes after this one.
    if (!last) {
        return true;
    }
    const double accuracy = location.horizontalAccuracy();
    if (accuracy > Costants::MAX_BAD_ACCURACY_ALLOWED) {
        Log::logErrors("location " + location.description() + " has really a too bad accuracy... ");
        return false;
    }
    const platform::Location lastLocation = last->getLocation();
    const double spaceDiff = location.distance(lastLocation);
    // Signed: a fix timestamped before the last push never qualifies for the 45-minute rule.
    const double timeDiff = secondsBetween(location.timestamp(), lastLocation.timestamp());
    Log::logBehaviour("helperLocation - granularity: " + text(granularity) +
                      " spaceDiff: " + text(spaceDiff) + ", timeDiff: " + text(timeDiff));
    if (timeDiff > 2700.0) {
        Log::logBehaviour("helperLocation - true: 45 minutes not pushing");
        return true;
    }
    if (accuracy >= Costants::MAXIMUM_HORIZONTAL_ACCURACY) {
        // A poor fix must have moved at least three times its own error: with 100 m accuracy, that
        // is 300 m.
        if (spaceDiff >= 3.0 * accuracy) {
            Log::logBehaviour("helperLocation - true: bad accuracy < 1/3 * spaceDiff");
            return true;
        }
        Log::logBehaviour("helperLocation - false: bad accuracy not enough near to last push");
        return false;
    }
    const double lastAccuracy = last->getAccuracy();
    if (lastAccuracy >= Costants::MAXIMUM_HORIZONTAL_ACCURACY && accuracy < lastAccuracy / 2.0) {
        Log::logBehaviour("helperLocation - true: bad accuracy of the last push -> correcting it");
        return true;
    }
    const double minimumSpace = 0.9 * radiusAdaptive;
    Log::logBehaviour("helperLocation - adaptive radius: " + text(radiusAdaptive) +
                      ", -> 0.9: " + text(minimumSpace));
    // Written as a negation so that a NaN distance is discarded; with a radius of 100 m, the fix
    // needs at least 90 m.
    if (!(spaceDiff >= minimumSpace)) {
        Log::logBehaviour("helperLocation - discarding location: " + location.description() +
                          ", spaceDiff: " + text(spaceDiff) + ", timeDiff: " + text(timeDiff));
        return false;
    }
    Log::logBehaviour("helperLocation - true wrt adaptive radius");
    return true;
}

}  // namespace quorvel
