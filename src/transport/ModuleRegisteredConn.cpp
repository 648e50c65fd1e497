/*
 * Builds the URL and body of each backend call for the enrolled device and hands it to one of
 * three routes: PModuleConnection's request to send now, appendToQueue to wait in the
 * deferred-call queue, or, for forwarding only, backend().requestApi directly. The device id comes
 * from mkeys_, and isRegistered rebuilds mkeys_ first, so a registration check reads the stored
 * credentials as they are at that moment. Local failures answer through answerNotSent (no reply)
 * or answerWithoutDeviceId (a reply carrying the call id). The one instance lives in a
 * process-wide slot.
 */
#include "transport/ModuleRegisteredConn.h"

#include <memory>

#include "base/BackendUrls.h"
#include "base/Costants.h"
#include "base/CostantsApi.h"
#include "base/FrameworkControl.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/http/UrlEncoding.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "positions/ActivityInfo.h"
#include "positions/PositionModel.h"
#include "transport/CustomEndpoint.h"

namespace quorvel {
namespace {

// Shown on the debug channel each time a missing device id stops tracking, from patchModule and
// from answerWithoutDeviceId.
const std::string kAuthenticationError =
    "Error during the authentication, please check the mobile key provided. Stopping Quorvel...";

using platform::percentEncode;

/// Answers a call that is not sent for want of a registration: `line` on the error channel, then
/// 4004 without a reply.
void answerNotSent(const std::string& line, ReplyCallback& callback) {
    // An empty callback leaves only the log line.
    Log::logErrors(line);
    if (callback) {
        callback(std::nullopt, CostantsApi::STATUS_CODE_MODULE_INTERNAL_ERROR);
    }
}

/// A position call without a device id: tracking stops and the caller, which matches the answer by
/// its call id, gets 4004.
void answerWithoutDeviceId(const std::string& uploaderLine, const std::string& errorLine,
                           std::int64_t idCall, ReplyCallback& callback) {
    // Unlike answerNotSent, this answers with a JSON object rather than no reply, so the call id
    // still travels with the 4004.
    Log::logLocationUploaderEngine(uploaderLine);
    Log::logErrors(errorLine);
    Log::logDebugMode(kAuthenticationError);
    // Tracking is stopped before the callback runs, so the caller already sees it stopped.
    frameworkControl().stopTracking();
    if (callback) {
        callback(nlohmann::json{{Costants::ID_MAKE_LAST_GET, idCall},
                                {"descr", "Error during the authentication"}},
                 CostantsApi::STATUS_CODE_MODULE_INTERNAL_ERROR);
    }
}

// The id is encoded so its characters stay within one path segment.
std::string modulePath(const std::string& deviceId) {
    return CostantsApi::MODULES_URL() + "/" + percentEncode(deviceId);
}

std::string positionsPath(const std::string& deviceId) {
    return modulePath(deviceId) + "/" + CostantsApi::POSITIONS_VALUE;
}

}  // namespace

ModuleRegisteredConn& ModuleRegisteredConn::sharedInstance() {
    static platform::ProcessSlot<ModuleRegisteredConn> slot;
    // The constructor is private, so this factory is the only way to build the instance.
    return *slot.get([] { return new ModuleRegisteredConn; });
}

// Each instance builds its own TokenClient and hands it to the base connection.
ModuleRegisteredConn::ModuleRegisteredConn() : PModuleConnection(std::make_shared<TokenClient>()) {}

std::optional<std::string> ModuleRegisteredConn::deviceId() {
    // This does not rebuild mkeys_, so an id read before an isRegistered call comes from the
    // reader as last rebuilt.
    return mkeys_.getModuleId();
}

bool ModuleRegisteredConn::isRegistered() {
    // A registration may have replaced or removed the credentials since the last call: the
    // reader starts over instead of answering from what it read before.
    mkeys_ = ModuleKeys();
    return mkeys_.isModuleRegistered();
}

void ModuleRegisteredConn::patchModule(const nlohmann::json& difference, ReplyCallback callback) {
    auto id = deviceId();
    // The id is checked before registration, so a module PATCH without an id never reaches the
    // queue.
    if (!id) {
        Log::logErrors("server - found nil in module id (patch /modules)");
        Log::logDebugMode(kAuthenticationError);
        frameworkControl().stopTracking();
        frameworkControl().modulePatchNotSent();
        return;
    }
    const std::string url = modulePath(*id);
    // The call is queued with its callback, but the core is still told at once that the PATCH was
    // not sent.
    if (!isRegistered()) {
        appendToQueue(HttpMethod::Patch, url, difference, std::move(callback));
        frameworkControl().modulePatchNotSent();
        return;
    }
    // No call id is passed, so this reply carries no "QVIdLastGet".
    request(HttpMethod::Patch, url, difference, std::move(callback));
}

void ModuleRegisteredConn::newPatchPosition(const std::string& positionId,
                                            const nlohmann::json& body, std::int64_t idCall,
                                            ReplyCallback callback) {
    auto id = deviceId();
    if (!id) {
        answerWithoutDeviceId(
            "ModuleRegisteredConn - patch - found nil in module id (patch /modules)",
            "server - found nil in module id (patch /modules)", idCall, callback);
        return;
    }
    // The position id is encoded as its own segment after the positions path.
    const std::string url = positionsPath(*id) + "/" + percentEncode(positionId);
    Log::logLocationUploaderEngine("ModuleRegisteredConn - patch - " + url);
    // Unlike the position upload, this PATCH has no registration check and is never queued.
    request(HttpMethod::Patch, url, body, std::move(callback), idCall);
}

void ModuleRegisteredConn::newPushPositions(const std::vector<PositionModel>& positions,
                                            std::int64_t idCall, ReplyCallback callback) {
    auto id = deviceId();
    if (!id) {
        answerWithoutDeviceId(
            "ModuleRegisteredConn - pushPosition - found nil in module id (patch /modules)",
            "api - push positions id module nil", idCall, callback);
        return;
    }
    // A missing network is only logged; the upload still goes on and leaves the outcome to the
    // connection pipeline.
    if (!NetworkUtility().isNetworkAvailable()) {
        Log::logLocationUploaderEngine("ModuleRegisteredConn - pushPosition - network unavailable");
        Log::logHistoryLocations("server - network unavailable");
        Log::logBehaviour("server - pushing positions, NO network available, still trying");
    }
    const std::string count = std::to_string(positions.size());
    Log::logHistoryLocations("server - pushing locations");
    Log::logDebugMode("Pushing " + count + " locations to the server");
    Log::logBehaviour("sending " + count + " locations");

    nlohmann::json items = nlohmann::json::array();
    for (const auto& position : positions) {
        // Positions keep their input order; an empty list still sends {"items": []}.
        items.push_back(position.getJson());
    }
    nlohmann::json body = {{Costants::ITEMS, std::move(items)}};
    const std::string url = positionsPath(*id);
    // The call id goes with both routes, so a queued upload still answers under its id.
    if (isRegistered()) {
        Log::logHistoryLocations("server - making api request");
        request(HttpMethod::Post, url, body, std::move(callback), idCall);
    } else {
        Log::logLocationUploaderEngine(
            "ModuleRegisteredConn - pushPosition - append request to queue");
        appendToQueue(HttpMethod::Post, url, body, std::move(callback), idCall);
    }
}

void ModuleRegisteredConn::pushMotionActivities(const std::vector<ActivityInfo>& activities,
                                                ReplyCallback callback) {
    auto id = deviceId();
    // Both checks come before the items are built; motion activities are never queued and fail at
    // once with 4004 and no reply.
    if (!isRegistered() || !id) {
        answerNotSent("pushMotionActivities - module not registered, returning error", callback);
        return;
    }
    nlohmann::json items = nlohmann::json::array();
    for (const auto& activity : activities) {
        items.push_back(activity.buildModelToPush());
    }
    // The base is PUSH_MOTION_ACTIVITIES(), not MODULES_URL(), with the encoded device id and
    // "/motion-activities" appended.
    const std::string url =
        CostantsApi::PUSH_MOTION_ACTIVITIES() + "/" + percentEncode(*id) + "/motion-activities";
    Log::logPushMa("pushing to: " + url);
    request(HttpMethod::Post, url, nlohmann::json{{Costants::ITEMS, std::move(items)}},
            std::move(callback));
}

void ModuleRegisteredConn::getLocationHistory(platform::TimePoint from, platform::TimePoint to,
                                              QVSort sort, std::int64_t limit, std::int64_t offset,
                                              ReplyCallback callback) {
    auto id = deviceId();
    if (!isRegistered() || !id) {
        answerNotSent("Error requesting location history, returning error", callback);
        return;
    }
    // Limit and offset go in as plain decimal digits; the dates are formatted by QVDateFormatter
    // and then encoded, and the sort is its text representation, also encoded.
    const std::string url = CostantsApi::DEVICES_API_URL() + "/" + percentEncode(*id) +
                            "/positions?limit=" + std::to_string(limit) +
                            "&offset=" + std::to_string(offset) +
                            "&from=" + percentEncode(QVDateFormatter::stringFromDate(from)) +
                            "&to=" + percentEncode(QVDateFormatter::stringFromDate(to)) +
                            "&sort=" + percentEncode(getRepresentation(sort));
    // A GET carries no parameters, so the whole query lives in the URL.
    request(HttpMethod::Get, url, std::nullopt, std::move(callback));
}

void ModuleRegisteredConn::getGroupsWithName(const std::string& name,
                                             const std::optional<std::string>& offset,
                                             const std::optional<std::string>& label,
                                             ReplyCallback callback) {
    // Only registration is checked: this URL holds no device id.
    if (!isRegistered()) {
        answerNotSent("Error requesting groups, returning error", callback);
        return;
    }
    std::string url = CostantsApi::ENTRY_POINT_ANALYTICS_API_URL() +
                      "/project/groups?name=" + percentEncode(name);
    // Optional filters follow the name in a fixed order: offset, then labels.contains, each only
    // when given.
    if (offset) {
        url += "&offset=" + percentEncode(*offset);
    }
    if (label) {
        url += "&labels.contains=" + percentEncode(*label);
    }
    request(HttpMethod::Get, url, std::nullopt, std::move(callback));
}

void ModuleRegisteredConn::registerDeviceForGroupId(const std::string& groupId,
                                                    ReplyCallback callback) {
    auto id = deviceId();
    if (!isRegistered() || !id) {
        answerNotSent("Error requesting register Device, returning error", callback);
        return;
    }
    const std::string url = CostantsApi::DEVICES_API_URL() + "/" + percentEncode(*id) + "/groups";
    // The body is {"id": groupId}.
    request(HttpMethod::Post, url, nlohmann::json{{Costants::ID, groupId}}, std::move(callback));
}

void ModuleRegisteredConn::forwardLocations(const std::vector<PositionModel>& locations,
                                            const CustomEndpoint& endpointObject,
                                            ReplyCallback callback) {
    auto endpointUrl = endpointObject.url();
    // No URL means a silent return: nothing is logged and the callback is dropped.
    if (!endpointUrl) {
        return;
    }
    std::string url = *endpointUrl;
    const std::string query = composeQueryString(endpointObject.queryStringParameters());
    if (!query.empty()) {
        // An endpoint URL that has a query (or a fragment) of its own keeps it: the pairs join
        // that query instead of starting a second one.
        url = url.find_first_of("?#") == std::string::npos
                  ? url + query
                  : platform::appendQuery(url, query.substr(1));
    }
    // A missing device id does not stop the forward: each item is built with "" as the id.
    const std::string id = deviceId().value_or("");
    Log::logBehaviour("forwarding locations to: " + urlForLog(url));

    nlohmann::json items = nlohmann::json::array();
    for (const auto& location : locations) {
        // The endpoint's custom data is handed to every position's forwarding form.
        items.push_back(location.getJsonCustomForward(id, endpointObject.customData()));
    }
    nlohmann::json body = {{Costants::ITEMS, std::move(items)}};
    // The host's endpoint gets exactly its own header fields (none when it has none): never the
    // backend's token, which it has no use for, so the forward does not wait for one either.
    HeaderMap headers;
    if (auto own = endpointObject.headers()) {
        headers.insert(own->begin(), own->end());
    }
    if (!networkUtility().isNetworkAvailable()) {
        // Not kept in the backend's deferred-call queue, which only a backend token empties: the
        // forwarder keeps its positions and tries again once the network is back.
        Log::logBehaviour("pModuleConnection - network unavailable");
        Log::logErrors("pModuleConnection - network unavailable");
        // Posting to the main loop makes the callback run on a later turn, never inside this call.
        platform::MainLoop::main().post([callback = std::move(callback)] {
            if (callback) {
                callback(std::nullopt, CostantsApi::STATUS_CODE_UNKNOWN_RESPONSE);
            }
        });
        return;
    }
    // This bypasses request: no token is fetched, nothing is queued, and no call id is attached.
    backend().requestApi(HttpMethod::Post, url, body, std::nullopt, std::move(callback),
                         ParameterEncoding::Json, headers);
}

std::string ModuleRegisteredConn::composeQueryString(
    const std::optional<std::map<std::string, std::string>>& parameters) {
    std::string query;
    if (parameters) {
        // std::map iterates in key order, so the pairs follow the sorted keys, not the order they
        // were set in.
        for (const auto& [key, value] : *parameters) {
            query += "&" + percentEncode(key) + "=" + percentEncode(value);
        }
    }
    // With no pairs, or no map at all, the result is "", which forwardLocations reads as nothing
    // to append.
    return query.empty() ? query : "?" + query;
}

}  // namespace quorvel
