/*
 * Answers one motion prediction at a time from the platform motion manager. startQuery starts live
 * updates and a timeout; the first live update runs a query of the last hour of history; answer
 * stops the updates, hands the scores to the caller and starts the next queued request. Requests
 * that arrive during a flight wait in `waiting` in arrival order, and an unavailable or
 * unauthorized sensor gets an empty answer at once, synchronously. filterActivities keeps the
 * newest samples, and weightActivityTime scores them by time weight and confidence.
 * requestPermissionMotionActivity uses a separate manager so that the system asks for motion
 * permission.
 */
#include "motion/SensorEngine.h"

#include <algorithm>
#include <cmath>

#include "base/Costants.h"
#include "diagnostics/Log.h"
#include "diagnostics/ReaderWriterPlist.h"
#include "platform/mainloop/OperationQueue.h"
#include "positions/DecimalText.h"
#include "storage/BridgeInfoPlistUserDefault.h"

namespace quorvel {

using platform::MotionActivity;
using platform::MotionActivityConfidence;
using platform::MotionActivityManager;
using platform::MotionAuthorizationStatus;
using platform::OperationQueue;
using platform::TimePoint;

namespace {

// Falls back to the main queue when the caller is not running on an operation queue.
OperationQueue& currentQueue() {
    OperationQueue* queue = OperationQueue::current();
    return queue != nullptr ? *queue : OperationQueue::main();
}

std::string describe(const std::vector<MotionActivity>& samples) {
    std::string text = "[";
    for (std::size_t i = 0; i < samples.size(); ++i) {
        text += (i == 0 ? "" : ", ") + samples[i].description();
    }
    return text + "]";
}

}  // namespace

SensorEngine::SensorEngine() {
    manager.setInstrumentationLabel("SensorEngine");
}

void SensorEngine::prediction(Callback callback) {
    Log::logMotionActivity("prediction sensors");
    queryMotionActivityHardware(std::move(callback));
}

void SensorEngine::queryMotionActivityHardware(Callback callback) {
    if (!MotionActivityManager::isActivityAvailable()) {
        Log::logMotionActivity("no motion activity available");
        callback({});
        return;
    }
    if (MotionActivityManager::authorizationStatus() != MotionAuthorizationStatus::Authorized) {
        Log::logMotionActivity("not authotization in IOS 11.0");
        callback({});
        return;
    }
    if (inFlight) {
        Log::logMotionActivity("sensors busy: prediction waits for the one under way");
        waiting.push_back(std::move(callback));
        return;
    }
    startQuery(std::move(callback));
}

void SensorEngine::startQuery(Callback callback) {
    auto prediction = std::make_shared<Prediction>();
    prediction->callback = std::move(callback);
    inFlight = prediction;
    OperationQueue& queue = currentQueue();
    // Only inFlight and this local own the Prediction. After answer resets inFlight it is freed,
    // so a late timer or handler fails weak.lock() and does nothing.
    std::weak_ptr<Prediction> weak = prediction;
    prediction->timeout = platform::MainLoop::main().scheduleTimer(
        platform::seconds(predictionTimeout), false, [this, weak](platform::Timer&) {
            if (auto p = weak.lock()) {
                Log::logMotionActivity(
                    "sensors did not answer in time: going on without motion history");
                answer(p, {});
            }
        });
    manager.startActivityUpdates(
        queue, [this, weak, &queue](const std::optional<MotionActivity>& activity) {
            Log::logMotionActivity("sensors start handler");
            if (auto p = weak.lock()) {
                liveUpdate(p, activity, queue);
            }
        });
}

void SensorEngine::liveUpdate(const std::shared_ptr<Prediction>& prediction,
                              const std::optional<MotionActivity>& activity,
                              OperationQueue& queue) {
    // One history query per prediction: further live updates before its answer change nothing.
    if (!activity || prediction->answered || prediction->querying) {
        return;
    }
    prediction->querying = true;
    // Samples are keyed by start date, so a history sample with the same start overwrites this
    // live one.
    prediction->samples[activity->startDate] = *activity;
    const TimePoint now = platform::Clock::now();
    std::weak_ptr<Prediction> weak = prediction;
    manager.queryActivity(now - platform::seconds(3600.0), now, queue,
                          [this, weak](const std::optional<std::vector<MotionActivity>>& history,
                                       const std::optional<platform::MotionError>&) {
                              Log::logMotionActivity("sensors query handler");
                              auto p = weak.lock();
                              if (!p || p->answered) {
                                  return;
                              }
                              if (history) {
                                  for (const auto& sample : *history) {
                                      p->samples[sample.startDate] = sample;
                                  }
                              }
                              // The reference for filtering is now shifted by shiftTime seconds,
                              // not the moment of the query.
                              const TimePoint upTo =
                                  platform::Clock::now() + platform::seconds(shiftTime);
                              answer(p, weightActivityTime(filterActivities(p->samples, upTo)));
                          });
}

void SensorEngine::answer(const std::shared_ptr<Prediction>& prediction, const Results& results) {
    // The timeout and the history query can both reach this point; only the first one answers, and
    // the other is ignored.
    if (prediction->answered) {
        return;
    }
    prediction->answered = true;
    if (prediction->timeout) {
        prediction->timeout->invalidate();
    }
    manager.stopActivityUpdates();
    if (inFlight == prediction) {
        inFlight.reset();
    }
    // The callback is moved out before it runs. If it starts a new prediction, inFlight is already
    // clear, so that prediction starts at once, and the loop below leaves the others waiting.
    Callback callback = std::move(prediction->callback);
    callback(results);
    // Each queued request goes through the availability checks again. One that is answered empty
    // at once lets the loop continue; one that starts a query sets inFlight and ends the loop.
    while (!inFlight && !waiting.empty()) {
        Callback next = std::move(waiting.front());
        waiting.pop_front();
        queryMotionActivityHardware(std::move(next));
    }
}

std::vector<MotionActivity> SensorEngine::filterActivities(const Samples& activities,
                                                           TimePoint upTo) const {
    std::vector<MotionActivity> kept;
    // Walks from the newest start back in time. The first sample that lies farther than
    // maxTimeInterval from upTo is still kept, and then the walk stops.
    for (auto it = activities.rbegin(); it != activities.rend(); ++it) {
        kept.push_back(it->second);
        const double distance =
            std::abs(platform::toEpochSeconds(it->first) - platform::toEpochSeconds(upTo));
        if (!(distance < maxTimeInterval)) {
            break;
        }
    }
    return kept;
}

SensorEngine::Results SensorEngine::weightActivityTime(
    const std::vector<MotionActivity>& activities) const {
    if (Log::testing()) {
        Log::logMotionActivity("filtered from sensors " + describe(activities));
    }
    const TimePoint now = platform::Clock::now();
    // The samples come newest first, and `end` moves back to each sample's start. So a sample's
    // duration runs from its clipped start to the start of the next newer sample (to now for the
    // newest one), and `accumulated` is how far back from now its span begins.
    TimePoint end = now;
    double accumulated = 0.0;
    const double window = maxTimeInterval;
    const TimePoint windowStart = now - platform::seconds(window);
    // Dividing by the weight of the whole window means a single high-confidence sample spanning
    // the whole window scores exactly 1.
    const double norm = integrationWeightFunction(0.0, window, window);

    std::map<QVMotionType, std::shared_ptr<ActivityInfo>> scores;
    for (const auto& sample : activities) {
        // Clipping to the window start leaves out the part of a sample that lies before the
        // window.
        const TimePoint clippedStart = std::max(windowStart, sample.startDate);
        const double duration =
            std::abs(platform::toEpochSeconds(clippedStart) - platform::toEpochSeconds(end));
        if (auto type = QVMotionType::build(sample)) {
            auto& entry = scores[*type];
            if (!entry) {
                entry = std::make_shared<ActivityInfo>(*type, sample.startDate, 0.0, false);
            }
            entry->setValue(entry->value() +
                            integrationWeightFunction(accumulated, duration, window) *
                                weightConfidence(sample.confidence) / norm);
            // A type's date is the latest start among its samples.
            entry->setStartingDate(std::max(entry->startingDate(), sample.startDate));
        } else {
            Log::logMotionActivity("no motion activity, probably none -> " + sample.description());
        }
        // A sample without a type still moves `end` and `accumulated`, so its time is credited to
        // no type.
        end = sample.startDate;
        accumulated += duration;
    }

    Results results;
    double sum = 0.0;
    std::string text = "[";
    // Results follow the map's order of QVMotionType.
    for (const auto& [type, record] : scores) {
        results.push_back(record);
        sum += record->value();
        if (Log::testing()) {
            text += (text.size() > 1 ? ", " : "") + type.getDescription() + ": " +
                    record->description();
        }
    }
    if (Log::testing()) {
        Log::logMotionActivity("\nsensors resulted in: " + text + "], sum is " + decimalText(sum));
    }
    return results;
}

double SensorEngine::weightConfidence(MotionActivityConfidence confidence) {
    switch (confidence) {
        case MotionActivityConfidence::Low:
            return 0.25;
        case MotionActivityConfidence::Medium:
            return 0.5;
        case MotionActivityConfidence::High:
            return 1.0;
    }
    return 0.0;
}

void SensorEngine::requestPermissionMotionActivity() {
    if (!ReaderWriterPlist::isKeyPresentInPlist(Costants::NS_MOTION_USAGE_DESCRIPTION)) {
        Log::logDebugMode(
            "[WARNING] The parameter NSMotionUsageDescription has not been found. The motion "
            "activity sensor isn't able to start");
        return;
    }
    // The flag is set before the status check, so the request is made at most once per
    // installation, even when permission was already decided.
    if (BridgeInfoPlistUserDefault::getBool(Costants::REQUESTED_MOTION_PERMISSION, false)) {
        return;
    }
    BridgeInfoPlistUserDefault::setBool(Costants::REQUESTED_MOTION_PERMISSION, true);
    if (MotionActivityManager::authorizationStatus() != MotionAuthorizationStatus::NotDetermined) {
        return;
    }
    managerRequest = std::make_unique<MotionActivityManager>();
    managerRequest->setInstrumentationLabel("SensorEngine.permission");
    managerRequest->startActivityUpdates(
        currentQueue(), [this](const std::optional<MotionActivity>&) {
            // The handler can fire again before the release posted below has run; this guard skips
            // those extra calls.
            if (!managerRequest) {
                return;
            }
            Log::logMotionActivity("Request permission");
            managerRequest->stopActivityUpdates();
            // Released on a later turn: this handler belongs to that manager.
            platform::MainLoop::main().post([this] { managerRequest.reset(); });
        });
}

QVMotionType SensorEngine::evaluateMax(const std::map<QVMotionType, double>& filterWeighted) {
    QVMotionType best = QVMotionType::unknown;
    double bestValue = -1.0;
    for (const auto& [type, value] : filterWeighted) {
        // A strict comparison means that on a tie the type that comes first in map order wins; an
        // empty map, or one with every value at -1 or below, gives unknown.
        if (value > bestValue) {
            best = type;
            bestValue = value;
        }
    }
    return best;
}

// The area under a weight that falls linearly over the window. For instance, with maxTimeInterval
// 10, offset 2 and duration 3: b is 8, a is 5, and the result is 0.5 × (64 − 25) = 19.5. A span
// that reaches past the window's end sets a to 0.
double SensorEngine::weightFunction2(double offset, double duration) const {
    const double b = maxTimeInterval - offset;
    double a = b - duration;
    if (a < 0.0) {
        Log::logMotionActivity("ERRORE: putting a = 0");
        a = 0.0;
    }
    return 0.5 * (b * b - a * a);
}

double SensorEngine::weightFunctionExp(double value) const {
    // The input is clamped to [0, xMax]. Both branches give y1 at x1, so the curve has no jump
    // there, and the second branch reaches yMax at x = 1.
    const double x = std::clamp(value, 0.0, xMax);
    if (x <= x1) {
        return y1 * std::pow(x / x1, alpha1);
    }
    return y1 + (yMax - y1) * std::pow((x - x1) / (1.0 - x1), alpha2);
}

}  // namespace quorvel
