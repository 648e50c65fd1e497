/*
 * Builds the consent screen's analytics record as nested JSON. The manager keeps views in the
 * order they were entered, and each view keeps the actions taken on it. Every time is stamped from
 * the clock when an object is made or closed. Adding a view closes the previous last one. Sending
 * closes the last view and then the record, serializes it and hands it to the backend connection,
 * whose reply status is only logged.
 */
#include "consent_screens/ConsentAnalysisManager.h"

#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/clock/Clock.h"
#include "transport/ModuleUnregisteredConn.h"

namespace quorvel {

namespace {

std::string nowText() {
    return QVDateFormatter::stringFromDate(platform::Clock::now());
}

}  // namespace

actionAnalisys::actionAnalisys(std::int64_t id) : id(id), timestamp(nowText()) {}

nlohmann::json actionAnalisys::getJsonDictionary() const {
    return {{"id", id}, {"timestamp", timestamp}};
}

viewAnalisys::viewAnalisys(std::int64_t id, std::optional<std::string> endedAt)
    : id(id), startedAt(nowText()), endedAt(std::move(endedAt)) {}

void viewAnalisys::addAction(actionAnalisys action) {
    // The actions list stays absent, and so out of the JSON, until the first action arrives.
    if (!actions) {
        actions.emplace();
    }
    actions->push_back(std::move(action));
}

nlohmann::json viewAnalisys::getJsonDictionary() const {
    nlohmann::json out = {{"id", id}, {"startedAt", startedAt}};
    if (endedAt) {
        out["endedAt"] = *endedAt;
    }
    if (actions) {
        out["actions"] = nlohmann::json::array();
        for (const auto& action : *actions) {
            out["actions"].push_back(action.getJsonDictionary());
        }
    }
    return out;
}

ConsentAnalysisManager::ConsentAnalysisManager(std::int64_t entryPointId)
    : entryPointId(entryPointId), startedAt(nowText()) {
    // The entry page is the first open view, so actions taken before any page change land on it.
    views.emplace_back(entryPointId);
}

void ConsentAnalysisManager::addView(viewAnalisys view) {
    setEndToLastView();
    views.push_back(std::move(view));
}

void ConsentAnalysisManager::addAction(actionAnalisys action) {
    // With no view there is nothing to attach the action to, so it is dropped.
    if (views.empty()) {
        return;
    }
    views.back().addAction(std::move(action));
}

void ConsentAnalysisManager::setEndToLastView() {
    if (!views.empty()) {
        views.back().endedAt = nowText();
    }
}

void ConsentAnalysisManager::setEndedAtGlobal() {
    setEndToLastView();
    endedAt = nowText();
}

nlohmann::json ConsentAnalysisManager::getJsonDictionary() const {
    nlohmann::json out = {
        {"flowVersion", flowVersion}, {"entryPointId", entryPointId}, {"startedAt", startedAt}};
    if (endedAt) {
        out["endedAt"] = *endedAt;
    }
    out["device"] = device.getJsonDictionary();
    out["views"] = nlohmann::json::array();
    for (const auto& view : views) {
        out["views"].push_back(view.getJsonDictionary());
    }
    return out;
}

void ConsentAnalysisManager::sendToServer(const std::function<void(bool)>& completion) {
    setEndedAtGlobal();
    const nlohmann::json record = getJsonDictionary();
    // The completion is told the record went to the connection; it hears this before any reply
    // arrives.
    const bool handedOver = record.is_object();
    if (handedOver) {
        ModuleUnregisteredConn::sharedInstance().sendAnalysis(
            record, [](std::optional<nlohmann::json>, std::int64_t status) {
                Log::logBehaviour("callback send analytics, result: " + std::to_string(status));
            });
    }
    if (completion) {
        completion(handedOver);
    }
}

}  // namespace quorvel
