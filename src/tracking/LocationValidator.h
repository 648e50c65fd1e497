#pragma once
// The rules that decide whether a platform fix may become the next tracked position, judged
// against the last tracked position and the fix's own accuracy. The rules keep no state: any
// instance answers the same.
#include <memory>

#include "platform/location/Location.h"

namespace quorvel {

class PositionModel;

/// Horizontal-accuracy classes (m).
struct RangeAccuacy {
    static constexpr double good = 68.0;
    static constexpr double almostGood = 168.0;
    static constexpr double bad = 500.0;
};

class LocationValidator {
public:
    LocationValidator() = default;
    virtual ~LocationValidator() = default;

    /// True when the fix's accuracy lies strictly between 68 m and 500 m: not good enough to be
    /// taken directly, good enough for a forced attempt.
    virtual bool discardedForBadAccuracy(const platform::Location& location) const;
    /// False when the latitude or the longitude is exactly 0.
    virtual bool checkCoordinatesAccuracy(const platform::Location& location) const;
    /// Whether `location` may follow `last` (and `secondLast`) as the next tracked position: at
    /// least 10 s newer, under 111 m/s from it, and accurate enough for the distance it claims.
    /// Without a last position only the fix itself is judged: a valid accuracy of at most 500 m
    /// and no zero coordinate.
    virtual bool validateLocation(const platform::Location& location,
                                  const std::shared_ptr<PositionModel>& last,
                                  const std::shared_ptr<PositionModel>& secondLast) const;
    /// The speed from `lastLocation` to `location` is below 111 m/s (NaN counts as plausible).
    virtual bool checkSpeedConstraints(const platform::Location& location,
                                       const platform::Location& lastLocation) const;
    /// The accuracy class of the fix against the distance it moved from `lastLocation`.
    virtual bool checkAccuracyConstraints(
        const platform::Location& location, const std::shared_ptr<PositionModel>& lastLocation,
        const std::shared_ptr<PositionModel>& prevLastLocation) const;

private:
    bool validWithoutAnchor(const platform::Location& location) const;
};

}  // namespace quorvel
