#pragma once
// One motion detection: its type, when it started, its score and whether it is the newest queued
// item; the upload form is one item of the motion-activity upload.
//
// stand-in until the owning subsystem lands: the detection fields and the upload form only.
#include <nlohmann/json.hpp>

#include "motion/QVMotionType.h"
#include "platform/clock/Clock.h"

namespace quorvel {

class ActivityInfo {
public:
    ActivityInfo(QVMotionType activity, platform::TimePoint startingDate, double score,
                 bool isLast = false);

    QVMotionType activity() const { return activity_; }
    platform::TimePoint startingDate() const { return startingDate_; }
    double score() const { return score_; }
    bool isLast() const { return isLast_; }

    /// {"startedAt": wire timestamp, "type": description, "confidence": score, "isLast": Bool}.
    nlohmann::json buildModelToPush() const;

private:
    QVMotionType activity_;
    platform::TimePoint startingDate_;
    double score_;
    bool isLast_;
};

}  // namespace quorvel
