#pragma once
// The origin tag of a tracked position: which event produced it. It travels beside the position
// along the tracking road, is printed in diagnostic lines and is never stored or sent.
#include <ostream>
#include <string>

namespace quorvel {

enum class LocationDescription {
    CACHED_LOCATION,
    ENTER_REGION,
    START_VISIT,
    END_VISIT,
    EXIT_REGION,
    LISTENER,
    LISTENER_BAD_ACCURACY,
    SLC,
    TIMER_OBSOLETE,
};

/// The tag's text value ("cached", "enterRegion", ..., "listenerBadAccuracy", "slc", ...).
std::string rawValue(LocationDescription tag);
/// The printed form in diagnostic lines: the case name ("CACHED_LOCATION", "SLC", ...).
std::string toString(LocationDescription tag);
inline std::ostream& operator<<(std::ostream& out, LocationDescription tag) {
    return out << toString(tag);
}

}  // namespace quorvel
