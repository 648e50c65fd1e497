#pragma once
// Registration of the device to groups of the backend, by group name or by group id; the host gets
// no result, only log lines.
//
// stand-in until the owning subsystem lands: the requests are only logged.
#include <string>

namespace quorvel {

class GroupsManager {
public:
    static GroupsManager& shared();
    void registerToGroupsWithName(const std::string& name);
    void registerToGroupWithId(const std::string& id);

    GroupsManager(const GroupsManager&) = delete;
    GroupsManager& operator=(const GroupsManager&) = delete;

private:
    GroupsManager() = default;
};

}  // namespace quorvel
