#pragma once
// Scores from the speed between consecutive positions. Every detection (a speed at a position's
// time) gets a bell-shaped weight per motion type and is kept in a queue of the last 2400 s, which
// the store holds under "SpeedEngine.queue2"; a prediction condenses the detections of the last
// 120 s into one recency-weighted score per type.
//
// After each detection the engine also follows its own speed-only activity: the best type of its
// scores, and, when that type changes, an estimate of when the new activity began (the queued
// detection at which the old activity's score collapsed, or a fixed 600 s after the old start
// for a long activity followed by still). The estimate never moves backwards. These results are
// kept in the store ("SpeedEngine.lastDetection", "SpeedEngine.lastDateEstimated") for the
// engine's own use.
//
// Stored form of the queue: a compact JSON object whose member names are detection times (wire
// timestamps, whole seconds) and whose values are objects from type description to the stored
// JSON text of one record, as a string. The whole text is rewritten once per detection.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "motion/IntegrationFunction.h"
#include "platform/clock/Clock.h"
#include "positions/ActivityInfo.h"
#include "positions/PositionPersistence.h"
#include "positions/QVMotionType.h"

namespace quorvel {

class SpeedEngine : public IntegrationFunction {
public:
    /// Records of one detection by type description.
    using Detection = std::map<std::string, std::shared_ptr<ActivityInfo>>;
    /// Detections by time.
    using Queue = std::map<platform::TimePoint, Detection>;

    SpeedEngine();

    /// Length of the scoring window, seconds; detections stay queued 20 times as long.
    const double maxTimeInterval = 120.0;
    const std::string queueKeyStore = "SpeedEngine.queue2";
    const std::string keyLastActivityDetected = "SpeedEngine.lastDetection";
    const std::string keyLastDateEstimated = "SpeedEngine.lastDateEstimated";

    /// Records one detection: `speed` in m/s at `time`. A detection at the time of a queued one
    /// replaces its records.
    void newDetection(double speed, platform::TimePoint time);
    /// The recency-weighted score per motion type over the window ending at `date`, in the order
    /// of the types' integer values; empty when the window holds no detection.
    std::vector<std::shared_ptr<ActivityInfo>> prediction(platform::TimePoint date);
    std::vector<std::shared_ptr<ActivityInfo>> prediction() {
        return prediction(platform::Clock::now());
    }

    /// The whole queue, loaded from the store on first use.
    const Queue& queue();
    /// Replaces the queue and writes its stored form.
    void setQueue(Queue queue);
    /// Drops detections more than 2400 s away from now (either way).
    void refreshQueueList();
    /// The window of `history` ending at `upTo`: detections strictly later than `upTo` − 120 s,
    /// the newest entered under `upTo`. The records are those of `history`.
    Queue filterActivities(const Queue& history, platform::TimePoint upTo) const;

    /// The five speed weights of one speed (cycling always 0).
    static std::map<QVMotionType, double> motionActivityBySpeed(double speed);
    /// max(1, slope) ^ −((speed − peak) ^ exp).
    static double weightSpeed(double speed, double peak, double slope, double exp);

    // Speed-only activity and its start.
    std::shared_ptr<ActivityInfo> lastDetection();
    void setLastDetection(std::shared_ptr<ActivityInfo> detection);
    std::optional<platform::TimePoint> lastDateEstimated();
    void setLastDateEstimated(std::optional<platform::TimePoint> date);
    /// The record with the highest score now (unknown with −1.0 when there is none).
    std::shared_ptr<ActivityInfo> activityFromPrediction();
    /// Follows the speed-only activity after the detection recorded at `time`.
    void updateStartingDateCurrentMotionActivity(platform::TimePoint time);
    /// When `newActivity`, following `oldActivity`, began; also kept as the last estimate.
    platform::TimePoint estimateStartingDate(const ActivityInfo& oldActivity,
                                             const ActivityInfo& newActivity);

private:
    /// What a queued record looked like when its text was made.
    struct RecordState {
        std::string description;
        const ActivityInfo* record;
        QVMotionType activity;
        double value;
        platform::TimePoint startingDate;
        bool isLast;
        bool operator==(const RecordState&) const = default;
    };
    /// The stored text of one detection ("<time>":{...}) and the records it was made from.
    struct StoredDetection {
        std::vector<RecordState> records;
        std::string member;
    };

    /// Drops old detections from the in-memory queue; true when any was dropped.
    bool pruneQueue();
    /// Writes the stored form of the whole queue.
    void storeQueue();
    /// The stored form, reusing the text of every detection whose records have not changed
    /// since the last write.
    std::optional<std::string> composeQueueText();
    /// The stored form made from scratch.
    std::optional<std::string> serializedQueue() const;

    std::optional<Queue> _queue;
    std::map<platform::TimePoint, StoredDetection> storedDetections;
    ActivityInfoPersistence _lastDetection{keyLastActivityDetected,
                                           "SpeedEngine, serializing last detected: "};
    DatePersistence _lastDateEstimated{keyLastDateEstimated};
};

}  // namespace quorvel
