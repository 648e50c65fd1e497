#pragma once
// The backend connection of an enrolled device. Every call made on the device's behalf is composed
// here: the module PATCH, the upload of positions and the PATCH of one position's confirmation
// time, the motion-activity upload, the location-history query, the group lookup and membership,
// and the forwarding of positions to the host's own endpoint. Each operation builds its URL and
// body, checks locally that the device is registered and has a device id, and hands the call to
// the connection pipeline with its client-credential token.
//
// Local failure: the status 4004 (not sent). Without a device id the position calls and the
// module PATCH also stop tracking; a device with an id but without client credentials waits in the
// deferred-call queue for its module PATCH and position upload.
//
// Every value placed in a URL is percent-encoded for its place. A forward carries only the host
// endpoint's own header fields, never the backend's token, and does not wait for a token.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock/Clock.h"
#include "registration_model/ModuleKeys.h"
#include "transport/PModuleConnection.h"
#include "transport/QVSort.h"

namespace quorvel {

class ActivityInfo;
class CustomEndpoint;
class PositionModel;

class ModuleRegisteredConn : public PModuleConnection {
public:
    /// The one instance, built on first use and kept until the process ends.
    static ModuleRegisteredConn& sharedInstance();

    /// The reader of the stored registration credentials.
    ModuleKeys& mkeys() { return mkeys_; }

    /// PATCH "modules/<device id>" with the difference document. Without a device id tracking
    /// stops and the callback never runs; an unregistered device's PATCH waits in the queue. Both
    /// tell the core that the PATCH was not sent (`modulePatchNotSent`).
    void patchModule(const nlohmann::json& difference, ReplyCallback callback);
    /// PATCH "modules/<device id>/positions/<position id>" with `body` and the call id.
    void newPatchPosition(const std::string& positionId, const nlohmann::json& body,
                          std::int64_t idCall, ReplyCallback callback);
    /// POST the positions to the host's endpoint: its URL and query parameters, its own header
    /// fields only, and {"items": [forwarding form of each position]}. Nothing is sent, and the
    /// callback never runs, when the endpoint has no URL. Needs no registration and no token;
    /// without network it answers 4000 on a later turn of the main loop.
    void forwardLocations(const std::vector<PositionModel>& locations,
                          const CustomEndpoint& endpointObject, ReplyCallback callback);
    /// POST "modules/<device id>/positions" with {"items": [...]} and the call id.
    void newPushPositions(const std::vector<PositionModel>& positions, std::int64_t idCall,
                          ReplyCallback callback);
    /// GET "<devices>/<device id>/positions?limit=&offset=&from=&to=&sort=" (one page).
    void getLocationHistory(platform::TimePoint from, platform::TimePoint to, QVSort sort,
                            std::int64_t limit, std::int64_t offset, ReplyCallback callback);
    /// GET "/project/groups?name=" with "&offset=" and "&labels.contains=" when given.
    void getGroupsWithName(const std::string& name, const std::optional<std::string>& offset,
                           const std::optional<std::string>& label, ReplyCallback callback);
    /// POST "<devices>/<device id>/groups" with {"id": the group id}.
    void registerDeviceForGroupId(const std::string& groupId, ReplyCallback callback);
    /// POST "modules/<device id>/motion-activities" with {"items": [...]}.
    void pushMotionActivities(const std::vector<ActivityInfo>& activities, ReplyCallback callback);

private:
    ModuleRegisteredConn();
    /// "" for no or no pairs; otherwise "?" then "&key=value" for every pair, each key and value
    /// percent-encoded.
    static std::string composeQueryString(
        const std::optional<std::map<std::string, std::string>>& parameters);
    /// The stored device id, read afresh (credentials too: a registration may have changed them).
    std::optional<std::string> deviceId();
    bool isRegistered();

    ModuleKeys mkeys_;
};

}  // namespace quorvel
