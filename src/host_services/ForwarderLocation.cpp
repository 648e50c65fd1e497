#include "host_services/ForwarderLocation.h"

#include <chrono>

#include "diagnostics/Log.h"
#include "facade/Costants.h"
#include "facade/CostantsApi.h"
#include "host_services/CustomEndpoint.h"
#include "platform/clock/Clock.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"
#include "transport/ModuleRegisteredConn.h"

namespace quorvel {

ForwarderLocation& ForwarderLocation::sharedInstance() {
    static ForwarderLocation* instance = new ForwarderLocation;
    return *instance;
}

std::shared_ptr<CustomEndpoint> ForwarderLocation::endpointObject() const {
    auto text = PersistentManager::shared().readString(KEY_ENDPOINT);
    return text ? CustomEndpoint::fromJson(*text) : nullptr;
}

void ForwarderLocation::setEndpointObject(std::shared_ptr<CustomEndpoint> endpoint) {
    auto& store = PersistentManager::shared();
    std::optional<std::string> text = endpoint ? endpoint->serializeToJson() : std::nullopt;
    if (text) {
        store.storeString(KEY_ENDPOINT, *text);
    } else {
        store.removeString(KEY_ENDPOINT);
    }
}

bool ForwarderLocation::enabled() const {
    return PersistentManager::shared().readBool(KEY_ENABLED);
}

void ForwarderLocation::setEnabled(bool enabled) {
    PersistentManager::shared().storeBool(KEY_ENABLED, enabled);
}

std::vector<std::string> ForwarderLocation::queue() const {
    return PersistentManager::shared()
        .readListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED)
        .value_or(std::vector<std::string>{});
}

void ForwarderLocation::setQueue(const std::vector<std::string>& queue) {
    PersistentManager::shared().storeListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED, queue);
}

void ForwarderLocation::forwardLocation(const std::shared_ptr<PositionModel>& location) {
    auto endpoint = endpointObject();
    if (!enabled() || !endpoint || !endpoint->url()) {
        Log::logBehaviour(
            "Forwarding locations is currently disabled or no location has been setted");
        return;
    }
    Log::logBehaviour("Forwarding START FORWARDING!!!");
    auto text = location->serializeJson();
    if (!text) {
        return;
    }
    auto waiting = queue();
    waiting.push_back(*text);
    if (waiting.size() > MAX_QUEUE) {
        waiting.erase(waiting.begin(),
                      waiting.begin() + static_cast<long>(waiting.size() - MAX_QUEUE));
    }
    setQueue(waiting);

    auto& store = PersistentManager::shared();
    const std::optional<platform::TimePoint> started =
        store.readDate(Costants::ELAPSING_SEMAPHOR_FORWADING_LOCATIONS);
    const bool open = store.readBool(Costants::SEMAPHOR_FORWADING_LOCATIONS) && started &&
                      platform::Seconds(platform::Clock::now() - *started).count() <= SEND_TIMEOUT;
    if (open) {
        Log::logBehaviour("forwarder: red semaphor and timer not yet elapsed...");
        return;
    }
    sendAndResetLocationsQueue();
}

void ForwarderLocation::sendAndResetLocationsQueue() {
    Log::logBehaviour("Gonna forward locations...");
    auto endpoint = endpointObject();
    if (!endpoint || !endpoint->url()) {
        Log::logBehaviour("No custom endpoint found");
        return;
    }
    std::vector<std::string> batch = queue();
    if (batch.empty()) {
        Log::logBehaviour("No more forwardong locations to send");
        return;
    }
    std::vector<PositionModel> locations;
    for (const auto& text : batch) {
        if (auto location = PositionModel::fromStoredText(text)) {
            locations.push_back(std::move(*location));
        }
    }
    auto& store = PersistentManager::shared();
    store.storeBool(Costants::SEMAPHOR_FORWADING_LOCATIONS, true);
    store.storeDate(Costants::ELAPSING_SEMAPHOR_FORWADING_LOCATIONS, platform::Clock::now());
    // The batch leaves the queue before the call: a completion can never see it still queued.
    setQueue({});
    ModuleRegisteredConn::sharedInstance().forwardLocations(
        locations, *endpoint, [this, batch](std::optional<nlohmann::json>, std::int64_t status) {
            callbackLocationForwarded(status, batch);
        });
}

void ForwarderLocation::callbackLocationForwarded(std::int64_t statusCode,
                                                  const std::vector<std::string>& batch) {
    Log::logBehaviour("Response forwarded location: " + std::to_string(statusCode));
    PersistentManager::shared().storeBool(Costants::SEMAPHOR_FORWADING_LOCATIONS, false);
    if (statusCode >= 500) {
        // Kept for the next delivered position: resending at once would loop as fast as the
        // endpoint fails.
        auto waiting = queue();
        waiting.insert(waiting.begin(), batch.begin(), batch.end());
        setQueue(waiting);
        return;
    }
    sendAndResetLocationsQueue();
}

}  // namespace quorvel
