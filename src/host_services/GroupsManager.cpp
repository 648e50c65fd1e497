#include "host_services/GroupsManager.h"

#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/Log.h"
#include "facade/CostantsApi.h"
#include "transport/ModuleRegisteredConn.h"

namespace quorvel {

namespace {

/// One lookup by name, kept alive by its pending page.
class GroupsRequests : public std::enable_shared_from_this<GroupsRequests> {
public:
    explicit GroupsRequests(std::string name) : groupName(std::move(name)) {}

    void makeCall() {
        ModuleRegisteredConn::sharedInstance().getGroupsWithName(
            groupName, offset, std::nullopt,
            [self = shared_from_this()](std::optional<nlohmann::json> reply, std::int64_t status) {
                self->callbackServerResponse(reply, status);
            });
    }

private:
    static void onError() { Log::logGroup("error"); }

    void callbackServerResponse(const std::optional<nlohmann::json>& reply, std::int64_t status) {
        Log::logBehaviour("groupReq - callback groups name");
        if (status != CostantsApi::STATUS_CODE_200) {
            Log::logErrors("error requesting groups name, status code: " + std::to_string(status));
            onError();
            return;
        }
        if (!reply || !reply->is_object()) {
            Log::logErrors("groupReq - ");
            onError();
            return;
        }
        auto items = reply->find("items");
        bool itemsRead = items != reply->end() && items->is_array();
        if (itemsRead) {
            for (const auto& item : *items) {
                itemsRead = itemsRead && item.is_object();
            }
        }
        if (itemsRead) {
            for (const auto& item : *items) {
                auto id = item.find("id");
                if (id == item.end()) {
                    ids.emplace_back();
                } else if (id->is_string()) {
                    ids.push_back(id->get<std::string>());
                }
            }
        } else {
            Log::logErrors("groupReq - items not found");
            onError();
        }
        auto paging = reply->find("paging");
        if (paging == reply->end() || !paging->is_object()) {
            Log::logErrors("groupReq - paging not found");
            onError();
            return;
        }
        auto next = paging->find("next");
        if (next != paging->end() && next->is_object()) {
            auto nextOffset = next->find("offset");
            if (nextOffset == next->end() || !nextOffset->is_string()) {
                Log::logErrors("groupReq - offset not found");
                onError();
                return;
            }
            offset = nextOffset->get<std::string>();
            makeCall();
            return;
        }
        Log::logGroup("Request groups success");
        for (const auto& id : ids) {
            GroupsManager::shared().registerToGroupWithId(id);
        }
    }

    std::string groupName;
    std::optional<std::string> offset;
    std::vector<std::string> ids;
};

}  // namespace

GroupsManager& GroupsManager::shared() {
    static GroupsManager* instance = new GroupsManager;
    return *instance;
}

void GroupsManager::registerToGroupsWithName(const std::string& name) {
    std::make_shared<GroupsRequests>(name)->makeCall();
}

void GroupsManager::registerToGroupWithId(const std::string& id) {
    ModuleRegisteredConn::sharedInstance().registerDeviceForGroupId(
        id, [](std::optional<nlohmann::json>, std::int64_t status) {
            Log::logGroup(status == CostantsApi::STATUS_CODE_201 ? "Registration to group success"
                                                                 : "error");
        });
}

}  // namespace quorvel
