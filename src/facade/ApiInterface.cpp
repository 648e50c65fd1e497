/*
 * Forwards Core's on-demand calls: a history query becomes a fresh LocationHistoryRequest that is
 * started at once, and group registrations go to the shared GroupsManager.
 */
#include "facade/ApiInterface.h"

#include "host_services/GroupsManager.h"
#include "host_services/LocationHistoryRequest.h"

namespace quorvel {

void ApiInterface::getLocationHistory(
    platform::TimePoint from, platform::TimePoint to, QVSort sort,
    std::shared_ptr<QVLocationHistoryReceiver> locationsReceiver) {
    auto request =
        std::make_shared<LocationHistoryRequest>(from, to, sort, std::move(locationsReceiver));
    request->start();
}

void ApiInterface::registerToGroupsWithName(const std::string& name) {
    GroupsManager::shared().registerToGroupsWithName(name);
}

void ApiInterface::registerToGroupWithId(const std::string& id) {
    GroupsManager::shared().registerToGroupWithId(id);
}

}  // namespace quorvel
