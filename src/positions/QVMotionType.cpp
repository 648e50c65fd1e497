/*
 * Maps motion types to and from texts and sensor samples, using fixed tables and a fixed flag
 * priority.
 */
#include "positions/QVMotionType.h"

#include "platform/motion/MotionActivity.h"

namespace quorvel {

std::vector<QVMotionType> QVMotionType::allValues() {
    // The order differs from the raw values: cycling (3) comes last, after unknown (5).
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
    // Two spellings map to still, so build("stationary").getDescription() gives "still" and does
    // not round-trip.
    if (text == "stationary" || text == "still") {
        return still;
    }
    if (text == "cycling") {
        return cycling;
    }
    return unknown;
}

std::optional<QVMotionType> QVMotionType::build(const platform::MotionActivity& sample) {
    // The checks run in priority order, not sensor confidence. A sample flagged both walking and
    // automotive gives automotive.
    if (sample.automotive) {
        return automotive;
    }
    if (sample.running) {
        return running;
    }
    if (sample.walking) {
        return walking;
    }
    if (sample.stationary) {
        return still;
    }
    if (sample.cycling) {
        return cycling;
    }
    if (sample.unknown) {
        return unknown;
    }
    return std::nullopt;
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
    // Reached only when value_ holds a number outside the enumerators, which the switch leaves
    // unmatched.
    return "unknown";
}

}  // namespace quorvel
