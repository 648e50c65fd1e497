/*
 * Runs group lookups and registrations against the backend through ModuleRegisteredConn. A
 * GroupsRequests object carries one lookup: makeCall asks for one page, and callbackServerResponse
 * checks it and appends its groups. It then either asks for the next offset or hands the whole
 * list to its receiver. GroupsManager is the receiver; on a lookup's success it starts one fresh
 * registration request per usable id, and it only logs outcomes. Every outcome is delivered by
 * moving delegate out, so the same lookup cannot answer twice.
 */
#include "host_services/GroupsManager.h"

#include "base/CostantsApi.h"
#include "diagnostics/Log.h"
#include "platform/runtime/ProcessState.h"
#include "transport/ModuleRegisteredConn.h"

namespace quorvel {

void GroupsRequests::getGroupsWithName(const std::string& name,
                                       std::shared_ptr<QVGroupReceiver> callBack) {
    groupName = name;
    delegate = std::move(callBack);
    makeCall();
}

void GroupsRequests::registerToGroupWithId(const std::string& id,
                                           std::shared_ptr<QVGroupReceiver> callBack) {
    // The callback captures the receiver, not this request, so nothing here keeps the request
    // alive; only 201 counts as success, and any other status, 200 included, goes to onError.
    ModuleRegisteredConn::sharedInstance().registerDeviceForGroupId(
        id, [callBack = std::move(callBack)](std::optional<nlohmann::json>, std::int64_t status) {
            if (!callBack) {
                return;
            }
            if (status == CostantsApi::STATUS_CODE_201) {
                callBack->onSuccessRegistration();
            } else {
                callBack->onError();
            }
        });
}

void GroupsRequests::makeCall() {
    // A request with no name asks nothing and never answers its receiver.
    if (!groupName) {
        return;
    }
    // Counted before sending, so after the answer to page N the counter is N, and the MAX_PAGES
    // check below stops the lookup after its 1000th page.
    ++pages;
    ModuleRegisteredConn::sharedInstance().getGroupsWithName(
        *groupName, offset, std::nullopt,
        [self = shared_from_this()](std::optional<nlohmann::json> reply, std::int64_t status) {
            self->callbackServerResponse(reply, status);
        });
}

void GroupsRequests::fail(const std::string& message) {
    Log::logErrors(message);
    // Moving the receiver out leaves delegate null, so a later fail or success reaches no one.
    if (auto receiver = std::move(delegate)) {
        receiver->onError();
    }
}

void GroupsRequests::callbackServerResponse(const std::optional<nlohmann::json>& reply,
                                            std::int64_t status) {
    Log::logBehaviour("groupReq - callback groups name");
    if (status != CostantsApi::STATUS_CODE_200) {
        fail("error requesting groups name, status code: " + std::to_string(status));
        return;
    }
    if (!reply || !reply->is_object()) {
        fail("groupReq - ");
        return;
    }
    auto items = reply->find("items");
    // Every item is checked before any is appended, so a page with one non-object item adds none
    // of its groups.
    bool readable = items != reply->end() && items->is_array();
    if (readable) {
        for (const auto& item : *items) {
            readable = readable && item.is_object();
        }
    }
    if (!readable) {
        // One outcome per lookup: a page that cannot be read ends it.
        fail("groupReq - items not found");
        return;
    }
    for (const auto& item : *items) {
        // Items are copied without type checks; a group's id is only checked when registrations
        // start.
        partialResponse.push_back(GroupModel::fromJson(item));
    }
    auto paging = reply->find("paging");
    if (paging == reply->end() || !paging->is_object()) {
        fail("groupReq - paging not found");
        return;
    }
    auto next = paging->find("next");
    // A missing or non-object next marks the last page; a next object without a text offset fails
    // the lookup instead.
    if (next != paging->end() && next->is_object()) {
        auto nextOffset = next->find("offset");
        if (nextOffset == next->end() || !nextOffset->is_string()) {
            fail("groupReq - offset not found");
            return;
        }
        const std::string value = nextOffset->get<std::string>();
        // insert reports false for an offset already seen, which stops a backend that sends the
        // lookup back to an earlier page.
        if (!offsetsSeen.insert(value).second) {
            fail("groupReq - offset repeated");
            return;
        }
        if (pages >= MAX_PAGES) {
            fail("groupReq - too many pages");
            return;
        }
        offset = value;
        makeCall();
        return;
    }
    if (auto receiver = std::move(delegate)) {
        receiver->onSuccessRequestGroups(partialResponse);
    }
}

GroupsManager& GroupsManager::shared() {
    static platform::ProcessSlot<GroupsManager> slot;
    return *slot.get([] { return new GroupsManager; });
}

std::shared_ptr<QVGroupReceiver> GroupsManager::receiver() {
    // The no-op deleter lets the manager be handed out as a shared_ptr that never deletes it.
    return std::shared_ptr<QVGroupReceiver>(this, [](QVGroupReceiver*) {});
}

void GroupsManager::registerToGroupsWithName(const std::string& name) {
    // The temporary is the only owner at first; the capture in makeCall keeps the request alive
    // past this line.
    std::make_shared<GroupsRequests>()->getGroupsWithName(name, receiver());
}

void GroupsManager::registerToGroupWithId(const std::string& id) {
    std::make_shared<GroupsRequests>()->registerToGroupWithId(id, receiver());
}

void GroupsManager::onSuccessRequestGroups(const std::vector<GroupModel>& groups) {
    Log::logGroup("Request groups success");
    for (const auto& group : groups) {
        auto id = group.getId();
        // An id that is absent or not text is skipped without a log line.
        if (!id) {
            continue;
        }
        if (id->empty()) {
            // Not a group anyone can be a member of.
            Log::logGroup("group without id skipped");
            continue;
        }
        // Each id gets its own request and its own logged outcome; an id listed twice is
        // registered twice.
        std::make_shared<GroupsRequests>()->registerToGroupWithId(*id, receiver());
    }
}

void GroupsManager::onSuccessRegistration() {
    Log::logGroup("Registration to group success");
}

void GroupsManager::onError() {
    Log::logGroup("error");
}

}  // namespace quorvel
