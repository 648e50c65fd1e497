/*
 * Holds and uploads the queue of activity changes. The persisted accessors load from
 * PersistentManager on first read and write back on every set. pushMotionActivity and
 * pingLocationPushed decide whether a change waits or enters the queue. In this file only
 * pushQueue calls the backend: it checks the gate, closes it, sends at most batchLength records
 * and gives the upload a number. callbackPushMas reopens the gate, removes the queued records
 * whose start the backend echoed, and settles the records the overflow dropped while open uploads
 * still carried them; uploadsOpen and carriedAway live only in memory.
 */
#include "motion/PushMotionActivity.h"

#include <algorithm>
#include <cmath>

#include "base/CostantsApi.h"
#include "base/ManagerBackgroundTime.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/location/Location.h"
#include "platform/runtime/ProcessState.h"
#include "positions/LastAcceptedPositions.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"
#include "storage/PersistentManager.h"
#include "transport/ModuleRegisteredConn.h"

namespace quorvel {

using platform::TimePoint;

PushMotionActivity& PushMotionActivity::shared() {
    static platform::ProcessSlot<PushMotionActivity> slot;
    return *slot.get([] { return new PushMotionActivity; });
}

// --- Persisted state ----------------------------------------------------------------------------

std::shared_ptr<ActivityInfo> PushMotionActivity::wait() {
    return _wait.get();
}

void PushMotionActivity::setWait(std::shared_ptr<ActivityInfo> record) {
    _wait.set(std::move(record));
}

std::shared_ptr<ActivityInfo> PushMotionActivity::last() {
    return _last.get();
}

void PushMotionActivity::setLast(std::shared_ptr<ActivityInfo> record) {
    _last.set(std::move(record));
}

// Read from the store only once per process. With no stored list the queue starts empty; otherwise
// each stored text is decoded in order, so the oldest record stays first.
const std::vector<std::shared_ptr<ActivityInfo>>& PushMotionActivity::queue() {
    if (!_queue) {
        _queue.emplace();
        if (auto texts = PersistentManager::shared().readListString(keyQueue)) {
            for (const auto& text : *texts) {
                _queue->push_back(ActivityInfo::fromJson(text));
            }
        }
    }
    return *_queue;
}

// Replaces the cached queue and rewrites the whole stored list. A record whose toJson gives
// nothing stays in memory but is not written, so it is gone after a relaunch.
void PushMotionActivity::setQueue(std::vector<std::shared_ptr<ActivityInfo>> records) {
    _queue = std::move(records);
    std::vector<std::string> texts;
    texts.reserve(_queue->size());
    for (const auto& record : *_queue) {
        if (auto text = record->toJson()) {
            texts.push_back(std::move(*text));
        }
    }
    PersistentManager::shared().storeListString(keyQueue, texts);
}

bool PushMotionActivity::semaphor() {
    if (!_semaphor) {
        _semaphor = PersistentManager::shared().readBool(keySemaphor);
    }
    return *_semaphor;
}

// Closing marks the flag as this process's own, which lets gateOpen tell it apart from a flag left
// closed by an earlier launch; opening clears the mark.
void PushMotionActivity::setSemaphor(bool free) {
    _semaphor = free;
    closedHere = !free;
    PersistentManager::shared().storeBool(keySemaphor, free);
}

std::optional<TimePoint> PushMotionActivity::dateSemaphor() {
    return _dateSemaphor.date();
}

void PushMotionActivity::setDateSemaphor(std::optional<TimePoint> date) {
    _dateSemaphor.setDate(date);
}

std::string PushMotionActivity::queueDescription() {
    std::string text = "[";
    for (const auto& record : queue()) {
        // text.size() > 1 means something already follows the bracket; two records give "[a, b]".
        text += (text.size() > 1 ? ", " : "") + record->description();
    }
    return text + "]";
}

// --- Changes ------------------------------------------------------------------------------------

void PushMotionActivity::pushMotionActivity(const std::shared_ptr<ActivityInfo>& ma) {
    Log::logPushMa("\n\nreceived new ma to push: " + ma->description());
    // A change to still is never uploaded, and it does not replace the last record either.
    if (ma->activity() == QVMotionType::still) {
        Log::logPushMa("discarding: still");
        return;
    }
    // Only an earlier start is discarded; a change that starts at the same moment as the last one
    // goes on.
    if (auto previous = last();
        previous && platform::toEpochSeconds(ma->startingDate()) <
                        platform::toEpochSeconds(previous->startingDate())) {
        Log::logPushMa("discarding: startingDate previous than last sent");
        return;
    }
    setLast(ma);
    // Runs before `ma` is marked, so after this step `ma` is the only record flagged as newest,
    // and the superseded waiting record is queued with the flag cleared.
    resetIsLast();
    // A waiting record superseded by this change is handed to the queue, not dropped.
    if (auto waiting = wait()) {
        waiting->setIsLast(false);
        Log::logPushMa("handing waiting ma to the queue: " + waiting->description());
        appendToQueue(waiting);
    }
    ma->setIsLast(true);
    setWait(nullptr);

    auto lastAccepted = LastAcceptedPositions::shared().lastAccepted.position();
    // With no accepted position, `ma` ends up neither queued nor waiting, because the waiting slot
    // was already cleared above; it survives only as `last`.
    if (!lastAccepted) {
        return;
    }
    // The confirmation time: during a stay the engine re-releases the same position confirmed
    // later and later, and a change that started while the device was still there is covered.
    if (ma->startingDate() < lastAccepted->confirmAt) {
        Log::logPushMa("good, gonna push queue");
        appendToQueue(ma);
        pushQueue();
    } else {
        Log::logPushMa("put in wait");
        Log::logPushMa("ma: " + platform::formatDateDescription(ma->startingDate()));
        Log::logPushMa("last pushed: " + platform::formatDateDescription(lastAccepted->confirmAt));
        setWait(ma);
    }
}

void PushMotionActivity::pingLocationPushed(const PositionModel& location) {
    pushQueue();
    auto waiting = wait();
    // The confirmation time comes first, and the position's own timestamp is used when there is
    // none.
    auto time = readableConfirmedAt(location);
    if (!time) {
        time = location.getDateFromTimestamp();
    }
    if (waiting && time && waiting->startingDate() < *time) {
        Log::logPushMa("position accepted after the waiting ma, queueing it: " +
                       waiting->description());
        appendToQueue(waiting);
        setWait(nullptr);
        // When the first pushQueue sent an upload, the gate is closed now and this call stops
        // there; the waiting record then goes out with a later send.
        pushQueue();
    }
}

void PushMotionActivity::appendToQueue(const std::shared_ptr<ActivityInfo>& ma) {
    // `auto` makes a copy, so the stored queue changes only through setQueue below.
    auto records = queue();
    for (const auto& queued : records) {
        // Duplicates are found by an exact match of the time point, while echo removal compares
        // the formatted text.
        if (queued->startingDate() == ma->startingDate()) {
            Log::logPushMa("ma already in queue " + ma->description() + ", returning");
            return;
        }
    }
    records.push_back(ma);
    std::size_t dropped = 0;
    std::size_t carried = 0;
    // Example: 500 records are queued, one more arrives, so there are 501 and the oldest is
    // removed. If two open uploads list its start, carriedAway records it with 2 and it counts as
    // carried. If no upload lists it, or its start is already in carriedAway, it counts as
    // dropped.
    while (records.size() > maxQueueLength) {
        Log::logPushMa("queue full, dropping the oldest ma: " + records.front()->description());
        // An open upload that carries it may still bring it to the backend.
        const std::string start = QVDateFormatter::stringFromDate(records.front()->startingDate());
        std::size_t carriers = 0;
        for (const auto& [upload, starts] : uploadsOpen) {
            carriers += std::find(starts.begin(), starts.end(), start) != starts.end() ? 1 : 0;
        }
        if (carriers > 0 && carriedAway.emplace(start, carriers).second) {
            ++carried;
        } else {
            ++dropped;
        }
        records.erase(records.begin());
    }
    setQueue(std::move(records));
    // The counts go to the overflow streak only after the shortened queue has been stored.
    overflow.dropped(dropped);
    overflow.carried(carried);
}

void PushMotionActivity::resetIsLast() {
    // The records are shared, so setIsLast changes the cached objects in place; `changed` only
    // decides whether the store needs rewriting.
    bool changed = false;
    for (const auto& record : queue()) {
        changed = changed || record->isLast();
        record->setIsLast(false);
    }
    // Written at once: a flag cleared only in memory would come back after a relaunch.
    if (changed) {
        setQueue(queue());
    }
}

// --- Upload
// ---------------------------------------------------------------------------------------

bool PushMotionActivity::gateOpen() {
    if (semaphor()) {
        return true;
    }
    // A closed flag with no stored send time blocks nothing.
    auto locked = dateSemaphor();
    if (!locked) {
        return true;
    }
    if (!closedHere) {
        // Left by an earlier launch: the process that sent the upload is gone, and its answer with
        // it. The flag counts as open now, as it would once the send were 1800 s old.
        Log::logPushMa("the semaphor closed at " + QVDateFormatter::stringFromDate(*locked) +
                       " by an earlier launch counts as open");
        return true;
    }
    // std::abs measures the distance either way, so a clock set back also counts. Example: closed
    // at 12:00:00, it is still closed at 12:29:00 (1740 s) and opens at 12:30:01 (1801 s > 1800).
    return std::abs(platform::toEpochSeconds(platform::Clock::now()) -
                    platform::toEpochSeconds(*locked)) > lockTimeout;
}

void PushMotionActivity::pushQueue() {
    Log::logPushMa(std::string("pushing queue, semaphor: ") + (semaphor() ? "true" : "false"));
    if (queue().empty()) {
        Log::logPushMa("queue empty");
        return;
    }
    if (!gateOpen()) {
        Log::logPushMa("semafor red...");
        return;
    }
    // identifierTime always holds the newest task. The completion clears it only when it still
    // names the same task, so the answer to an older upload leaves a newer upload's id alone.
    const auto task = ManagerBackgroundTime::start(keyTimeIdentifier);
    identifierTime = task;
    setSemaphor(false);
    setDateSemaphor(platform::Clock::now());
    std::vector<ActivityInfo> batch;
    const std::size_t count = std::min(queue().size(), batchLength);
    // Pre-increment numbers uploads from 1. The carried starts are registered before the send, so
    // an overflow during the flight can see them.
    const std::uint64_t upload = ++uploadsSent;
    auto& starts = uploadsOpen[upload];
    for (std::size_t i = 0; i < count; ++i) {
        batch.push_back(*queue()[i]);
        starts.push_back(QVDateFormatter::stringFromDate(queue()[i]->startingDate()));
    }
    Log::logPushMa("pushing values: " + queueDescription());
    ModuleRegisteredConn::sharedInstance().pushMotionActivities(
        batch,
        [this, task, upload](std::optional<nlohmann::json> response, std::int64_t statusCode) {
            // Each upload ends the background task it began.
            ManagerBackgroundTime::stop(task, keyTimeIdentifier);
            if (identifierTime == task) {
                identifierTime.reset();
            }
            callbackPushMas(response, statusCode, upload);
        });
}

void PushMotionActivity::callbackPushMas(const std::optional<nlohmann::json>& response,
                                         std::int64_t statusCode,
                                         std::optional<std::uint64_t> upload) {
    Log::logPushMa("callback: " + std::to_string(statusCode));
    Log::logPushMa("response: " + (response ? response->dump() : std::string("nil")));
    Log::logPushMa("while in queue: " + queueDescription());
    // The gate opens on every answer, including errors and non-object bodies; only the removal
    // below depends on success.
    setSemaphor(true);
    std::size_t removed = 0;
    std::set<std::string> echoedStarts;
    // Records are removed only for a status below 300 with an object body that has an "items"
    // array; any other answer leaves the queue as it was.
    if (statusCode < CostantsApi::STATUS_CODE_300 && response && response->is_object()) {
        auto items = response->find("items");
        if (items != response->end() && items->is_array()) {
            for (const auto& element : *items) {
                if (!element.is_object()) {
                    continue;
                }
                auto ac = ActivityInfo::fromElement(element);
                Log::logPushMa("iterating ac over: " + ac->description());
                Log::logPushMa("iterating el over: " + element.dump());
                const std::string echoed = QVDateFormatter::stringFromDate(ac->startingDate());
                echoedStarts.insert(echoed);
                // The scan runs backwards, so erasing index i does not shift the records still to
                // be visited. Every queued record whose formatted start equals the echoed one is
                // removed, and each removal rewrites the store.
                for (std::size_t i = queue().size(); i-- > 0;) {
                    if (QVDateFormatter::stringFromDate(queue()[i]->startingDate()) == echoed) {
                        Log::logPushMa("removing: " + queue()[i]->description());
                        auto records = queue();
                        records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
                        setQueue(std::move(records));
                        ++removed;
                    }
                }
            }
            Log::logPushMa("done iterating");
        }
    }
    Log::logPushMa("after in queue: " + queueDescription());
    // An answer without an upload number settles nothing that was carried.
    if (upload) {
        settleCarried(*upload, echoedStarts);
    }
    // The streak is answered only when this answer actually took records off the queue.
    if (removed > 0) {
        overflow.answered();
    }
}

// Example: start S was dropped while uploads 3 and 4 carried it, so carriedAway[S] is 2. Upload 3
// answers without S, and the count falls to 1 with nothing settled. If upload 4 then echoes S, S
// is settled and not lost; if upload 4 also leaves S out, the count reaches 0 and S is settled as
// lost.
void PushMotionActivity::settleCarried(std::uint64_t upload, const std::set<std::string>& echoed) {
    auto open = uploadsOpen.find(upload);
    if (open == uploadsOpen.end()) {
        return;
    }
    std::size_t settled = 0;
    std::size_t lost = 0;
    for (const auto& start : open->second) {
        auto carried = carriedAway.find(start);
        if (carried == carriedAway.end()) {
            continue;
        }
        if (echoed.contains(start)) {
            carriedAway.erase(carried);
            ++settled;
        } else if (--carried->second == 0) {
            carriedAway.erase(carried);
            ++settled;
            ++lost;
        }
    }
    // The upload is forgotten whether or not any of its starts were carried.
    uploadsOpen.erase(open);
    overflow.settled(settled, lost);
}

}  // namespace quorvel
