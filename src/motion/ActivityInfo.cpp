// stand-in until the owning subsystem lands
#include "motion/ActivityInfo.h"

#include "storage/QVDateFormatter.h"

namespace quorvel {

ActivityInfo::ActivityInfo(QVMotionType activity, platform::TimePoint startingDate, double score,
                           bool isLast)
    : activity_(activity), startingDate_(startingDate), score_(score), isLast_(isLast) {}

nlohmann::json ActivityInfo::buildModelToPush() const {
    // Every element is a pair with a string first, so nlohmann builds an object; the date goes
    // through QVDateFormatter's text form and the type through its description.
    return {{"startedAt", QVDateFormatter::stringFromDate(startingDate_)},
            {"type", activity_.getDescription()},
            {"confidence", score_},
            {"isLast", isLast_}};
}

}  // namespace quorvel
