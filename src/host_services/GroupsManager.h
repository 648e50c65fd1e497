#pragma once
// Registration of the device to project groups of the backend, by group id or by group name; the
// host gets no result, only log lines ("Registration to group success", "error" on the groups
// channel). A lookup by name reads the groups of that name page by page (following the backend's
// "paging"."next"."offset") and then registers the device to every group found with a text id.
//
// stand-in until the owning subsystem lands: the groups are read only for their ids (no group
// model).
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
