/*
 * Keeps speed detections in a time-ordered queue mirrored in the persistent store and condenses
 * them into motion scores. Each detection prunes the in-memory queue, adds the five speed weights
 * under its time, writes the whole queue once, then runs a prediction to follow the speed-only
 * activity and, when its type changes, estimate when it began. The queue is read from the store
 * lazily by queue(), and the write paths rely on it being loaded first. composeQueueText keeps
 * each detection's text in storedDetections, so detections whose records have not changed are not
 * serialised again.
 */
#include "motion/SpeedEngine.h"

#include <algorithm>
#include <cmath>

#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "json/JSONConverter.h"
#include "platform/location/Location.h"
#include "positions/DecimalText.h"
#include "storage/PersistentManager.h"

namespace quorvel {

using platform::TimePoint;

namespace {

/// Detections are kept this many windows long.
constexpr double kQueueWindows = 20.0;

// Absolute, so argument order does not matter and pruning also drops times lying ahead of now.
double secondsBetween(TimePoint a, TimePoint b) {
    return std::abs(platform::toEpochSeconds(a) - platform::toEpochSeconds(b));
}

std::string dateText(TimePoint t) {
    return platform::formatDateDescription(t);
}

std::string dateText(const std::optional<TimePoint>& t) {
    return t ? dateText(*t) : std::string("nil");
}

std::string describe(const SpeedEngine::Queue& queue) {
    std::string text = "[";
    bool firstEntry = true;
    for (const auto& [time, detection] : queue) {
        text += (firstEntry ? "" : ", ") + dateText(time) + ": [";
        firstEntry = false;
        bool firstRecord = true;
        for (const auto& [description, record] : detection) {
            text += (firstRecord ? "" : ", ") + description + ": " + record->description();
            firstRecord = false;
        }
        text += "]";
    }
    return text + "]";
}

std::string describe(const std::vector<std::pair<TimePoint, std::shared_ptr<ActivityInfo>>>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        text +=
            (i == 0 ? "" : ", ") + dateText(list[i].first) + ": " + list[i].second->description();
    }
    return text + "]";
}

/// The records of `description` in the queue, newest first.
std::vector<std::pair<TimePoint, std::shared_ptr<ActivityInfo>>> recordsOf(
    const SpeedEngine::Queue& queue, const std::string& description) {
    std::vector<std::pair<TimePoint, std::shared_ptr<ActivityInfo>>> found;
    // Reverse iteration gives newest first; estimateStartingDate depends on this order when it
    // compares neighbouring values.
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        auto record = it->second.find(description);
        if (record != it->second.end()) {
            found.emplace_back(it->first, record->second);
        }
    }
    return found;
}

}  // namespace

SpeedEngine::SpeedEngine() = default;

// --- Queue ------------------------------------------------------------------------------------

const SpeedEngine::Queue& SpeedEngine::queue() {
    // The store is read only on the first call; later calls return the in-memory queue.
    if (_queue) {
        return *_queue;
    }
    _queue.emplace();
    auto text = PersistentManager::shared().readString(queueKeyStore);
    if (!text) {
        return *_queue;
    }
    auto stored =
        JSONConverter::deserialize<std::map<std::string, std::map<std::string, std::string>>>(
            *text);
    // Unreadable stored text leaves an empty queue, and the next write replaces that text.
    if (!stored) {
        Log::logErrors("speed engine - err JSON 1");
        return *_queue;
    }
    for (const auto& [timeText, records] : *stored) {
        // Two member names that parse to the same time merge into one detection.
        Detection& detection = (*_queue)[QVDateFormatter::dateUTCFromString(timeText)];
        for (const auto& [description, recordText] : records) {
            detection[description] = ActivityInfo::fromJson(recordText);
        }
    }
    return *_queue;
}

void SpeedEngine::setQueue(Queue queue) {
    _queue = std::move(queue);
    storeQueue();
}

std::optional<std::string> SpeedEngine::serializedQueue() const {
    std::map<std::string, std::map<std::string, std::string>> stored;
    // Dereferences _queue without loading it; its callers run only after queue() or setQueue has
    // filled it.
    for (const auto& [time, detection] : *_queue) {
        auto& records = stored[QVDateFormatter::stringFromDate(time)];
        for (const auto& [description, record] : detection) {
            // Records whose toJson gives nothing are left out of the stored form.
            if (auto text = record->toJson()) {
                records[description] = std::move(*text);
            }
        }
    }
    return JSONConverter::serialize(stored);
}

void SpeedEngine::storeQueue() {
    auto text = composeQueueText();
    if (!text) {
        Log::logErrors("SpeedEngine.queue.set value not good to be stored");
        return;
    }
    PersistentManager::shared().storeString(queueKeyStore, *text);
}

std::optional<std::string> SpeedEngine::composeQueueText() {
    // The same text as serializedQueue(): one member per detection time, in time order (which is
    // the order of the wire timestamps), each detection's records by description.
    std::string text = "{";
    std::map<TimePoint, StoredDetection> made;
    std::string previousKey;
    for (const auto& [time, detection] : *_queue) {
        std::string key = QVDateFormatter::stringFromDate(time);
        // Keys have whole-second resolution and follow time order, so clashing times are always
        // adjacent, e.g. 10.2 s and 10.7 s both give the key for second 10.
        if (!made.empty() && key == previousKey) {
            // Two detections within one second share a member: made from scratch.
            storedDetections.clear();
            // The map in serializedQueue merges clashing detections into one member, a later
            // record replacing an earlier one of the same description; the cache is cleared
            // because this pass built none.
            return serializedQueue();
        }
        // The record pointer is part of the state, so a record replaced by a new object counts as
        // changed even when its fields are equal.
        std::vector<RecordState> state;
        for (const auto& [description, record] : detection) {
            state.push_back({description, record.get(), record->activity(), record->value(),
                             record->startingDate(), record->isLast()});
        }
        std::string member;
        auto cached = storedDetections.find(time);
        if (cached != storedDetections.end() && cached->second.records == state) {
            member = cached->second.member;
        } else {
            std::map<std::string, std::string> records;
            for (const auto& [description, record] : detection) {
                if (auto recordText = record->toJson()) {
                    records[description] = std::move(*recordText);
                }
            }
            auto object = JSONConverter::serialize(records);
            if (!object) {
                // With the cache emptied and no text returned, storeQueue writes nothing and the
                // previously stored text stays.
                storedDetections.clear();
                return std::nullopt;
            }
            // Dumping the key through nlohmann::json quotes and escapes it as a JSON member name.
            member = nlohmann::json(key).dump() + ":" + *object;
        }
        text += (made.empty() ? "" : ",") + member;
        made.emplace(time, StoredDetection{std::move(state), std::move(member)});
        previousKey = std::move(key);
    }
    // The cache now holds only the detections just written, so pruned ones leave it.
    storedDetections = std::move(made);
    return text + "}";
}

bool SpeedEngine::pruneQueue() {
    queue();
    const TimePoint now = platform::Clock::now();
    const double limit = kQueueWindows * maxTimeInterval;
    // With the 120 s window the limit is 2400 s, checked in both directions from now.
    return std::erase_if(*_queue, [&](const auto& entry) {
               return secondsBetween(entry.first, now) > limit;
           }) > 0;
}

void SpeedEngine::refreshQueueList() {
    // Writes only when something was dropped.
    if (pruneQueue()) {
        storeQueue();
    }
}

void SpeedEngine::newDetection(double speed, TimePoint time) {
    // Pruning and the new records reach the store in one write.
    pruneQueue();
    // A detection at an existing time reuses its entry; since all five types come back from
    // motionActivityBySpeed, every record under their descriptions is replaced.
    Detection& detection = (*_queue)[time];
    for (const auto& [type, weight] : motionActivityBySpeed(speed)) {
        detection[type.getDescription()] =
            std::make_shared<ActivityInfo>(type, time, weight, false);
    }
    storeQueue();
    // Runs after the write: a start date it sets on the queued record changes that record's state,
    // so the next write makes this detection's text anew.
    updateStartingDateCurrentMotionActivity(time);
}

// --- Scores -----------------------------------------------------------------------------------

double SpeedEngine::weightSpeed(double speed, double peak, double slope, double exp) {
    // The weight is 1 at the peak and falls with distance: walking at 2.5 m/s gives 3^−1 ≈ 0.33,
    // still at 1 m/s gives 50^−1 = 0.02.
    return std::pow(std::max(1.0, slope), -std::pow(speed - peak, exp));
}

std::map<QVMotionType, double> SpeedEngine::motionActivityBySpeed(double speed) {
    return {
        {QVMotionType::still, weightSpeed(speed, 0.0, 50.0, 2.0)},
        {QVMotionType::walking, weightSpeed(speed, 1.5, 3.0, 2.0)},
        {QVMotionType::running, weightSpeed(speed, 3.5, 5.0, 2.0)},
        {QVMotionType::automotive, speed > 45.0 ? 0.98 : weightSpeed(speed, 6.0, 1.01, 4.0)},
        {QVMotionType::cycling, 0.0},
    };
}

SpeedEngine::Queue SpeedEngine::filterActivities(const Queue& history, TimePoint upTo) const {
    const double threshold = platform::toEpochSeconds(upTo) - maxTimeInterval;
    Queue window;
    bool first = true;
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
        // Times equal to the threshold are skipped, and so is a NaN comparison; nothing bounds the
        // window from above.
        if (!(platform::toEpochSeconds(it->first) > threshold)) {
            continue;
        }
        if (first) {
            first = false;
            if (Log::testing()) {
                Log::logMotionActivity(
                    "Changing first date from " + dateText(it->first) + " to " + dateText(upTo) +
                    ", with difference: " + decimalText(secondsBetween(it->first, upTo)));
            }
            // Moving the newest kept detection to upTo makes the offsets in prediction start at 0,
            // so the covered stretches add up to the window.
            window[upTo] = it->second;
        } else {
            window[it->first] = it->second;
        }
    }
    return window;
}

std::vector<std::shared_ptr<ActivityInfo>> SpeedEngine::prediction(TimePoint date) {
    const Queue window = filterActivities(queue(), date);
    if (Log::testing()) {
        Log::logMotionActivity("filtered from speed " + describe(window));
    }
    const double span = maxTimeInterval;
    // Dividing each stretch's weight by this whole-window value puts the weights on a common
    // scale.
    const double norm = integrationWeightFunction(0.0, span, span);

    std::vector<TimePoint> dates;
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
        dates.push_back(it->first);
    }
    double offset = 0.0;
    double total = 0.0;
    std::map<std::string, std::shared_ptr<ActivityInfo>> scores;
    auto accumulate = [&](TimePoint at, double duration) {
        const double w = integrationWeightFunction(offset, duration, span) / norm;
        total += w;
        for (const auto& [description, record] : window.at(at)) {
            auto& score = scores[description];
            if (!score) {
                // The score's starting date is the time of the newest detection holding the type,
                // which is the first one visited.
                score = std::make_shared<ActivityInfo>(description, at, 0.0, false);
            }
            score->setValue(score->value() + w * record->value());
        }
        offset += duration;
    };
    // Example: window ending at 100 s with detections at 100, 60 and 30 gives durations 40 and 30
    // at offsets 0 and 40, and the oldest covers 30 to −20, 50 s at offset 70, 120 s in all.
    for (std::size_t k = 0; k + 1 < dates.size(); ++k) {
        accumulate(dates[k], secondsBetween(dates[k], dates[k + 1]));
    }
    if (!dates.empty()) {
        accumulate(dates.back(), secondsBetween(dates.back(), date - platform::seconds(span)));
    }

    std::vector<std::shared_ptr<ActivityInfo>> results;
    // Covers an empty window and weights that sum to zero or NaN.
    if (!(total > 0.0)) {
        return results;
    }
    for (auto& [description, score] : scores) {
        // Dividing by the summed weights turns each score into a weighted mean of its speed
        // weights.
        score->setValue(score->value() / total);
        results.push_back(score);
    }
    // Stable, so types with equal raw values keep the description order of the scores map.
    std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
        return a->activity().rawValue() < b->activity().rawValue();
    });
    return results;
}

// --- Speed-only activity and its start -----------------------------------------------------------

std::shared_ptr<ActivityInfo> SpeedEngine::lastDetection() {
    return _lastDetection.get();
}

void SpeedEngine::setLastDetection(std::shared_ptr<ActivityInfo> detection) {
    _lastDetection.set(std::move(detection));
}

std::optional<TimePoint> SpeedEngine::lastDateEstimated() {
    return _lastDateEstimated.date();
}

void SpeedEngine::setLastDateEstimated(std::optional<TimePoint> date) {
    _lastDateEstimated.setDate(date);
}

std::shared_ptr<ActivityInfo> SpeedEngine::activityFromPrediction() {
    // Starting at −1.0 lets any real record win; the strict comparison keeps the first of equal
    // scores.
    auto best =
        std::make_shared<ActivityInfo>(QVMotionType::unknown, platform::Clock::now(), -1.0, false);
    for (const auto& record : prediction(platform::Clock::now())) {
        if (record->value() > best->value()) {
            best = record;
        }
    }
    Log::logMotionActivity("activityFromPrediction: " + best->description());
    return best;
}

void SpeedEngine::updateStartingDateCurrentMotionActivity(TimePoint time) {
    Log::logMotionActivity("speed - updating starting");
    auto current = activityFromPrediction();
    auto last = lastDetection();
    Log::logMotionActivity("speed - current: " + current->description());
    Log::logMotionActivity("speed - last: " + (last ? last->description() : std::string("nil")));
    // First call ever: the current activity becomes the reference, with no start estimate.
    if (!last) {
        Log::logMotionActivity("speed - nil");
        setLastDetection(current);
        return;
    }
    // Same type: the kept record and its starting date stay untouched.
    if (current->activity() == last->activity()) {
        Log::logMotionActivity("speed - case ");
        return;
    }
    Log::logMotionActivity("speed - case if");
    const TimePoint start = estimateStartingDate(*last, *current);
    // When the prediction was empty, current is unknown and its description is not among the
    // detection's records, so nothing is set here.
    auto entry = queue().find(time);
    if (entry != queue().end()) {
        auto record = entry->second.find(current->activity().getDescription());
        if (record != entry->second.end()) {
            record->second->setStartingDate(start);
        }
    }
    current->setStartingDate(start);
    setLastDetection(current);
}

TimePoint SpeedEngine::estimateStartingDate(const ActivityInfo& oldActivity,
                                            const ActivityInfo& newActivity) {
    Log::logMotionActivity("speed looking for starting date of " + newActivity.description());
    auto keep = [this](TimePoint candidate) {
        auto last = lastDateEstimated();
        // Taking the max with the previous estimate keeps estimates from moving backwards.
        const TimePoint estimate = last ? std::max(candidate, *last) : candidate;
        setLastDateEstimated(estimate);
        return estimate;
    };

    // Still after an activity whose start lies over an hour before the new one's: the start is put
    // 600 s after the old start.
    if (newActivity.activity() == QVMotionType::still &&
        secondsBetween(oldActivity.startingDate(), newActivity.startingDate()) > 3600.0) {
        Log::logMotionActivity("SPECIAL CASE sleep in movement");
        const TimePoint afterOld = oldActivity.startingDate() + platform::seconds(600.0);
        if (auto last = lastDateEstimated()) {
            Log::logMotionActivity("last date found: " + dateText(*last));
        } else {
            Log::logMotionActivity("using date oldActivity found: " +
                                   dateText(oldActivity.startingDate()));
        }
        return keep(afterOld);
    }

    const auto olds = recordsOf(queue(), oldActivity.activity().getDescription());
    if (Log::testing()) {
        Log::logMotionActivity("olds found: " + describe(olds));
        Log::logMotionActivity(
            "news found: " + describe(recordsOf(queue(), newActivity.activity().getDescription())));
    }
    // Example: newer value 0.05 after older 0.6 gives 0.083 < 0.33, so the start is the older
    // record's date; an older value of 0 gives an infinite or NaN ratio, which never passes.
    for (std::size_t i = 0; i + 1 < olds.size(); ++i) {
        const double ratio = olds[i].second->value() / olds[i + 1].second->value();
        if (ratio < 0.33) {
            const TimePoint candidate = olds[i + 1].second->startingDate();
            const TimePoint estimate = keep(candidate);
            Log::logMotionActivity("returning max date to: " + dateText(candidate) +
                                   ", last: " + dateText(lastDateEstimated()));
            return estimate;
        }
    }
    // No collapse found: falls back to the new score's own starting date, still limited by the
    // previous estimate.
    const TimePoint estimate = keep(newActivity.startingDate());
    Log::logMotionActivity(
        "returning max date of new activity: " + dateText(newActivity.startingDate()) +
        ", last: " + dateText(lastDateEstimated()));
    return estimate;
}

}  // namespace quorvel
