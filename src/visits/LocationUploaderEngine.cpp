#include "visits/LocationUploaderEngine.h"

#include <algorithm>
#include <chrono>

#include "consents/ConsentsStatus.h"
#include "diagnostics/Log.h"
#include "facade/Costants.h"
#include "facade/CostantsApi.h"
#include "facade/ManagerBackgroundTime.h"
#include "platform/clock/Clock.h"
#include "registration/ModuleKeys.h"
#include "storage/PersistentManager.h"
#include "transport/ModuleRegisteredConn.h"

namespace quorvel {

namespace {

std::int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::Clock::now().time_since_epoch())
        .count();
}

}  // namespace

LocationUploaderEngine& LocationUploaderEngine::shared() {
    static LocationUploaderEngine* instance = new LocationUploaderEngine;
    return *instance;
}

LocationUploaderEngine::LocationUploaderEngine() {
    for (const auto& text : PersistentManager::shared()
                                .readListString(keyPositionQueue)
                                .value_or(std::vector<std::string>{})) {
        queue.push_back(PositionModel::fromJsonString(text));
    }
}

void LocationUploaderEngine::storeQueue() {
    std::vector<std::string> texts;
    for (const auto& position : queue) {
        if (auto text = position.serializeJson()) {
            texts.push_back(std::move(*text));
        }
    }
    PersistentManager::shared().storeListString(keyPositionQueue, texts);
}

void LocationUploaderEngine::newPositionsArrived(
    const std::vector<std::shared_ptr<PositionModel>>& positions, const std::string& from) {
    Log::logLocationUploaderEngine("newPositionsArrived - " + std::to_string(positions.size()) +
                                   " positions, label " + from);
    if (!ConsentsStatus::shared().atLeastOneOfTheConsensIsTrue()) {
        // Positions taken without any consent are never uploaded, not even later.
        Log::logLocationUploaderEngine("No consents to send to server: - STOP");
        return;
    }
    for (const auto& position : positions) {
        if (!position) {
            continue;
        }
        if (queue.size() > maxNumberOfPositionsInQueue) {
            Log::logLocationUploaderEngine("queue full, dropping the oldest " +
                                           std::to_string(maxNumberOfPositionsToSend) +
                                           " positions");
            queue.erase(queue.begin(),
                        queue.begin() + static_cast<long>(maxNumberOfPositionsToSend));
        }
        queue.push_back(position->copy());
    }
    storeQueue();
    sendToServer(SendToServerFrom::InternalNewPositions);
}

bool LocationUploaderEngine::checkDateSendingPending() {
    const std::int64_t stamp = intDateSendingPending.value();
    if (stamp == 0) {
        return true;
    }
    if (nowSeconds() - stamp >= maxWaitingForCallback) {
        Log::logLocationUploaderEngine(
            "checkDateSendingPending - the call in flight is lost, sending again");
        intDateSendingPending.setValue(0);
        return true;
    }
    return false;
}

void LocationUploaderEngine::sendToServer(const std::string& from) {
    Log::logLocationUploaderEngine("sendToServer - from: " + from);
    if (!checkDateSendingPending()) {
        Log::logLocationUploaderEngine("sendToServer - stop - sending in progress");
        return;
    }
    if (queue.empty()) {
        Log::logLocationUploaderEngine("sendToServer - empty queue - stop");
        stopBackgroundTask();
        return;
    }
    if (!ModuleKeys().getModuleId()) {
        // The positions wait for the enrolment; without a device id the connection would stop
        // tracking.
        Log::logLocationUploaderEngine("sendToServer - stop - device not registered yet");
        stopBackgroundTask();
        return;
    }
    startBackgroundTask();
    sendQueue();
}

void LocationUploaderEngine::sendQueue() {
    const std::int64_t stamp = nowSeconds();
    intDateSendingPending.setValue(stamp);
    const std::size_t count = std::min(queue.size(), maxNumberOfPositionsToSend);
    std::vector<PositionModel> batch(queue.begin(), queue.begin() + static_cast<long>(count));
    std::vector<std::string> sent;
    std::string listing;
    for (const auto& position : batch) {
        sent.push_back(position.serializeJson().value_or(""));
        listing += "\n" + position.descriptionShort();
    }
    Log::logLocationUploaderEngineStateQueue("Send" + std::to_string(count) + " queue:" + listing);
    ModuleRegisteredConn::sharedInstance().newPushPositions(
        batch, stamp,
        [this, sent = std::move(sent)](std::optional<nlohmann::json> reply, std::int64_t status) {
            callbackQueuePositions(reply, status, sent);
        });
}

void LocationUploaderEngine::callbackQueuePositions(const std::optional<nlohmann::json>& reply,
                                                    std::int64_t status,
                                                    const std::vector<std::string>& sent) {
    Log::logLocationUploaderEngine("callbackQueuePositions - status code: " +
                                   std::to_string(status));
    const std::int64_t stamp = intDateSendingPending.value();
    std::optional<std::int64_t> idCall;
    if (reply && reply->is_object()) {
        auto found = reply->find(Costants::ID_MAKE_LAST_GET);
        if (found != reply->end() && found->is_number_integer()) {
            idCall = found->get<std::int64_t>();
        }
    }
    if (status == CostantsApi::STATUS_CODE_MODULE_INTERNAL_ERROR) {
        if (idCall == stamp) {
            intDateSendingPending.setValue(0);
        }
        stopBackgroundTask();
        return;
    }
    if (status >= CostantsApi::STATUS_CODE_300) {
        Log::logLocationUploaderEngine("callbackQueuePositions - error: " + std::to_string(status) +
                                       ", positions kept");
        stopBackgroundTask();
        return;
    }
    if (!idCall) {
        Log::logLocationUploaderEngine(
            "callbackQueuePositions - impossibile - Id call not present");
        intDateSendingPending.setValue(0);
        stopBackgroundTask();
        return;
    }
    if (*idCall != stamp) {
        Log::logLocationUploaderEngine(
            "callbackQueuePositions - error: idcall = " + std::to_string(*idCall) +
            ", pending = " + std::to_string(stamp));
        return;
    }
    // The batch left from the front of the queue; what the overflow rule dropped meanwhile is
    // already gone, so only entries still equal to what was sent are removed.
    std::size_t removed = 0;
    for (const auto& text : sent) {
        if (!queue.empty() && queue.front().serializeJson().value_or("") == text) {
            queue.erase(queue.begin());
            ++removed;
        }
    }
    storeQueue();
    Log::logLocationUploaderEngine("callbackQueuePositions - " + std::to_string(removed) +
                                   " positions uploaded, " + std::to_string(queue.size()) +
                                   " queued");
    intDateSendingPending.setValue(0);
    sendToServer(SendToServerFrom::Internal);
}

void LocationUploaderEngine::startBackgroundTask() {
    if (!identifierTime) {
        identifierTime = ManagerBackgroundTime::start(keyTimeIdentifier);
    }
}

void LocationUploaderEngine::stopBackgroundTask() {
    if (identifierTime) {
        ManagerBackgroundTime::stop(identifierTime, keyTimeIdentifier);
        identifierTime.reset();
    }
}

}  // namespace quorvel
