/*
 * Maps motion types to and from text. build takes the activity names, where "stationary" and
 * "still" both give still and any other text gives unknown; getDescription gives each type's
 * lowercase name.
 */
#include "motion/QVMotionType.h"

namespace quorvel {

std::vector<QVMotionType> QVMotionType::allValues() {
    return {still, walking, running, automotive, unknown, cycling};
}

QVMotionType QVMotionType::build(const std::string& text) {
    if (text == "automotive") {
        return automotive;
    }
    if (text == "running") {
        return running;
    }
    if (text == "walking") {
        return walking;
    }
    if (text == "stationary" || text == "still") {
        return still;
    }
    if (text == "cycling") {
        return cycling;
    }
    return unknown;
}

std::string QVMotionType::getDescription() const {
    switch (value_) {
        case still:
            return "still";
        case walking:
            return "walking";
        case running:
            return "running";
        case cycling:
            return "cycling";
        case automotive:
            return "automotive";
        case unknown:
            return "unknown";
    }
    // Reached only for a value outside the six named cases.
    return "unknown";
}

}  // namespace quorvel
