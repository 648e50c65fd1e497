#pragma once
// Registration of the device to project groups of the backend, by group id or by group name; the
// host gets no result, only log lines ("Registration to group success", "error" on the groups
// channel). A lookup by name reads the groups of that name page by page (following the backend's
// "paging"."next"."offset") and then registers the device to every group found with a non-empty
// text id. Every lookup and every registration ends with exactly one outcome; a lookup that fails
// on any page registers nothing, and one whose backend repeats an offset or pages on past
// GroupsRequests::MAX_PAGES fails.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_services/GroupModel.h"

namespace quorvel {

/// The receiver of a lookup's or a registration's outcome.
class QVGroupReceiver {
public:
    virtual ~QVGroupReceiver() = default;
    /// A lookup by name has read its last page: every group of every page, in order.
    virtual void onSuccessRequestGroups(const std::vector<GroupModel>& groups) = 0;
    /// A registration was answered with 201.
    virtual void onSuccessRegistration() = 0;
    /// A lookup page or a registration failed.
    virtual void onError() = 0;
};

/// One lookup by name, or one registration; never reused. A lookup keeps itself alive through its
/// pending page.
class GroupsRequests : public std::enable_shared_from_this<GroupsRequests> {
public:
    /// Pages one lookup reads at most.
    static constexpr int MAX_PAGES = 1000;

    GroupsRequests() = default;

    /// Looks the name up and answers `callBack` once. The instance must be owned by a
    /// std::shared_ptr.
    void getGroupsWithName(const std::string& name, std::shared_ptr<QVGroupReceiver> callBack);
    /// Makes the device a member of the group and answers `callBack` once.
    void registerToGroupWithId(const std::string& id, std::shared_ptr<QVGroupReceiver> callBack);

private:
    void makeCall();
    void callbackServerResponse(const std::optional<nlohmann::json>& reply, std::int64_t status);
    /// Logs `message` on the error channel and answers onError.
    void fail(const std::string& message);

    std::optional<std::string> groupName;
    std::optional<std::string> offset;
    std::vector<GroupModel> partialResponse;
    std::shared_ptr<QVGroupReceiver> delegate;
    std::set<std::string> offsetsSeen;
    int pages = 0;
};

class GroupsManager : public QVGroupReceiver {
public:
    static GroupsManager& shared();
    void registerToGroupsWithName(const std::string& name);
    void registerToGroupWithId(const std::string& id);

    void onSuccessRequestGroups(const std::vector<GroupModel>& groups) override;
    void onSuccessRegistration() override;
    void onError() override;

    GroupsManager(const GroupsManager&) = delete;
    GroupsManager& operator=(const GroupsManager&) = delete;

private:
    GroupsManager() = default;
    /// The manager as a receiver; it lives as long as the process.
    std::shared_ptr<QVGroupReceiver> receiver();
};

}  // namespace quorvel
