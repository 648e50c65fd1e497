#pragma once
// The upload queue of activity changes. The fusion hands it the record of every change; changes
// to still and changes that start before the last accepted one are dropped. A change is queued
// for upload when it started before the confirmation time of the visit engine's last accepted
// position (the last time the device was known there); otherwise it waits, and is handed to the
// queue when a later position or confirmation is released (pingLocationPushed) or when the next
// change supersedes it. Every change accepted for the queue, and every accepted
// position, sends the head of the queue (at most 26 records) when no upload is in flight; records
// the backend echoes are removed. A persisted free flag and the time of the last send guard
// against two uploads at once; a send older than 1800 s no longer blocks. A flag left closed by an
// earlier launch blocks nothing: the process that sent that upload is gone, and its answer with
// it (an answer opens the flag).
//
// The whole state is in the store and survives a relaunch: "PushMotionActivity.Wait" and
// "PushMotionActivity.Last" (stored records), "PushMotionActivity.queue" (list of stored
// records, oldest first, at most `maxQueueLength`: the oldest are dropped; the host's console
// hears of it once until an answer takes records off the queue, and then, or when the
// application ends, of how many changes went in all; one that open uploads still carry counts
// once none of them brought it to the backend, or when the application ends first),
// "PushMotionActivity.semaphor" (Bool, true while no upload is in flight) and
// "PushMotionActivity.dateSemaphor" (Date of the last send).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/OverflowStreak.h"
#include "platform/app/Application.h"
#include "platform/clock/Clock.h"
#include "positions/ActivityInfo.h"
#include "positions/PositionPersistence.h"

namespace quorvel {

class PositionModel;

class PushMotionActivity {
public:
    static PushMotionActivity& shared();

    /// Records kept in the queue at most; the oldest go first.
    static constexpr std::size_t maxQueueLength = 500;
    /// Records sent in one request at most.
    static constexpr std::size_t batchLength = 26;
    /// Seconds after which a send that never completed no longer blocks the next.
    static constexpr double lockTimeout = 1800.0;

    const std::string keyTimeIdentifier = "QV-PushMotionActivity";
    const std::string keyWait = "PushMotionActivity.Wait";
    const std::string keyLast = "PushMotionActivity.Last";
    const std::string keyQueue = "PushMotionActivity.queue";
    const std::string keySemaphor = "PushMotionActivity.semaphor";
    const std::string keyDateSemaphor = "PushMotionActivity.dateSemaphor";

    /// The one entry point: a detected change of activity. Marks `ma` itself as the newest.
    void pushMotionActivity(const std::shared_ptr<ActivityInfo>& ma);
    /// A position the visit engine released: sends the queue, and queues the waiting record when
    /// it started before the position's confirmation time.
    void pingLocationPushed(const PositionModel& location);
    /// Appends a record unless one with the same start is queued.
    void appendToQueue(const std::shared_ptr<ActivityInfo>& ma);
    /// Clears `isLast` on every queued record (and in the stored list).
    void resetIsLast();
    /// The completion of an upload; `upload` is its number when this process sent it.
    void callbackPushMas(const std::optional<nlohmann::json>& response, std::int64_t statusCode,
                         std::optional<std::uint64_t> upload = std::nullopt);

    // The persisted state (loaded on first read, written through on every set).
    std::shared_ptr<ActivityInfo> wait();
    void setWait(std::shared_ptr<ActivityInfo> record);
    std::shared_ptr<ActivityInfo> last();
    void setLast(std::shared_ptr<ActivityInfo> record);
    const std::vector<std::shared_ptr<ActivityInfo>>& queue();
    void setQueue(std::vector<std::shared_ptr<ActivityInfo>> records);
    bool semaphor();
    void setSemaphor(bool free);
    std::optional<platform::TimePoint> dateSemaphor();
    void setDateSemaphor(std::optional<platform::TimePoint> date);

    PushMotionActivity(const PushMotionActivity&) = delete;
    PushMotionActivity& operator=(const PushMotionActivity&) = delete;

private:
    PushMotionActivity() = default;

    /// Sends the head of the queue when the gate is open.
    void pushQueue();
    bool gateOpen();
    std::string queueDescription();
    /// Upload `upload` answered, echoing the starts `echoed`: what the overflow dropped while it
    /// carried it reached the backend if echoed, and counts as dropped once no open upload is left
    /// to bring it.
    void settleCarried(std::uint64_t upload, const std::set<std::string>& echoed);

    std::optional<platform::BackgroundTaskId> identifierTime;
    ActivityInfoPersistence _wait{keyWait};
    ActivityInfoPersistence _last{keyLast};
    std::optional<std::vector<std::shared_ptr<ActivityInfo>>> _queue;
    std::optional<bool> _semaphor;
    /// This process closed the flag and has not opened it since: a closed flag it finds otherwise
    /// was left by an earlier launch.
    bool closedHere = false;
    DatePersistence _dateSemaphor{keyDateSemaphor};
    /// The uploads of this process not answered yet, by number: the starts of what each carries.
    /// An upload older than the flag's time-out may still be open beside a newer one.
    std::map<std::uint64_t, std::vector<std::string>> uploadsOpen;
    std::uint64_t uploadsSent = 0;
    /// Records the overflow dropped while open uploads carried them, by start: how many of those
    /// uploads have not answered yet.
    std::map<std::string, std::size_t> carriedAway;
    /// The overflow since an answer last took records off the queue.
    OverflowStreak overflow{{.queue = "activity queue",
                             .held = std::to_string(maxQueueLength) + " changes",
                             .record = "activity change",
                             .records = "activity changes",
                             .destination = "the backend",
                             .answer = "an upload",
                             .meanwhile = "every change more drops the oldest again"}};
};

}  // namespace quorvel
