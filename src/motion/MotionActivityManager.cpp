/*
 * Turns each new position into a motion detection and reacts when the detected activity changes.
 * assignMotionActivityTo drops positions too close in time to the last kept one, feeds the
 * declared speed to the speed engine and asks the sensor engine for scores. The sensor callback
 * fuses both engines' scores into one detection, answer stamps the position with it and hands it
 * to the position flow, and callbackChangedActivity pushes, stores and announces a changed
 * activity to registered host classes. The last position is cached in memory and in
 * PersistentManager; the last detection is kept through `_lastDetection`.
 */
#include "motion/MotionActivityManager.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/ClassRegistrationsUtility.h"
#include "base/Costants.h"
#include "base/ManagerBackgroundTime.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "motion/PushMotionActivity.h"
#include "motion/QVMotionActivity.h"
#include "motion/TriggeringActivity.h"
#include "platform/location/Location.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "positions/DecimalText.h"
#include "positions/PositionFlow.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"

namespace quorvel {

using platform::TimePoint;

namespace {

// Joins the records' descriptions in brackets; used only to build log text.
std::string describe(const std::vector<std::shared_ptr<ActivityInfo>>& records) {
    std::string text = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        text += (i == 0 ? "" : ", ") + records[i]->description();
    }
    return text + "]";
}

std::string describe(const std::shared_ptr<ActivityInfo>& record) {
    return record ? record->description() : std::string("nil");
}

}  // namespace

MotionActivityManager& MotionActivityManager::shared() {
    // The instance is created by the lambda on the first call and the same one is returned
    // afterwards.
    static platform::ProcessSlot<MotionActivityManager> slot;
    return *slot.get([] { return new MotionActivityManager; });
}

void MotionActivityManager::requestPermissionMotionActivity() {
    sensors.requestPermissionMotionActivity();
}

// --- Persisted state ----------------------------------------------------------------------------

std::shared_ptr<PositionModel> MotionActivityManager::lastLocation() {
    // Only a non-null cached position short-circuits, so while nothing is stored every call reads
    // the store again.
    if (_lastLocation) {
        return _lastLocation;
    }
    auto text = PersistentManager::shared().readString(keyLastLocation);
    if (!text) {
        return nullptr;
    }
    // A damaged text would read as a position timed "now" on every read, and every later
    // position would then fall under the 5 s rule for good: such a text counts as no position.
    auto stored = PositionModel::fromStoredText(*text);
    if (!stored) {
        Log::logErrors("MotionActivityManager - unreadable stored last location, ignored");
        return nullptr;
    }
    _lastLocation = std::make_shared<PositionModel>(std::move(*stored));
    return _lastLocation;
}

void MotionActivityManager::setLastLocation(std::shared_ptr<PositionModel> location) {
    // A null location clears only the cache; the stored text is kept, and the next lastLocation()
    // reads it back.
    _lastLocation = location;
    if (!location) {
        return;
    }
    // When serializeJson gives nothing, the cache holds the new position while the store keeps the
    // older text.
    if (auto text = location->serializeJson()) {
        PersistentManager::shared().storeString(keyLastLocation, *text);
    }
}

std::shared_ptr<ActivityInfo> MotionActivityManager::lastDetection() {
    return _lastDetection.get();
}

void MotionActivityManager::setLastDetection(std::shared_ptr<ActivityInfo> detection) {
    _lastDetection.set(std::move(detection));
}

// --- Road of one position -----------------------------------------------------------------------

void MotionActivityManager::assignMotionActivityTo(std::shared_ptr<PositionModel> location,
                                                   LocationDescription description) {
    // Stays 0 when there is no earlier position, when either date is missing, or when both dates
    // are equal.
    double speedDeclared = 0.0;
    const auto time = location->getDateFromTimestamp();
    if (auto last = lastLocation()) {
        const auto lastTime = last->getDateFromTimestamp();
        // With a date missing, the error is logged but the position is neither throttled nor given
        // a speed; it still becomes the last location below.
        if (!time || !lastTime) {
            Log::logErrors("ma - found date nil!!!");
        } else {
            // The absolute value keeps positions that arrive out of time order from giving a
            // negative interval.
            const double dt =
                std::abs(platform::toEpochSeconds(*time) - platform::toEpochSeconds(*lastTime));
            const double distance = last->getLocation().distance(location->getLocation());
            if (dt > 0) {
                speedDeclared = distance / dt;
            }
            // A dropped position never becomes the last location, so the next one is measured
            // against the older kept one. Example with a 5 s interval: a position at 0 s is kept,
            // one at 3 s is dropped, and one at 6 s is compared with 0 s and kept.
            if (dt < minimumInterval) {
                Log::logMotionActivity("less than 5 seconds... returning...");
                return;
            }
        }
    }
    setLastLocation(location);
    Log::logMotionActivity("requesting motion activity for location " + location->description());
    Log::logMotionActivity("speed declared: " + decimalText(speedDeclared));
    // A position with no date is fed to the speed engine as detected now.
    speed.newDetection(speedDeclared, time.value_or(platform::Clock::now()));
    prediction(location, description);
}

void MotionActivityManager::prediction(const std::shared_ptr<PositionModel>& location,
                                       LocationDescription description) {
    Log::logMotionActivity("prediction manager");
    // The chain runs sensors first, then fusion with the speed scores, then answer; location and
    // description travel in the captures.
    sensors.prediction([this, location, description](const SensorEngine::Results& values) {
        callbackSensors(values, [this, location, description](std::shared_ptr<ActivityInfo> d) {
            answer(location, description, d);
        });
    });
}

void MotionActivityManager::callbackSensors(
    const SensorEngine::Results& values,
    const std::function<void(std::shared_ptr<ActivityInfo>)>& prediction) {
    // Speed scores are taken at the moment the sensors answer, not at the position's time.
    const auto speedScores = speed.prediction(platform::Clock::now());
    if (Log::testing()) {
        Log::logMotionActivity("sensors: " + describe(values));
        Log::logMotionActivity("speed: " + describe(speedScores));
    }
    prediction(fuse(values, speedScores));
}

std::shared_ptr<ActivityInfo> MotionActivityManager::fuse(
    const SensorEngine::Results& sensorScores,
    const std::vector<std::shared_ptr<ActivityInfo>>& speedScores) {
    // Ordered by the types' integer values: equal scores go to the first type in that order.
    std::map<QVMotionType, std::shared_ptr<ActivityInfo>> fused;
    // The first item of a type is itself stored and scaled in place, so engine records are changed
    // and the winner is one of them. Example with weights 0.7 and 0.3: walking at 0.6 from the
    // sensors and 0.4 from speed fuses to 0.42 + 0.12 = 0.54.
    auto add = [&fused](const std::vector<std::shared_ptr<ActivityInfo>>& scores, double weight) {
        for (const auto& item : scores) {
            auto& entry = fused[item->activity()];
            if (!entry) {
                entry = item;
                entry->setValue(entry->value() * weight);
            } else {
                entry->setValue(entry->value() + weight * item->value());
            }
        }
    };
    add(sensorScores, sensorsWeight);
    add(speedScores, speedWeight);

    QVMotionType bestType = QVMotionType::unknown;
    // Starting below every real score lets any entry be picked, even one at 0; the later check
    // turns a best of 0 into no detection.
    double bestValue = -1.0;
    for (const auto& [type, entry] : fused) {
        if (entry->value() > bestValue) {
            bestType = type;
            bestValue = entry->value();
        }
    }
    // A best score of 0 means no engine saw anything (for instance every speed weight is 0 at
    // highway speeds while the sensors are unavailable): no detection either.
    if (bestValue > 0.0) {
        // The winner's start moves to the earliest start among both engines' items of the same
        // type; the winner is among them, so comparing it with itself changes nothing.
        auto chosen = fused.at(bestType);
        for (const auto& item : sensorScores) {
            if (item->activity() == bestType) {
                chosen->setStartingDate(std::min(chosen->startingDate(), item->startingDate()));
                Log::logMotionActivity("Changing starting sensors date into: " +
                                       platform::formatDateDescription(chosen->startingDate()));
            }
        }
        for (const auto& item : speedScores) {
            if (item->activity() == bestType) {
                chosen->setStartingDate(std::min(chosen->startingDate(), item->startingDate()));
                Log::logMotionActivity("Changing starting speed date into: " +
                                       platform::formatDateDescription(chosen->startingDate()));
            }
        }
        return chosen;
    }
    // A score of -1 marks no detection; answer recognises it by its negative value.
    auto none =
        std::make_shared<ActivityInfo>(QVMotionType::unknown, platform::distantPast(), -1.0, false);
    Log::logErrors("found unknonw activityInfo type!!!, valuesSpeed: " + describe(speedScores) +
                   ", valuesSensor: " + describe(sensorScores));
    return none;
}

void MotionActivityManager::answer(const std::shared_ptr<PositionModel>& location,
                                   LocationDescription description,
                                   const std::shared_ptr<ActivityInfo>& detection) {
    Log::logMotionActivity("new motion activity detected: " + detection->description() +
                           ", while last was: " + describe(lastDetection()) + "\n\n");
    // A found detection takes its own type; the -1 result keeps the last detected type, or still
    // when there is none, and leaves the last detection untouched.
    if (detection->value() >= 0.0) {
        location->setMotionType(detection->activity());
        callbackChangedActivity(detection);
        setLastDetection(detection);
    } else {
        auto last = lastDetection();
        detection->setActivity(last ? last->activity() : QVMotionType::still);
        location->setMotionType(detection->activity());
    }
    // The position flow hears of the position on both paths, after its motion type is set.
    positionFlow().callbackMotionManager(location, description);
}

// --- Change handling ----------------------------------------------------------------------------

void MotionActivityManager::callbackChangedActivity(
    const std::shared_ptr<ActivityInfo>& detection) {
    // Background time is started first and stopped on both ways out of this method.
    identifierTime = ManagerBackgroundTime::start(keyTimeIdentifier);
    auto last = lastDetection();
    Log::logMotionActivity("possible activity detected: " + detection->activity().getDescription() +
                           ", while last was: " + describe(last));
    // The same activity again pushes, stores and announces nothing; answer still stores the new
    // record as the last detection afterwards.
    if (last && last->activity() == detection->activity()) {
        Log::logMotionActivity("same activity: returning");
        Log::logBehaviour("same activity: returning");
        ManagerBackgroundTime::stop(identifierTime, keyTimeIdentifier);
        return;
    }
    const std::string key = TriggeringActivity::getRepresentation(detection->activity());
    Log::logHistoryLocations("MotionActivityEngine - detected " + detection->description());
    Log::logBehaviour("looking for registered activity");
    Log::logPushMa("request push for: " + detection->description());
    PushMotionActivity::shared().pushMotionActivity(detection);
    // The change is stored before any host class hears of it: a relaunch goes on from it rather
    // than telling the host again.
    PersistentManager::shared().storeString(Costants::CURRENT_ACTIVITY, key);
    // `last` was read before this call, so the hosts below receive the previous activity as the
    // one that finished.
    setLastDetection(detection);

    if (auto table = PersistentManager::shared().readRegisteredActivity()) {
        Log::logBehaviour("current registrations: " + TriggeringActivity::description(*table));
        auto names = table->find(key);
        // Hosts are told only when a previous detection exists and the key has registrations, so
        // the first detection is stored without an announcement. Names that resolve to no class,
        // or to one that is not a QVActivityDelegate, are skipped.
        if (last && names != table->end()) {
            ClassRegistrationsUtility classUtility;
            for (const auto& name : names->second) {
                auto cls = classUtility.getClassByName(name);
                if (!cls) {
                    continue;
                }
                if (auto host = cls->instantiateAs<QVActivityDelegate>()) {
                    sendCallback(*host, *last, *detection);
                }
            }
        }
    }
    Log::logHistoryLocations("activityDetector - returning to locationUtility");
    ManagerBackgroundTime::stop(identifierTime, keyTimeIdentifier);
}

void MotionActivityManager::sendCallback(QVActivityDelegate& host, const ActivityInfo& last,
                                         const ActivityInfo& detection) {
    // The finished activity runs from its own start to the new detection's start; the started one
    // has no end yet.
    auto finished = std::make_shared<QVMotionActivity>(last.activity(), last.startingDate(),
                                                       detection.startingDate());
    auto started = std::make_shared<QVMotionActivity>(detection.activity(),
                                                      detection.startingDate(), std::nullopt);
    // The host is called through the ActivityClass hand-off with the started record first.
    platform::handOver(platform::HandOff::ActivityClass,
                       [&] { host.onActivityChangedWithStarted(started, finished); });
}

}  // namespace quorvel
