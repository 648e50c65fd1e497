// stand-in until the owning subsystem lands
#include "host_services/ForwarderLocation.h"

#include "diagnostics/Log.h"
#include "facade/Costants.h"
#include "host_services/CustomEndpoint.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"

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

void ForwarderLocation::forwardLocation(const std::shared_ptr<PositionModel>& location) {
    if (!enabled() || !endpointObject()) {
        Log::logBehaviour(
            "Forwarding locations is currently disabled or no location has been setted");
        return;
    }
    auto text = location->serializeJson();
    if (!text) {
        return;
    }
    auto& store = PersistentManager::shared();
    auto queue = store.readListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED)
                     .value_or(std::vector<std::string>{});
    queue.push_back(*text);
    if (queue.size() > MAX_QUEUE) {
        queue.erase(queue.begin(), queue.begin() + static_cast<long>(queue.size() - MAX_QUEUE));
    }
    store.storeListString(Costants::QUEUE_LOCS_TO_BE_FORWARDED, queue);
    Log::logBehaviour("forwarder - position queued for the custom endpoint, " +
                      std::to_string(queue.size()) + " waiting");
}

}  // namespace quorvel
