#pragma once
// Whether a new fix is worth pushing compared with the last pushed position: judged from the fix's
// accuracy, its distance from that position, the time since it and an adaptive radius.
#include <memory>

#include "platform/location/Location.h"

namespace quorvel {

class PositionModel;

class LocationPushHelper {
public:
    LocationPushHelper() = default;

    /// True when `location` should be pushed after `last` (the last pushed position; none means
    /// push). `prevLast` is not looked at and `granularity` (m) is only logged.
    ///
    /// In order: an accuracy above 500 m is refused; more than 45 minutes after `last` is
    /// pushed; an accuracy of 68 m or more needs a distance of at least three times the accuracy;
    /// a better fix is pushed when it corrects a `last` of 68 m or more to less than half its
    /// accuracy, otherwise when it lies at least 0.9 * `radiusAdaptive` from `last`.
    bool isGoodToBePushed(const platform::Location& location,
                          const std::shared_ptr<PositionModel>& last,
                          const std::shared_ptr<PositionModel>& prevLast, double radiusAdaptive,
                          double granularity) const;
};

}  // namespace quorvel
