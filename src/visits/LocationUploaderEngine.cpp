/*
 * Turns arriving positions into uploads, one backend call at a time. Positions are wrapped with
 * their timestamp and confirmation time: one newer than the last arrived joins the queue, and one
 * with the last pushed position's timestamp but a later confirmation becomes the waiting patch.
 * sendToServer sends that patch (a PATCH of "confirmedAt") before any queued batch (a POST), and
 * stamps the call with its epoch second, stored in intDateSendingPending, which the answer must
 * echo. A success folds the backend's copies back and calls sendToServer again, draining the queue
 * call by call; failures and lost calls return through scheduleRetry.
 */
#include "visits/LocationUploaderEngine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "base/ManagerBackgroundTime.h"
#include "consents/ConsentsStatus.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/ProcessState.h"
#include "storage/PersistentManager.h"
#include "transport/ModuleRegisteredConn.h"
#include "visits/PositionUploadEvaluator.h"

namespace quorvel {

namespace {

// Whole epoch seconds, truncated: this value is both the pending stamp and the call id echoed in
// answers, so the two compare as integers.
std::int64_t nowSeconds() {
    return static_cast<std::int64_t>(std::trunc(platform::toEpochSeconds(platform::Clock::now())));
}

/// Seconds a request may stay unanswered before it counts as lost.
std::int64_t guardSeconds() {
    // The constant is negated; every use in this file treats the result as a positive number of
    // seconds, both as an age limit and as a timer length.
    return static_cast<std::int64_t>(-LocationUploaderConst::maxWaintingForCallback);
}

std::string describe(const std::shared_ptr<PositionModelWrapped>& wrapped) {
    return wrapped ? wrapped->description() : "Nil";
}

/// The position wrapped with its two times; nothing without a timestamp.
std::shared_ptr<PositionModelWrapped> wrap(const std::shared_ptr<PositionModel>& position) {
    // Both times must be present; callers treat the null result as an unusable position (logged on
    // arrival, passed over by lastArrivedCalculated).
    auto timestamp = position->getDateFromTimestamp();
    auto confirmedAt = position->getConfirmedAt();
    if (!timestamp || !confirmedAt) {
        return nullptr;
    }
    return std::make_shared<PositionModelWrapped>(position, *timestamp, *confirmedAt);
}

/// A 4xx answer that says nothing against the batch itself: authorisation, time-out, rate limit.
bool isRetryableClientError(std::int64_t status) {
    // On these statuses the callbacks keep the batch or the patch; on any other 4xx they drop what
    // was sent.
    return status == 401 || status == 403 || status == 408 || status == 429;
}

bool isClientError(std::int64_t status) {
    return status >= 400 && status <= 499;
}

/// A backend time in the wire's text, whatever form the backend wrote it in (a fraction of a
/// second, an offset): copies are matched to what was sent by this text. Nothing when it does not
/// read.
std::optional<std::string> wireText(const std::string& text) {
    // Parse, then reformat: two spellings of one instant end up as the single text this side
    // sends, so matching by text equality works.
    if (auto date = QVDateFormatter::backendDateFromString(text)) {
        return QVDateFormatter::stringFromDate(*date);
    }
    return std::nullopt;
}

/// A backend copy with its "timestamp" (and "confirmedAt", when given as a text) rewritten as
/// wire times; false when one of them does not read.
bool withWireTimes(PositionModel& position) {
    // values() is edited in place. Both times are parsed before either is written, so a false
    // result leaves the copy untouched; a "confirmedAt" that is absent or not text is left as it
    // is.
    auto& values = position.values();
    auto timestamp = values.find("timestamp");
    if (timestamp == values.end() || !timestamp->is_string()) {
        return false;
    }
    auto timestampText = wireText(timestamp->get<std::string>());
    if (!timestampText) {
        return false;
    }
    auto confirmed = values.find("confirmedAt");
    if (confirmed != values.end() && confirmed->is_string()) {
        auto confirmedText = wireText(confirmed->get<std::string>());
        if (!confirmedText) {
            return false;
        }
        *confirmed = *confirmedText;
    }
    *timestamp = *timestampText;
    return true;
}

}  // namespace

// One engine per process, created by the slot on first use; the callbacks and timers below capture
// this instance, so they rely on it outliving them.
LocationUploaderEngine& LocationUploaderEngine::shared() {
    static platform::ProcessSlot<LocationUploaderEngine> slot;
    return *slot.get([] { return new LocationUploaderEngine; });
}

LocationUploaderEngine::LocationUploaderEngine() = default;

// Returns copies of the queued models, so a caller cannot change the queue through them.
std::vector<PositionModel> LocationUploaderEngine::getInternalQueue() const {
    std::vector<PositionModel> positions;
    for (const auto& position : queue.getQueue()) {
        positions.push_back(*position);
    }
    return positions;
}

// --- Arrival -------------------------------------------------------------------------------------

void LocationUploaderEngine::newPositionsArrived(
    const std::vector<std::shared_ptr<PositionModel>>& positions, const std::string& from) {
    std::string listing;
    for (const auto& position : positions) {
        listing += "\n" + (position ? position->descriptionShort() : std::string("nil"));
    }
    Log::logLocationUploaderEngine("newPositionsArrived - " + from +
                                   " - count: " + std::to_string(positions.size()) + listing);
    // Without any consent nothing is queued or sent. Only the batch's last element is kept, and
    // when it wraps it replaces whatever was kept before, so at most one position waits for
    // consent.
    if (!ConsentsStatus::shared().atLeastOneOfTheConsensIsTrue()) {
        if (!positions.empty() && positions.back()) {
            if (auto wrapped = wrap(std::make_shared<PositionModel>(positions.back()->copy()))) {
                lastArrivedWithoutConsent.setPosition(wrapped);
            }
        }
        Log::logLocationUploaderEngine("No consents to send to server: - STOP");
        return;
    }
    // One transaction, so the kept position, its removal and the new batch persist together. The
    // kept one is fed first: processed after a newer position of this batch, it would be discarded
    // as older than the last arrived.
    PersistentManager::shared().performInTransaction([&] {
        if (auto kept = lastArrivedWithoutConsent.position()) {
            newPositionArrivedInternal(kept->positionModel);
            lastArrivedWithoutConsent.delete_();
        }
        for (const auto& position : positions) {
            if (position) {
                newPositionArrivedInternal(position);
            }
        }
    });
    // Every arrival tries a send; sendToServer itself refuses while a call is pending.
    sendToServer(SendToServerFrom::InternalNewPositions);
}

void LocationUploaderEngine::newPositionArrivedInternal(
    const std::shared_ptr<PositionModel>& position) {
    // A new model built from copy() is what gets stored, not the caller's shared instance.
    auto wrapped = wrap(std::make_shared<PositionModel>(position->copy()));
    if (!wrapped) {
        Log::logLocationUploaderEngine(
            "LocationUploaderEngine - impossible - new position don't have timestamp or "
            "confirmAt");
    } else {
        // Order rule: with nothing arrived before, take it; an earlier timestamp than the last
        // arrived is dropped; an equal or later one goes on. With the last arrived at 10:00, one
        // at 09:59 is dropped and one at 10:00 again reaches processNewPosition.
        auto lastArrived = lastArrivedCalculated();
        if (!lastArrived) {
            processNewPosition(wrapped);
        } else if (wrapped->timestamp < lastArrived->timestamp) {
            Log::logLocationUploaderEngine(
                "LocationUploaderEngine - position older than the last arrived, discarded: " +
                wrapped->description());
        } else {
            // Before adding, a batch's worth of the oldest positions and any waiting patch are
            // dropped when the queue is over its limit.
            if (checkIfQueueIsFull()) {
                deleteWaitingPatchAndFirstPositions(
                    LocationUploaderConst::maxNumberOfPositionsToSend);
            }
            processNewPosition(wrapped);
        }
    }
    printStateQueuesWtihMassage("After Updating State is:\n");
}

bool LocationUploaderEngine::checkIfQueueIsFull() const {
    // Strictly greater: with a limit of N, an arrival at N entries still adds one (N+1), and the
    // next arrival finds N+1 and triggers the drop.
    return queue.count() > LocationUploaderConst::maxNumberOfPositionsInQueue;
}

void LocationUploaderEngine::deleteWaitingPatchAndFirstPositions(std::size_t numberOfPositions) {
    Log::logLocationUploaderEngine("LocationUploaderEngine - queue full, dropping the patch and " +
                                   std::to_string(numberOfPositions) + " positions");
    // Capped by the queue size, so the reported count never exceeds what the queue holds.
    const std::size_t dropped = std::min(numberOfPositions, queue.count());
    // The POST in flight may still bring those it carries to the backend.
    std::size_t carried = 0;
    // callAwaited set means this process still waits for the POST's answer. Dropped front
    // positions listed in sending (the timestamps that POST carried) may still reach the backend,
    // so they are counted as carried and settled later by settleCarried instead of being reported
    // lost now.
    if (callAwaited) {
        for (const auto& position : queue.readUpTo(numberOfPositions)) {
            const std::string timestamp = position->getTimestamp().value_or("");
            if (std::find(sending.begin(), sending.end(), timestamp) != sending.end()) {
                carriedAway.push_back(timestamp);
                ++carried;
            }
        }
    }
    // The patch is deleted in every case; whether one existed only changes the report.
    const bool patchDropped = waintingPatch.position() != nullptr;
    waintingPatch.delete_();
    queue.removeUpto(numberOfPositions);
    overflow.dropped(dropped - carried, patchDropped ? "; the confirmation that waited for the "
                                                       "last uploaded position was dropped too"
                                                     : "");
    overflow.carried(carried);
}

void LocationUploaderEngine::processNewPosition(
    const std::shared_ptr<PositionModelWrapped>& wrapped) {
    // A timestamp equal to the last pushed one means the backend already holds this position: only
    // a later confirmation can matter, and it goes as a patch instead of a new queue entry.
    auto pushed = lastPushed.position();
    if (pushed && wrapped->timestamp == pushed->timestamp) {
        updatePatchIfNecessary(wrapped, pushed);
        return;
    }
    queue.addOrUpdateLast(wrapped->positionModel);
}

void LocationUploaderEngine::updatePatchIfNecessary(
    const std::shared_ptr<PositionModelWrapped>& wrapped,
    const std::shared_ptr<PositionModelWrapped>& lastPushedPos) {
    // An equal or earlier confirmation adds nothing the backend lacks.
    if (wrapped->confirmAt <= lastPushedPos->confirmAt) {
        Log::logLocationUploaderEngine(
            "LocationUploaderEngine - confirmAt not later than the last pushed one, ignored");
        return;
    }
    // The backend id of the pushed copy is set on the new model, since the PATCH addresses the
    // position by it; without one no patch can be built.
    auto id = lastPushedPos->positionModel->getId();
    if (!id) {
        Log::logLocationUploaderEngine(
            "LocationUploaderEngine - impossible - no device id in last pushed - error");
        return;
    }
    wrapped->positionModel->setId(id);
    updateWaitingPatchIfNecessary(wrapped);
}

void LocationUploaderEngine::updateWaitingPatchIfNecessary(
    const std::shared_ptr<PositionModelWrapped>& wrapped) {
    // Only the latest confirmation of one timestamp is kept: with a patch confirmed at 10:05, one
    // at 10:07 replaces it and one at 10:04 is ignored.
    auto patch = waintingPatch.position();
    if (!patch) {
        waintingPatch.setPosition(wrapped);
    } else if (patch->timestamp != wrapped->timestamp) {
        Log::logErrors(
            "LocationUploaderEngine - impossible - waitingPatch and positionWrapped not same "
            "timestamp - error");
    } else if (wrapped->confirmAt > patch->confirmAt) {
        waintingPatch.setPosition(wrapped);
    } else {
        Log::logLocationUploaderEngine(
            "LocationUploaderEngine - confirmAt not later than the waiting patch, ignored");
    }
}

// The last arrived is derived, not stored: the queue's tail, else the waiting patch, else the last
// pushed position. A tail that does not wrap falls through to the patch.
std::shared_ptr<PositionModelWrapped> LocationUploaderEngine::lastArrivedCalculated() {
    if (auto last = queue.readLast()) {
        if (auto wrapped = wrap(last)) {
            return wrapped;
        }
    }
    if (auto patch = waintingPatch.position()) {
        return patch;
    }
    return lastPushed.position();
}

// --- Sending -------------------------------------------------------------------------------------

void LocationUploaderEngine::sendToServer(const std::string& from) {
    Log::logLocationUploaderEngine("sendToServer - " + from);
    // A pending call blocks any new one; scheduleRetry arranges the next look, and does nothing if
    // a timer already runs.
    if (!checkDateSendingPending()) {
        Log::logLocationUploaderEngine("sendToServer - stop - sending in progress");
        scheduleRetry();
        return;
    }
    auto patch = waintingPatch.position();
    auto pushed = lastPushed.position();
    // The evaluator judges from the queue, the patch and the last pushed position; with nothing
    // needed the background task ends.
    if (!PositionUploadEvaluator::isUploadNeeded(queue.getQueue(), patch, pushed)) {
        Log::logLocationUploaderEngine("sendToServer - stop - sending not necessary");
        stopBackgroundTask();
        return;
    }
    // A waiting patch goes before the queue, so while it waits no POST is sent.
    if (patch) {
        if (checkSendPatch(*patch)) {
            Log::logLocationUploaderEngine("sendToServer - send patch");
            startBackgroundTask();
            sendPatch(patch);
            return;
        }
        // A patch that can never be sent would hold back every POST: it goes, and the queue is
        // judged without it.
        Log::logLocationUploaderEngine("sendToServer - ERROR - waitingPatch not deleted");
        waintingPatch.delete_();
        if (!PositionUploadEvaluator::isUploadNeeded(queue.getQueue(), nullptr, pushed)) {
            Log::logLocationUploaderEngine("sendToServer - stop - sending not necessary");
            stopBackgroundTask();
            return;
        }
    }
    // Also reached with the patch just deleted, so the queue can still be empty here.
    if (queue.isEmpty()) {
        Log::logLocationUploaderEngine("sendToServer - empty queue - stop");
        stopBackgroundTask();
        return;
    }
    // The background task spans the call and ends when idle, on failure or on a refused answer;
    // startBackgroundTask keeps at most one.
    startBackgroundTask();
    sendQueue();
}

// True when a new call may go. A stamp of 0 means nothing is pending; any other stamp is judged by
// who sent it and by its age.
bool LocationUploaderEngine::checkDateSendingPending() {
    const std::int64_t stamp = intDateSendingPending.value();
    if (stamp == 0) {
        return true;
    }
    const std::int64_t age = nowSeconds() - stamp;
    // callAwaited equal to the stored stamp means this process sent that call and has had no
    // answer yet.
    if (callAwaited == stamp) {
        // This process still waits for the answer. A call the transport holds back (offline, no
        // token, not registered) is taken back and sent afresh once the guard's time is up; one
        // already sent always gets its answer, so it keeps the guard.
        if (std::abs(age) >= guardSeconds() &&
            ModuleRegisteredConn::sharedInstance().withdrawWaitingCall(stamp)) {
            Log::logLocationUploaderEngine(
                "checkDateSendingPending - the call waited in the transport, sending it again");
            callAwaited.reset();
            intDateSendingPending.setValue(0);
            // It never goes out: what only it carried is lost.
            settleCarried({}, true);
            return true;
        }
        // A call already sent, or one not yet past the guard, keeps blocking.
        return false;
    }
    // lastCallSent lives only in memory, so a stored stamp this process never sent was left by an
    // earlier launch.
    if (stamp != lastCallSent) {
        // Left by an earlier launch: the process that sent the call is gone, and its answer with
        // it. It counts as lost now, as it would once 600 s old.
        Log::logLocationUploaderEngine("checkDateSendingPending - warning - the call sent at " +
                                       std::to_string(stamp) +
                                       " by an earlier launch counts as lost");
        intDateSendingPending.setValue(0);
        return true;
    }
    // Here this process sent the call and callAwaited was cleared, yet the stamp stays: an answer
    // without a reply object, an error status, a mismatching id or items that matched nothing. The
    // stamp then blocks sends until it ages past the guard.
    if (std::abs(age) >= guardSeconds()) {
        // Also a stamp far in the future: a clock set back must not stall the uploads.
        Log::logLocationUploaderEngine("checkDateSendingPending - warning - the call sent at " +
                                       std::to_string(stamp) + " counts as lost");
        intDateSendingPending.setValue(0);
        return true;
    }
    return false;
}

// Sendable only with the last pushed position's timestamp text, a strictly later confirmation and
// a backend id; when any test fails, sendToServer drops the patch.
bool LocationUploaderEngine::checkSendPatch(const PositionModelWrapped& patch) {
    auto pushed = lastPushed.position();
    if (!pushed) {
        Log::logLocationUploaderEngine(
            "checkSendPatch - impossible - have patch but don't have lastPushed");
        return false;
    }
    return patch.positionModel->getTimestamp() == pushed->positionModel->getTimestamp() &&
           patch.confirmAt > pushed->confirmAt && patch.positionModel->getId().has_value();
}

void LocationUploaderEngine::startBackgroundTask() {
    // identifierTime holds the running task's handle; a second start while it runs is skipped.
    if (!identifierTime) {
        identifierTime = ManagerBackgroundTime::start(LocationUploaderKey::keyTimeIdentifier);
    }
}

void LocationUploaderEngine::stopBackgroundTask() {
    if (identifierTime) {
        ManagerBackgroundTime::stop(identifierTime, LocationUploaderKey::keyTimeIdentifier);
        identifierTime.reset();
    }
}

void LocationUploaderEngine::scheduleRetry() {
    // With no pending stamp there is nothing to wait for, and a valid timer already covers the
    // next look.
    const std::int64_t stamp = intDateSendingPending.value();
    if (stamp == 0 || (retryTimer && retryTimer->isValid())) {
        return;
    }
    // Wait out the rest of the guard, at least 60 s and at most one guard. Taking the guard as 600
    // s and a stamp of 1000: at now 1100 the wait is 500 s; at 1590 it is 60 s; with the clock set
    // back to 500 it would be 1100, cut to 600.
    const std::int64_t wait = std::max<std::int64_t>(60, stamp + guardSeconds() - nowSeconds());
    retryTimer = platform::MainLoop::main().scheduleTimer(
        std::chrono::seconds(std::min(wait, guardSeconds())), false, [this](platform::Timer&) {
            // Cleared before sending, so that the scheduleRetry calls inside sendToServer can set
            // a new timer.
            retryTimer.reset();
            sendToServer(SendToServerFrom::InternalRetry);
        });
}

void LocationUploaderEngine::sendPatch(const std::shared_ptr<PositionModelWrapped>& patch) {
    // No id, no call: nothing is stamped, so no pending state is left behind.
    auto id = patch->positionModel->getId();
    if (!id) {
        stopBackgroundTask();
        return;
    }
    Log::logLocationUploaderEngineStateQueue("Send patch: " + patch->description());
    // A PATCH carries no queued positions, so an overflow during it counts none of them as
    // carried.
    sending.clear();
    const nlohmann::json body = {
        {"confirmedAt", QVDateFormatter::stringFromDate(patch->confirmAt)}};
    // One stamp in three places: the stored pending value that survives a relaunch, callAwaited
    // until the answer comes, and lastCallSent to tell this process's calls from an earlier
    // launch's.
    const std::int64_t stamp = nowSeconds();
    intDateSendingPending.setValue(stamp);
    callAwaited = stamp;
    lastCallSent = stamp;
    // SentPatch pins the id, confirmation and stamp sent, so the answer is judged against them
    // even if the waiting patch changes meanwhile; callAwaited is cleared only while it still
    // names this call, not a later one.
    ModuleRegisteredConn::sharedInstance().newPatchPosition(
        *id, body, stamp,
        [this, sent = SentPatch{*id, patch->confirmAt, stamp}](std::optional<nlohmann::json> reply,
                                                               std::int64_t status) {
            if (callAwaited == sent.stamp) {
                callAwaited.reset();
            }
            callbackPatchPositions(reply, status, sent);
        });
    // A call the transport holds back gets no answer until it goes out: look again after the
    // guard's time.
    scheduleRetry();
}

void LocationUploaderEngine::sendQueue() {
    if (queue.isEmpty()) {
        Log::logLocationUploaderEngine("sendQueue - empty queue");
        return;
    }
    const std::int64_t stamp = nowSeconds();
    // The oldest positions, up to the batch limit, taken from the front of the queue.
    auto batch = queue.readUpTo(LocationUploaderConst::maxNumberOfPositionsToSend);
    std::vector<PositionModel> positions;
    std::vector<std::string> sent;
    std::string listing;
    for (const auto& position : batch) {
        positions.push_back(*position);
        // The timestamp texts sent (empty when absent) are what the answer's copies are matched
        // by, and sending mirrors them for the overflow.
        sent.push_back(position->getTimestamp().value_or(""));
        listing += "\n" + position->description();
    }
    Log::logLocationUploaderEngineStateQueue("Send" + std::to_string(positions.size()) +
                                             " queue:" + listing);
    intDateSendingPending.setValue(stamp);
    callAwaited = stamp;
    lastCallSent = stamp;
    sending = sent;
    ModuleRegisteredConn::sharedInstance().newPushPositions(
        positions, stamp,
        [this, stamp, sent = std::move(sent)](std::optional<nlohmann::json> reply,
                                              std::int64_t status) {
            // Read before the callback, which on success may start the next call and set
            // callAwaited again. After a success carriedAway is already empty, so the settle below
            // counts nothing more.
            const bool awaited = callAwaited == stamp;
            if (awaited) {
                callAwaited.reset();
            }
            callbackQueuePositions(reply, status, sent);
            if (awaited) {
                // An answer that confirmed nothing: what only this POST carried is lost.
                settleCarried({}, true);
            }
        });
    scheduleRetry();
}

// --- Answers -------------------------------------------------------------------------------------

std::optional<std::int64_t> LocationUploaderEngine::callId(
    const std::optional<nlohmann::json>& reply) {
    // The call id echoed in the answer under ID_MAKE_LAST_GET, taken only as an integer; anything
    // else counts as absent.
    if (reply && reply->is_object()) {
        auto found = reply->find(Costants::ID_MAKE_LAST_GET);
        if (found != reply->end() && found->is_number_integer()) {
            return found->get<std::int64_t>();
        }
    }
    return std::nullopt;
}

bool LocationUploaderEngine::acceptAnswer(const std::optional<nlohmann::json>& reply,
                                          std::int64_t statusCode, const std::string& name) {
    // Decides whether an answer belongs to the pending call. An internal module error means the
    // call never went: the stamp is cleared only if the answer names it. No reply object keeps the
    // stamp and retries after the guard. No id clears the stamp, since nothing could match it.
    // Another id answers an older call and leaves all state as it is.
    const std::int64_t stamp = intDateSendingPending.value();
    auto id = callId(reply);
    if (statusCode == CostantsApi::STATUS_CODE_MODULE_INTERNAL_ERROR) {
        if (reply && reply->is_object() && reply->contains("descr")) {
            Log::logLocationUploaderEngine(name + " - not sent: " + reply->dump());
        }
        if (id == stamp) {
            intDateSendingPending.setValue(0);
        }
        stopBackgroundTask();
        return false;
    }
    if (!reply || !reply->is_object()) {
        Log::logLocationUploaderEngine(name + " - status code: " + std::to_string(statusCode) +
                                       " without a reply object");
        stopBackgroundTask();
        scheduleRetry();
        return false;
    }
    if (!id) {
        Log::logLocationUploaderEngine(name + " - impossibile - Id call not present");
        intDateSendingPending.setValue(0);
        stopBackgroundTask();
        return false;
    }
    if (*id != stamp) {
        Log::logLocationUploaderEngine(name + " - error: idcall = " + std::to_string(*id) +
                                       " pending = " + std::to_string(stamp));
        return false;
    }
    return true;
}

void LocationUploaderEngine::callbackQueuePositions(const std::optional<nlohmann::json>& reply,
                                                    std::int64_t statusCode,
                                                    const std::vector<std::string>& sent) {
    Log::logLocationUploaderEngine("callbackQueuePositions - status code: " +
                                   std::to_string(statusCode));
    if (!acceptAnswer(reply, statusCode, "callbackQueuePositions")) {
        return;
    }
    // A 2xx answer: non-object items and copies whose times do not read are skipped; the rest are
    // sorted by time, stably, so equal times keep the backend's order.
    if (statusCode < CostantsApi::STATUS_CODE_300) {
        auto items = reply->find(Costants::ITEMS);
        std::vector<std::shared_ptr<PositionModel>> responses;
        if (items != reply->end() && items->is_array()) {
            for (const auto& item : *items) {
                if (!item.is_object()) {
                    continue;
                }
                auto copy = std::make_shared<PositionModel>(PositionModel::fromJson(item));
                if (withWireTimes(*copy)) {
                    responses.push_back(std::move(copy));
                } else {
                    Log::logLocationUploaderEngine(
                        "callbackQueuePositions - answer item without readable times ignored: " +
                        item.dump());
                }
            }
        }
        bool applied = false;
        if (!responses.empty()) {
            std::stable_sort(responses.begin(), responses.end(), [](const auto& a, const auto& b) {
                return *a->getDateFromTimestamp() < *b->getDateFromTimestamp();
            });
            // Queue changes and the cleared stamp persist together; the stamp is cleared only when
            // some copy matched what was sent.
            PersistentManager::shared().performInTransaction([&] {
                applied = updateQueueAndLastPushedWithPositionsResponse(responses, sent);
                if (applied) {
                    intDateSendingPending.setValue(0);
                }
            });
        }
        if (!applied) {
            // Nothing to fold back: the batch stays queued and goes again after the guard.
            Log::logLocationUploaderEngine(
                "callbackQueuePositions - impossibile - no items in response");
            stopBackgroundTask();
            scheduleRetry();
            return;
        }
        // The backend's copies confirm what reached it of what the overflow dropped meanwhile.
        std::vector<std::string> confirmed;
        // Each copy passed withWireTimes, so its timestamp is present as wire text.
        for (const auto& copy : responses) {
            confirmed.push_back(*copy->getTimestamp());
        }
        settleCarried(confirmed, true);
        overflow.answered();
        printStateQueuesWtihMassage("After callback Queue:\n");
        // The next patch or batch goes at once, so the queue drains call by call.
        sendToServer(SendToServerFrom::Internal);
        return;
    }
    Log::logLocationUploaderEngine("callbackQueuePositions - error: " + std::to_string(statusCode) +
                                   ", " + reply->dump());
    // No error path here clears the pending stamp: the next call waits until
    // checkDateSendingPending lets it age out, and scheduleRetry times that look.
    if (isClientError(statusCode)) {
        if (isRetryableClientError(statusCode)) {
            Log::logLocationUploaderEngine(
                "callbackQueuePositions - error: authorization) - positions kept");
        } else {
            Log::logLocationUploaderEngine("callbackQueuePositions - error: 4xx - delete queue");
            // Refused, what the overflow dropped of the batch would have gone as well.
            settleCarried({}, false);
            // Only what was sent and is still at the front goes; positions queued since stay.
            PersistentManager::shared().performInTransaction([&] {
                // Stops at the first mismatch: sent [a, b, c] against a queue a, b, x removes a
                // and b; if the overflow already dropped a, nothing is removed.
                for (const auto& timestamp : sent) {
                    if (queue.isEmpty() || queue.getQueue().front()->getTimestamp() != timestamp) {
                        break;
                    }
                    queue.removeAndReturnFirst();
                    Log::logLocationUploaderEngine(
                        "callbackQueuePositions - position refused by the backend, dropped: " +
                        timestamp);
                }
            });
        }
    }
    stopBackgroundTask();
    scheduleRetry();
}

// Removes each position the backend confirmed from the queue and moves the last pushed position to
// the newest confirmed copy. Returns false only when no copy matches what was sent; the caller
// then keeps the stamp.
bool LocationUploaderEngine::updateQueueAndLastPushedWithPositionsResponse(
    const std::vector<std::shared_ptr<PositionModel>>& positionResponse,
    const std::vector<std::string>& sent) {
    // The backend's copy of each position sent, by "timestamp"; copies of anything else are
    // ignored.
    std::map<std::string, std::shared_ptr<PositionModel>> matched;
    for (const auto& copy : positionResponse) {
        const std::string timestamp = *copy->getTimestamp();
        if (std::find(sent.begin(), sent.end(), timestamp) == sent.end()) {
            Log::logLocationUploaderEngine(
                "updateQueueWithPositionsResponse - answer item matches no position sent: " +
                timestamp);
            continue;
        }
        // emplace keeps the first copy of a repeated timestamp.
        matched.emplace(timestamp, copy);
    }
    if (matched.empty()) {
        Log::logLocationUploaderEngine(
            "updateQueueWithPositionsResponse - error - positionResponse.count == 0");
        return false;
    }
    std::vector<std::string> confirmed;
    for (const auto& entry : matched) {
        confirmed.push_back(entry.first);
    }
    // Only matched timestamps are removed; positions sent but not confirmed stay queued for the
    // next POST.
    auto removed = queue.removeWithTimestamps(confirmed);
    Log::logLocationUploaderEngine("updateQueueWithPositionsResponse - removed " +
                                   std::to_string(removed.size()) + " of " +
                                   std::to_string(sent.size()) + " sent");

    // The newest confirmed copy (wire times order as text).
    auto newest = matched.rbegin()->second;
    auto newestWrapped = wrap(std::make_shared<PositionModel>(newest->copy()));
    // Without an id or readable times the queue changes still stand and the answer counts as
    // applied; only the last pushed position stays as it was.
    if (!newest->getId() || !newestWrapped) {
        Log::logLocationUploaderEngine(
            "updateQueueWithPositionsResponse - impossibile - newest copy without id");
        return true;
    }
    auto pushed = lastPushed.position();
    // The last pushed position never moves back in time.
    if (pushed && newestWrapped->timestamp < pushed->timestamp) {
        Log::logLocationUploaderEngine(
            "updateQueueWithPositionsResponse - copy older than the last pushed position");
        return true;
    }
    for (const auto& local : removed) {
        // Only the local model of the newest copy is compared: it takes the backend id, and a
        // later local confirmation becomes the waiting patch against that id.
        if (local->getTimestamp() != newest->getTimestamp()) {
            continue;
        }
        local->setId(newest->getId());
        if (local->getConfirmedAt() > newestWrapped->confirmAt) {
            // Confirmed again while the POST was in flight.
            generatePatchWithPosition(local);
        } else {
            Log::logLocationUploaderEngine(
                "updateQueueWithPositionsResponse - last position in queue is the same, no "
                "patch");
        }
    }
    // The backend's copy, with its id, becomes the reference for later patches and for the order
    // check on arrival.
    lastPushed.setPosition(newestWrapped);
    return true;
}

// Settles the positions an overflow counted as carried. reached lists the timestamps the backend
// confirmed; those not in it are reported lost only when lost is true, since a refused batch would
// have been dropped anyway. carriedAway is then emptied, so each is settled once.
void LocationUploaderEngine::settleCarried(const std::vector<std::string>& reached, bool lost) {
    std::size_t notReached = 0;
    for (const auto& timestamp : carriedAway) {
        if (std::find(reached.begin(), reached.end(), timestamp) == reached.end()) {
            ++notReached;
        }
    }
    overflow.settled(carriedAway.size(), lost ? notReached : 0);
    carriedAway.clear();
}

void LocationUploaderEngine::generatePatchWithPosition(
    const std::shared_ptr<PositionModel>& position) {
    // One patch at a time: an existing one is left as it is and this confirmation is not recorded.
    if (waintingPatch.position()) {
        Log::logLocationUploaderEngine(
            "updateQueueWithPositionsResponse - Error - patch already existing");
        return;
    }
    if (auto wrapped = wrap(std::make_shared<PositionModel>(position->copy()))) {
        waintingPatch.setPosition(wrapped);
    }
}

void LocationUploaderEngine::callbackPatchPositions(const std::optional<nlohmann::json>& reply,
                                                    std::int64_t statusCode,
                                                    const SentPatch& sent) {
    Log::logLocationUploaderEngine("callbackPatchPositions - status code: " +
                                   std::to_string(statusCode));
    // A success without a body to read (204, a text) is still the answer to the PATCH in flight,
    // whose stamp this callback was handed with.
    const bool successWithoutObject = statusCode < CostantsApi::STATUS_CODE_300 &&
                                      (!reply || !reply->is_object()) &&
                                      intDateSendingPending.value() == sent.stamp;
    if (!successWithoutObject && !acceptAnswer(reply, statusCode, "callbackPatchPositions")) {
        return;
    }
    if (statusCode < CostantsApi::STATUS_CODE_300) {
        Log::logBehaviour("CallbackPatchPositions - " + (reply ? reply->dump() : "no reply"));
        // A success without an object is passed on as an empty object, which patchDelivered treats
        // as unusable but delivered.
        patchDelivered(successWithoutObject ? nlohmann::json::object() : *reply, sent);
        return;
    }
    Log::logLocationUploaderEngine("CallbackPatchPositions - error: " + std::to_string(statusCode) +
                                   " " + reply->dump());
    if (isClientError(statusCode)) {
        if (isRetryableClientError(statusCode)) {
            Log::logLocationUploaderEngine("CallbackPatchPositions - error: authorization)");
        } else if (statusCode == CostantsApi::STATUS_CODE_404) {
            if (uploadPatchAsNewPosition()) {
                sendToServer(SendToServerFrom::Internal);
                return;
            }
        } else {
            Log::logLocationUploaderEngine(
                "CallbackPatchPositions - error: 4xx - delete wiating patch");
            // The patch is dropped but the stamp stays, so the queue waits out the guard.
            waintingPatch.delete_();
        }
    }
    stopBackgroundTask();
    scheduleRetry();
}

void LocationUploaderEngine::patchDelivered(const nlohmann::json& reply, const SentPatch& sent) {
    // ours: the last pushed position still carries the id the PATCH was sent to.
    auto pushed = lastPushed.position();
    const bool ours = pushed && pushed->positionModel->getId() == sent.id;
    auto id = reply.find("id");
    auto confirmedAt = reply.find("confirmedAt");
    // The time is read by its value: a backend may write it with a fraction or an offset.
    std::optional<platform::TimePoint> date;
    std::string unusable;
    if (id == reply.end() || !id->is_string() || confirmedAt == reply.end() ||
        !confirmedAt->is_string()) {
        unusable = "error: missing id or confirmAt - Impossible)";
    } else if (!(date = QVDateFormatter::backendDateFromString(confirmedAt->get<std::string>()))) {
        unusable = "confirmedAt does not read: " + confirmedAt->get<std::string>();
    } else if (!ours) {
        unusable = "no last pushed position";
    } else if (id->get<std::string>() != sent.id) {
        unusable = "impossible - id response != id last pushed";
    } else if (*date <= pushed->confirmAt) {
        unusable =
            "confirmedAt not later than the last pushed one: " + confirmedAt->get<std::string>();
    }
    // A success answered to the PATCH of our position's id means the backend took it, whatever
    // its body says: the confirmation sent is delivered and the POSTs go on. Waiting for a body
    // that names it would hold back every POST until the queue overflowed and dropped positions.
    // The cost: a backend that answers so without storing the confirmation keeps an earlier one,
    // a smaller loss than the positions the overflow would drop. The last pushed position takes
    // the later of the time sent and the one the body names, so that no patch sent after this
    // one names an earlier confirmation.
    platform::TimePoint confirmed = sent.confirmAt;
    if (unusable.empty()) {
        Log::logLocationUploaderEngine(
            "CallbackPatchPositions - id response == id last pushed - update last pushed");
        // Sent 10:05 and a body naming 10:06: the last pushed position takes 10:06.
        confirmed = std::max(confirmed, *date);
    } else {
        Log::logLocationUploaderEngine("CallbackPatchPositions - " + unusable +
                                       " - the confirmation sent counts as delivered: " +
                                       QVDateFormatter::stringFromDate(sent.confirmAt));
    }
    PersistentManager::shared().performInTransaction([&] {
        // Moves forward only: a confirmation not later than the stored one leaves lastPushed as it
        // is.
        if (ours && confirmed > pushed->confirmAt) {
            pushed->setBothConfirmAt(confirmed);
            lastPushed.setPosition(pushed);
        }
        // The patch sent goes; a later confirmation that arrived meanwhile stays and is sent
        // next.
        auto patch = waintingPatch.position();
        // With 10:06 confirmed, a patch for this id at 10:06 or earlier goes; one at 10:08 stays
        // and is sent next.
        if (patch && patch->positionModel->getId() == sent.id && patch->confirmAt <= confirmed) {
            waintingPatch.delete_();
        }
        // Also drops a patch that is, by now, no later than the last pushed one.
        deletePatchIfIsTheSameThatLastPushed();
        intDateSendingPending.setValue(0);
    });
    overflow.answered();
    printStateQueuesWtihMassage("After callback Patch:\n");
    sendToServer(SendToServerFrom::Internal);
}

// Runs after a 404 on the PATCH. Returns whether the confirmation was queued again; addFirst may
// refuse it, and then it is dropped.
bool LocationUploaderEngine::uploadPatchAsNewPosition() {
    auto patch = waintingPatch.position();
    bool queued = false;
    PersistentManager::shared().performInTransaction([&] {
        if (patch) {
            // The backend holds no position under this id (the device was enrolled anew): the
            // confirmation goes as a new position, ahead of what arrived after it, and the copy
            // the backend held before is no longer ours to patch.
            auto position = std::make_shared<PositionModel>(patch->positionModel->copy());
            // values() is taken by value (auto), the id erased from it and set back, so the queued
            // model has no id and goes out as a new position.
            auto values = position->values();
            values.erase("id");
            position->setValues(std::move(values));
            queued = queue.addFirst(position);
            Log::logLocationUploaderEngine(
                queued ? "CallbackPatchPositions - error: 404 - waiting patch queued again: " +
                             patch->description()
                       : "CallbackPatchPositions - error: 404 - waiting patch dropped");
        }
        // With or without a patch, the patch, the last pushed position and the stamp are cleared,
        // so later arrivals with that timestamp are queued as new instead of patching the unknown
        // id.
        waintingPatch.delete_();
        lastPushed.delete_();
        intDateSendingPending.setValue(0);
    });
    printStateQueuesWtihMassage("After a patch of an unknown position:\n");
    return queued;
}

void LocationUploaderEngine::deletePatchIfIsTheSameThatLastPushed() {
    auto patch = waintingPatch.position();
    auto pushed = lastPushed.position();
    if (!patch || !pushed) {
        return;
    }
    // Different timestamps leave the patch in place; only a log line records it.
    if (patch->timestamp != pushed->timestamp) {
        Log::logLocationUploaderEngine(
            "deletePatchIfIsTheSameThatLastPushed - Impossible - timestamp different)");
        return;
    }
    if (patch->confirmAt <= pushed->confirmAt) {
        // The backend holds this confirmation (or a later one) already.
        Log::logLocationUploaderEngine("deletePatchIfIsTheSameThatLastPushed - delete patch");
        waintingPatch.delete_();
    }
}

// Logs the state; the last arrived line is recomputed by lastArrivedCalculated, not stored.
void LocationUploaderEngine::printStateQueuesWtihMassage(const std::string& message) {
    Log::logLocationUploaderEngineStateQueue(
        message + "\nLast Pushed : " + describe(lastPushed.position()) +
        "\nLast Arrived: " + describe(lastArrivedCalculated()) + "\nWaiting Patch: " +
        describe(waintingPatch.position()) + "\nQueue :\n" + queue.description());
}

}  // namespace quorvel
