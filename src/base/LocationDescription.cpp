/*
 * Maps each origin tag to its case name and its text value through one shared table.
 */
#include "base/LocationDescription.h"

namespace quorvel {
namespace {
struct Names {
    const char* caseName;
    const char* text;
};
const Names& namesOf(LocationDescription tag) {
    static const Names names[] = {
        {"CACHED_LOCATION", "cached"},
        {"ENTER_REGION", "enterRegion"},
        {"START_VISIT", "startVisit"},
        {"END_VISIT", "endVisit"},
        {"EXIT_REGION", "exitRegion"},
        {"LISTENER", "listener"},
        {"LISTENER_BAD_ACCURACY", "listenerBadAccuracy"},
        {"SLC", "slc"},
        {"TIMER_OBSOLETE", "timerObsolete"},
    };
    // The table is indexed by the enum's underlying value, so its rows must follow the enum's
    // order. SLC, the eighth case, is 7 and reads the row {"SLC", "slc"}.
    return names[static_cast<int>(tag)];
}
}  // namespace

std::string rawValue(LocationDescription tag) {
    return namesOf(tag).text;
}
std::string toString(LocationDescription tag) {
    return namesOf(tag).caseName;
}

}  // namespace quorvel
