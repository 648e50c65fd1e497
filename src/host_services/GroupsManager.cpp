// stand-in until the owning subsystem lands
#include "host_services/GroupsManager.h"

#include "diagnostics/Log.h"

namespace quorvel {

GroupsManager& GroupsManager::shared() {
    static GroupsManager* instance = new GroupsManager;
    return *instance;
}

void GroupsManager::registerToGroupsWithName(const std::string& name) {
    Log::logGroup("registerToGroupsWithName: " + name + " - not sent, no backend connection yet");
}

void GroupsManager::registerToGroupWithId(const std::string& id) {
    Log::logGroup("registerToGroupWithId: " + id + " - not sent, no backend connection yet");
}

}  // namespace quorvel
