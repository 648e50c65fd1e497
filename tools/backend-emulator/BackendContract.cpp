/*
 * Emulates a backend's HTTP contract in memory on top of BackendEmulator. The constructor
 * registers one route per operation, and each handler is a lambda holding a shared pointer to
 * State, so the state lives as long as any registered handler. Handlers validate the request body
 * before taking State's single mutex. They then find the device and check that the caller's
 * principal owns it before reading or changing anything. The public BackendContract methods seed
 * that state, registering credentials with the emulator as they go, and read it back as copies
 * taken under the same lock. dump and writeDump produce a JSON snapshot that leaves credentials
 * out, and parseCrashReport checks a crash log's fixed layout.
 */
#include "backend-emulator/BackendContract.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <unordered_map>

namespace quorvel::emulator {

namespace {

using nlohmann::json;

// The header lines a crash log must start with, in order. parseCrashReport reads exactly one line
// per name in this sequence, so reordering or adding a name changes which logs are accepted. The
// vector is built once, on first call.
const std::vector<std::string>& crashHeaderNames() {
    static const std::vector<std::string> names = {
        "Package",           "Version",     "Build",     "OS",   "Model",
        "App Name",          "App Version", "App Build", "Date", "Id Client App",
        "CrashReporter Key", "Device Id"};
    return names;
}

// The start marker ends with a newline and the end marker begins with one, so the exception text
// taken between them leaves out the line breaks next to the markers.
const std::string kStartMarker = "---------------START-EXCEPTION----------------\n";
const std::string kEndMarker = "\n----------------END-EXCEPTION-----------------\n\n";

/// Objects merge key by key; any other value replaces the one it meets.
void mergeInto(json& target, const json& patch) {
    // Example: merging {"a":{"y":3},"b":[4]} into {"a":{"x":1},"b":2} gives
    // {"a":{"x":1,"y":3},"b":[4]}. Arrays are replaced whole, and a null in the patch is stored as
    // null rather than removing the key.
    if (!target.is_object() || !patch.is_object()) {
        target = patch;
        return;
    }
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (target.contains(it.key())) {
            mergeInto(target[it.key()], it.value());
        } else {
            target[it.key()] = it.value();
        }
    }
}

// Gives a number only for a non-empty run of ASCII digits of at most 12 characters. A sign, blank
// or fraction gives nothing, "007" gives 7, and the length cap keeps std::stoll inside long long's
// range.
std::optional<long long> wholeNumber(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 12 ||
        !std::all_of(text->begin(), text->end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    return std::stoll(*text);
}

/// "yyyy-MM-ddTHH:mm:ssZ": the wire form of a time, which sorts as text.
bool isWireTime(const std::string& text) {
    // A 'd' in the template accepts any digit and every other character must match literally. Only
    // the shape is checked, so a fraction of seconds or a numeric offset fails on length alone.
    static const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
                                  : text[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// A missing or non-string timestamp gives the empty string, which history treats as having no
// time, so such positions never fall inside a requested range.
std::string timestampOf(const json& position) {
    auto it = position.find("timestamp");
    return it != position.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Scans the header pairs in file order and returns the first value whose name matches exactly.
std::optional<std::string> CrashReport::value(const std::string& name) const {
    for (const auto& [key, v] : header) {
        if (key == name) {
            return v;
        }
    }
    return std::nullopt;
}

namespace {

/// Items a device stored, each kept as its JSON text (a parsed value takes several times the
/// room, and a replay of weeks stores thousands), parsed when read.
class StoredItems {
public:
    // Each item is serialized on the way in. at returns a freshly parsed copy, so edits to it
    // reach storage only through replace.
    void push_back(const json& item) { texts_.push_back(item.dump()); }
    std::size_t size() const { return texts_.size(); }
    json at(std::size_t i) const { return json::parse(texts_[i]); }
    void replace(std::size_t i, const json& item) { texts_[i] = item.dump(); }
    json toArray() const {
        json all = json::array();
        for (const auto& text : texts_) {
            all.push_back(json::parse(text));
        }
        return all;
    }

private:
    // One serialized JSON text per item, in the order pushed.
    std::vector<std::string> texts_;
};

/// The positions a device stored, and where the first position of each id is among them, so that
/// a confirmation finds its position without reading the others. Every position has a text "id"
/// (storePositions gives one to those that come without); positions are only ever added, and a
/// replaced one keeps its id.
class StoredPositions {
public:
    // The index recorded for a new id is the size before the push, which is the new position's own
    // index once appended. item.at("id") throws when there is no id, so callers must add ids
    // first.
    void push_back(const json& item) {
        // A later position of an id already stored is kept, and never confirmed through it.
        firstOfId_.emplace(item.at("id").get<std::string>(), items_.size());
        items_.push_back(item);
    }
    std::size_t size() const { return items_.size(); }
    json at(std::size_t i) const { return items_.at(i); }
    /// `item` in place of the position at `i`, whose id it has.
    void replace(std::size_t i, const json& item) { items_.replace(i, item); }
    json toArray() const { return items_.toArray(); }
    /// Where the first position of `id` is, or nothing.
    std::optional<std::size_t> find(const std::string& id) const {
        auto it = firstOfId_.find(id);
        return it == firstOfId_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

private:
    StoredItems items_;
    // Id to the index of its first stored position. Entries are never removed, because positions
    // are never removed.
    std::unordered_map<std::string, std::size_t> firstOfId_;
};

}  // namespace

// All emulator data, guarded by the single mutex below. Every handler and every BackendContract
// accessor takes it before touching any other member.
struct BackendContract::State {
    struct ClientApp {
        std::string id;
        std::string bundleId;
    };
    struct Device {
        DeviceCredentials credentials;
        json module = json::object();
        StoredPositions positions;
        StoredItems motionActivities;
        std::vector<std::string> groups;
    };

    // Mutable so the const readers of BackendContract can lock it.
    mutable std::mutex mutex;
    std::map<std::string, ClientApp> clientApps;  // by mobile key
    std::map<std::string, Device> devices;        // by device id
    // Group documents as given to addGroup. lookupGroups matches them on "name" and "labels", and
    // joinGroup matches them on "id".
    json groups = json::array();
    // Page size for lookupGroups. setGroupPageSize keeps it at least 1.
    int groupPageSize = 20;
    // When empty, crashUpload accepts any application id in the path.
    std::string crashAppId;
    // When set, hostEndpoint refuses requests whose header of this name does not equal this value.
    std::optional<std::pair<std::string, std::string>> hostHeader;
    json consentAnalytics = json::array();
    std::vector<CrashReport> crashReports;
    std::vector<ForwardedBatch> forwarded;
    // Source of the "pos-N" ids given to positions that arrive without one.
    std::uint64_t nextPositionId = 1;
    // Shared by consent records and crash uploads, so their numbers interleave: "ca-1", then
    // "crash-2", then "ca-3".
    std::uint64_t nextRecordId = 1;

    // The caller holds the lock. A position without a non-empty text id gets "pos-N". A supplied
    // id is kept even when already stored, which makes a second entry that confirmations never
    // reach. stored is null when seeding through addPositions.
    void storePositions(Device& device, const json& items, json* stored) {
        for (const auto& item : items) {
            json copy = item;
            if (!copy.contains("id") || !copy["id"].is_string() ||
                copy["id"].get<std::string>().empty()) {
                copy["id"] = "pos-" + std::to_string(nextPositionId++);
            }
            device.positions.push_back(copy);
            if (stored != nullptr) {
                stored->push_back(copy);
            }
        }
    }

    /// The device of a call made with a client token, or the reply refusing it (lock held).
    Device* deviceOf(const ReceivedRequest& r, const std::string& deviceId, Reply* refusal) {
        // An unknown device is reported as 404 before ownership is checked, so the 403 arises only
        // for an existing device.
        auto it = devices.find(deviceId);
        if (it == devices.end()) {
            *refusal = Reply::error(404, "not_found", "no such device");
            return nullptr;
        }
        // A request with no principal compares unequal to any client id and is refused with 403.
        if (r.principal != std::optional<std::string>(it->second.credentials.clientId)) {
            *refusal = Reply::error(403, "forbidden", "the device belongs to another client");
            return nullptr;
        }
        return &it->second;
    }

    // --- Operations API, before registration ----------------------------------------------------

    Reply clientApp(const ReceivedRequest& r) {
        std::lock_guard<std::mutex> lock(mutex);
        // For these routes the principal is the mobile key itself, used directly as the map key.
        auto it = clientApps.find(r.principal.value_or(""));
        if (it == clientApps.end()) {
            return Reply::error(404, "not_found", "no client application for this mobile key");
        }
        return Reply::json(200, {{"id", it->second.id}, {"bundleId", it->second.bundleId}});
    }

    // The credentials are generated before the lock is taken, so the lock is held only while the
    // device is recorded.
    Reply registerModule(const ReceivedRequest& r, BackendEmulator& emulator) {
        json body = r.json();
        if (!body.is_object()) {
            return Reply::error(400, "invalid_request",
                                "the module document must be a JSON object");
        }
        Device device;
        device.credentials = {"dev-" + randomHex(8), "cli-" + randomHex(8), randomHex(16)};
        device.module = body;
        // The stored id always equals the generated device id, whatever id the body carried.
        device.module["id"] = device.credentials.deviceId;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto app = clientApps.find(r.principal.value_or(""));
            // clientAppId is filled in only when the mobile key is known and the body has a
            // "hostApp" object; otherwise the module is kept as sent.
            if (app != clientApps.end() && device.module.contains("hostApp") &&
                device.module["hostApp"].is_object()) {
                device.module["hostApp"]["clientAppId"] = app->second.id;
            }
            // The map holds a copy, and the reply below is built from the local one, which has the
            // same contents.
            devices[device.credentials.deviceId] = device;
        }
        // Registering the client lets the emulator accept this device's client token on the
        // ClientToken routes. The secret appears only in this reply and in the emulator.
        emulator.addClient(device.credentials.clientId, device.credentials.clientSecret);
        return Reply::json(
            201,
            {{"client",
              {{"id", device.credentials.clientId}, {"secret", device.credentials.clientSecret}}},
             {"module", device.module}});
    }

    // The record is stored whole under its generated id. Only the presence of a "device" object
    // and a "views" array is checked.
    Reply consentActions(const ReceivedRequest& r) {
        json body = r.json();
        if (!body.is_object() || !body.contains("device") || !body["device"].is_object() ||
            !body.contains("views") || !body["views"].is_array()) {
            return Reply::error(400, "invalid_request",
                                "a consent record needs \"device\" and \"views\"");
        }
        std::lock_guard<std::mutex> lock(mutex);
        std::string id = "ca-" + std::to_string(nextRecordId++);
        consentAnalytics.push_back({{"id", id}, {"record", body}});
        return Reply::json(201, {{"id", id}});
    }

    // --- Operations API, registered device -------------------------------------------------------

    Reply patchModule(const ReceivedRequest& r) {
        json body = r.json();
        if (!body.is_object()) {
            return Reply::error(400, "invalid_request", "the difference must be a JSON object");
        }
        std::lock_guard<std::mutex> lock(mutex);
        Reply refusal;
        Device* device = deviceOf(r, r.captures.at(0), &refusal);
        if (device == nullptr) {
            return refusal;
        }
        // Dropping "id" keeps the module id equal to the device id, whatever the patch says.
        body.erase("id");
        mergeInto(device->module, body);
        // The reply is the whole module after merging, not just the patch.
        return Reply::json(200, device->module);
    }

    Reply postPositions(const ReceivedRequest& r) {
        json body = r.json();
        // Every item must be an object before any is stored, so a malformed batch stores nothing.
        // An empty list is accepted and stores nothing.
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array() ||
            !std::all_of(body["items"].begin(), body["items"].end(),
                         [](const json& item) { return item.is_object(); })) {
            return Reply::error(400, "invalid_request", "\"items\" must be a list of positions");
        }
        if (body["items"].size() > kMaxPositionsPerPost) {
            return Reply::error(400, "invalid_request", "at most 25 positions per request");
        }
        std::lock_guard<std::mutex> lock(mutex);
        Reply refusal;
        Device* device = deviceOf(r, r.captures.at(0), &refusal);
        if (device == nullptr) {
            return refusal;
        }
        json stored = json::array();
        storePositions(*device, body["items"], &stored);
        // The reply lists the positions as stored, including any generated ids.
        return Reply::json(201, {{"items", stored}});
    }

    // Only "confirmedAt" is taken from the body; it must be a string but its shape is not checked
    // as a wire time.
    Reply patchPosition(const ReceivedRequest& r) {
        json body = r.json();
        if (!body.is_object() || !body.contains("confirmedAt") ||
            !body["confirmedAt"].is_string()) {
            return Reply::error(400, "invalid_request", "\"confirmedAt\" must be a time");
        }
        std::lock_guard<std::mutex> lock(mutex);
        Reply refusal;
        Device* device = deviceOf(r, r.captures.at(0), &refusal);
        if (device == nullptr) {
            return refusal;
        }
        // The second capture is the position id. Only the first stored position with that id is
        // found and confirmed.
        const auto at = device->positions.find(r.captures.at(1));
        if (!at) {
            return Reply::error(404, "not_found", "no such position");
        }
        // A read-modify-replace cycle, because at returns a parsed copy rather than a reference
        // into storage.
        json position = device->positions.at(*at);
        position["confirmedAt"] = body["confirmedAt"];
        device->positions.replace(*at, position);
        return Reply::json(200, position);
    }

    Reply postMotionActivities(const ReceivedRequest& r) {
        json body = r.json();
        // All four fields with these JSON types are required. The items are stored exactly as
        // sent, with no ids added.
        auto wellFormed = [](const json& item) {
            return item.is_object() && item.contains("startedAt") &&
                   item["startedAt"].is_string() && item.contains("type") &&
                   item["type"].is_string() && item.contains("confidence") &&
                   item["confidence"].is_number() && item.contains("isLast") &&
                   item["isLast"].is_boolean();
        };
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array() ||
            !std::all_of(body["items"].begin(), body["items"].end(), wellFormed)) {
            return Reply::error(
                400, "invalid_request",
                "each item needs \"startedAt\", \"type\", \"confidence\" and \"isLast\"");
        }
        std::lock_guard<std::mutex> lock(mutex);
        Reply refusal;
        Device* device = deviceOf(r, r.captures.at(0), &refusal);
        if (device == nullptr) {
            return refusal;
        }
        // The whole batch is validated first, so a bad item never leaves a partly stored batch.
        for (const auto& item : body["items"]) {
            device->motionActivities.push_back(item);
        }
        return Reply::json(201, {{"items", body["items"]}});
    }

    // --- Public API ---------------------------------------------------------------------------

    Reply history(const ReceivedRequest& r) {
        auto limit = wholeNumber(r.param("limit"));
        auto offset = wholeNumber(r.param("offset"));
        auto from = r.param("from");
        auto to = r.param("to");
        auto sort = r.param("sort");
        // All five parameters are required. from and to must be wire times, and limit must lie
        // between 1 and kMaxHistoryPage.
        if (!limit || *limit < 1 || *limit > kMaxHistoryPage || !offset || !from ||
            !isWireTime(*from) || !to || !isWireTime(*to) || !sort ||
            (*sort != "time" && *sort != "-time")) {
            return Reply::error(
                400, "invalid_request",
                "limit (1 to 100), offset, from, to and sort (time or -time) are needed");
        }
        std::lock_guard<std::mutex> lock(mutex);
        Reply refusal;
        Device* device = deviceOf(r, r.captures.at(0), &refusal);
        if (device == nullptr) {
            return refusal;
        }
        std::vector<json> matching;
        for (std::size_t i = 0; i < device->positions.size(); ++i) {
            json position = device->positions.at(i);
            std::string t = timestampOf(position);
            // The range includes both ends and is compared as text, which orders correctly because
            // both bounds have the wire form. Stored timestamps of another shape are still
            // compared as text.
            if (!t.empty() && t >= *from && t <= *to) {
                matching.push_back(position);
            }
        }
        bool descending = *sort == "-time";
        // The sort is stable, so positions with equal timestamps keep their stored order in either
        // direction.
        std::stable_sort(matching.begin(), matching.end(), [&](const json& a, const json& b) {
            return descending ? timestampOf(a) > timestampOf(b) : timestampOf(a) < timestampOf(b);
        });
        json items = json::array();
        auto total = static_cast<long long>(matching.size());
        // Example: 5 matches, offset 3 and limit 2 give matches 3 and 4 with hasMore 3+2<5 false.
        // An offset of 10 gives no items, with total still 5.
        for (long long i = *offset; i < total && i < *offset + *limit; ++i) {
            const json& p = matching[static_cast<std::size_t>(i)];
            json item = json::object();
            // Only these keys are copied to the reply, so other stored fields are left out. A key
            // absent from the position is absent from the item too.
            for (const char* key :
                 {"id", "lat", "lng", "motionActivity", "timestamp", "confirmedAt", "accuracy"}) {
                if (p.contains(key)) {
                    item[key] = p[key];
                }
            }
            items.push_back(item);
        }
        json paging = {{"limit", *limit},
                       {"offset", *offset},
                       {"total", total},
                       {"hasMore", *offset + *limit < total}};
        return Reply::json(200, {{"items", items}, {"paging", paging}});
    }

    Reply lookupGroups(const ReceivedRequest& r) {
        auto name = r.param("name");
        auto offsetText = r.param("offset");
        // A missing offset means 0, but a present one that is not a whole number is refused.
        auto offset = offsetText ? wholeNumber(offsetText) : std::optional<long long>(0);
        if (!name || !offset) {
            return Reply::error(400, "invalid_request", "a name is needed; the offset is a number");
        }
        auto label = r.param("labels.contains");
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<json> matching;
        for (const auto& group : groups) {
            if (group.value("name", "") != *name) {
                continue;
            }
            // With "labels.contains" given, a group must have a "labels" array holding that exact
            // string; a group without labels is skipped.
            if (label) {
                const json& labels = group.contains("labels") ? group["labels"] : json::array();
                if (std::find(labels.begin(), labels.end(), json(*label)) == labels.end()) {
                    continue;
                }
            }
            matching.push_back(group);
        }
        json items = json::array();
        auto total = static_cast<long long>(matching.size());
        // Example: 45 matches with page size 20 and offset 20 give matches 20 to 39 and a next
        // offset of "40". Offset 40 gives 5 items and no next. An offset past the end gives no
        // items and no next.
        long long end = std::min(total, *offset + groupPageSize);
        for (long long i = *offset; i < end; ++i) {
            items.push_back(matching[static_cast<std::size_t>(i)]);
        }
        json paging = json::object();
        if (end < total) {
            // The next offset is sent as text, and paging stays an empty object on the last page.
            paging["next"] = {{"offset", std::to_string(end)}};
        }
        return Reply::json(200, {{"items", items}, {"paging", paging}});
    }

    Reply joinGroup(const ReceivedRequest& r) {
        json body = r.json();
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) {
            return Reply::error(400, "invalid_request", "\"id\" must be a group id");
        }
        std::string groupId = body["id"];
        std::lock_guard<std::mutex> lock(mutex);
        Reply refusal;
        // The device is checked before the group, so an unknown device is reported even when the
        // group is also unknown.
        Device* device = deviceOf(r, r.captures.at(0), &refusal);
        if (device == nullptr) {
            return refusal;
        }
        bool known = std::any_of(groups.begin(), groups.end(),
                                 [&](const json& g) { return g.value("id", "") == groupId; });
        if (!known) {
            return Reply::error(404, "not_found", "no such group");
        }
        // Joining a group twice records it once, yet still replies 201.
        if (std::find(device->groups.begin(), device->groups.end(), groupId) ==
            device->groups.end()) {
            device->groups.push_back(groupId);
        }
        return Reply::json(201, {{"id", groupId}, {"deviceId", device->credentials.deviceId}});
    }

    // --- Crash service and host endpoint -----------------------------------------------------

    Reply crashUpload(const ReceivedRequest& r) {
        // The first capture is the application id from the upload path. This route needs no
        // authentication.
        std::string appId = r.captures.at(0);
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!crashAppId.empty() && appId != crashAppId) {
                return Reply::error(404, "not_found", "no such application");
            }
        }
        // The file check and parsing run outside the lock, which is taken again only to store the
        // report and number it.
        if (r.files.size() != 1 || r.files[0].name != "log") {
            return Reply::error(400, "invalid_request",
                                "exactly one file part named \"log\" is needed");
        }
        std::string parseError;
        auto report = parseCrashReport(r.files[0].content, &parseError);
        if (!report) {
            return Reply::error(400, "invalid_report", parseError);
        }
        report->appId = appId;
        report->fileName = r.files[0].filename;
        report->contentType = r.files[0].contentType;
        // The record number comes from the same counter as consent records.
        std::lock_guard<std::mutex> lock(mutex);
        crashReports.push_back(*report);
        return Reply::json(201, {{"id", "crash-" + std::to_string(nextRecordId++)}});
    }

    // The lock is held only to read hostHeader, and the body is handled outside it.
    Reply hostEndpoint(const ReceivedRequest& r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (hostHeader && r.header(hostHeader->first) != hostHeader->second) {
                return Reply::error(401, "unauthorized", "the endpoint's key is missing or wrong");
            }
        }
        json body = r.json();
        if (!body.is_object() || !body.contains("items") || !body["items"].is_array()) {
            return Reply::error(400, "invalid_request", "\"items\" must be a list");
        }
        // The batch keeps the path, every header, the query parameters and the items as sent. Only
        // the presence of an "items" array is checked.
        ForwardedBatch batch;
        batch.path = r.path;
        batch.headers = r.headers;
        batch.items = body["items"];
        for (const auto& [k, v] : r.params) {
            batch.query.emplace(k, v);
        }
        std::lock_guard<std::mutex> lock(mutex);
        forwarded.push_back(batch);
        return Reply::json(200, {{"received", body["items"].size()}});
    }
};

BackendContract::BackendContract(BackendEmulator& emulator)
    : state_(std::make_shared<State>()), emulator_(emulator) {
    // Each handler copies this shared pointer, so State stays alive while the emulator holds the
    // handlers. The emulator is captured as a raw pointer for registerModule's addClient call.
    auto s = state_;
    BackendEmulator* e = &emulator;
    // Matches one path segment, and its capture becomes captures[0]. A second such group in the
    // position route becomes captures[1].
    const std::string device = "([^/]+)";
    emulator.addRoute("GET", kClientAppPath, Auth::MobileKeyToken,
                      [s](const ReceivedRequest& r) { return s->clientApp(r); });
    emulator.addRoute("POST", kModulesPath, Auth::MobileKeyToken,
                      [s, e](const ReceivedRequest& r) { return s->registerModule(r, *e); });
    emulator.addRoute("POST", kConsentAnalyticsPath, Auth::MobileKeyToken,
                      [s](const ReceivedRequest& r) { return s->consentActions(r); });
    emulator.addRoute("PATCH", kModulesPath + "/" + device, Auth::ClientToken,
                      [s](const ReceivedRequest& r) { return s->patchModule(r); });
    emulator.addRoute("POST", kModulesPath + "/" + device + "/positions", Auth::ClientToken,
                      [s](const ReceivedRequest& r) { return s->postPositions(r); });
    emulator.addRoute("PATCH", kModulesPath + "/" + device + "/positions/([^/]+)",
                      Auth::ClientToken,
                      [s](const ReceivedRequest& r) { return s->patchPosition(r); });
    emulator.addRoute("POST", kModulesPath + "/" + device + "/motion-activities", Auth::ClientToken,
                      [s](const ReceivedRequest& r) { return s->postMotionActivities(r); });
    emulator.addRoute("GET", kDevicesPath + "/" + device + "/positions", Auth::ClientToken,
                      [s](const ReceivedRequest& r) { return s->history(r); });
    emulator.addRoute("POST", kDevicesPath + "/" + device + "/groups", Auth::ClientToken,
                      [s](const ReceivedRequest& r) { return s->joinGroup(r); });
    emulator.addRoute("GET", kGroupsPath, Auth::ClientToken,
                      [s](const ReceivedRequest& r) { return s->lookupGroups(r); });
    emulator.addRoute("POST", "/api/2/apps/([^/]+)/crashes/upload", Auth::None,
                      [s](const ReceivedRequest& r) { return s->crashUpload(r); });
    // Matches "/host" and any path below it, feeding the URL given by hostEndpointUrl.
    emulator.addRoute("*", "/host(/.*)?", Auth::None,
                      [s](const ReceivedRequest& r) { return s->hostEndpoint(r); });
}

BackendContract::~BackendContract() = default;

// The key is registered with the emulator first. Adding the same key again replaces its client
// application.
void BackendContract::addClientApp(const std::string& mobileKey, const std::string& clientAppId,
                                   const std::string& bundleId) {
    emulator_.addMobileKey(mobileKey);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->clientApps[mobileKey] = State::ClientApp{clientAppId, bundleId};
}

// An existing device keeps its positions, motion activities and groups, and only its credentials
// and module are replaced. A non-object module becomes an empty one, and its id is forced to the
// device id.
void BackendContract::addDevice(const DeviceCredentials& device, nlohmann::json module) {
    emulator_.addClient(device.clientId, device.clientSecret);
    std::lock_guard<std::mutex> lock(state_->mutex);
    State::Device& d = state_->devices[device.deviceId];
    d.credentials = device;
    d.module = module.is_object() ? std::move(module) : nlohmann::json::object();
    d.module["id"] = device.deviceId;
}

// An unknown device or a non-array list is ignored without notice. Ids are generated as for posted
// positions, and items should be objects.
void BackendContract::addPositions(const std::string& deviceId, const nlohmann::json& items) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->devices.find(deviceId);
    if (it != state_->devices.end() && items.is_array()) {
        state_->storePositions(it->second, items, nullptr);
    }
}

// The group is stored as given; lookups read its "name", "labels" and "id" fields.
void BackendContract::addGroup(const nlohmann::json& group) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->groups.push_back(group);
}

void BackendContract::setGroupPageSize(int size) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Without the clamp a size of 0 would return no items and a next offset equal to the current
    // one, so a client following "next" would never finish.
    state_->groupPageSize = std::max(1, size);
}

void BackendContract::setCrashAppId(const std::string& appId) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->crashAppId = appId;
}

void BackendContract::requireHostHeader(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->hostHeader = std::make_pair(name, value);
}

std::string BackendContract::hostEndpointUrl() const {
    // Another name for the same server: to the framework the host's endpoint is not the backend.
    return "https://localhost:" + std::to_string(emulator_.port()) + kHostEndpointPath;
}

// Device ids come out sorted, following the std::map order.
std::vector<std::string> BackendContract::deviceIds() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::string> ids;
    for (const auto& [id, device] : state_->devices) {
        ids.push_back(id);
    }
    return ids;
}

// Returns a copy, or nothing for an unknown device.
std::optional<DeviceCredentials> BackendContract::credentials(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->devices.find(deviceId);
    if (it == state_->devices.end()) {
        return std::nullopt;
    }
    return it->second.credentials;
}

std::optional<nlohmann::json> BackendContract::module(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->devices.find(deviceId);
    if (it == state_->devices.end()) {
        return std::nullopt;
    }
    return it->second.module;
}

// An unknown device gives an empty array, the same result as a device with no positions.
nlohmann::json BackendContract::positions(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->devices.find(deviceId);
    return it == state_->devices.end() ? nlohmann::json::array() : it->second.positions.toArray();
}

// Positions are visited first, then motion activities, each parsed one at a time. The lock is held
// throughout, so a visitor that calls another BackendContract method would block on the
// non-recursive mutex.
void BackendContract::forEachItem(
    const std::string& deviceId, const std::function<void(const nlohmann::json&)>& visitPosition,
    const std::function<void(const nlohmann::json&)>& visitActivity) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->devices.find(deviceId);
    if (it == state_->devices.end()) {
        return;
    }
    for (std::size_t i = 0; i < it->second.positions.size(); ++i) {
        visitPosition(it->second.positions.at(i));
    }
    for (std::size_t i = 0; i < it->second.motionActivities.size(); ++i) {
        visitActivity(it->second.motionActivities.at(i));
    }
}

// An unknown device gives an empty array.
nlohmann::json BackendContract::motionActivities(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->devices.find(deviceId);
    return it == state_->devices.end() ? nlohmann::json::array()
                                       : it->second.motionActivities.toArray();
}

// Group ids are returned in the order joined, or an empty list for an unknown device.
std::vector<std::string> BackendContract::groupsOf(const std::string& deviceId) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->devices.find(deviceId);
    return it == state_->devices.end() ? std::vector<std::string>{} : it->second.groups;
}

nlohmann::json BackendContract::consentAnalytics() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->consentAnalytics;
}

std::vector<CrashReport> BackendContract::crashReports() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->crashReports;
}

std::vector<ForwardedBatch> BackendContract::forwardedBatches() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->forwarded;
}

// A snapshot of everything stored. It leaves out mobile keys, client secrets and forwarded header
// values, and two mobile keys for the same client application collapse into one entry.
nlohmann::json BackendContract::dump() const {
    using nlohmann::json;
    std::lock_guard<std::mutex> lock(state_->mutex);
    json clientApps = json::object();
    for (const auto& [key, app] : state_->clientApps) {
        // Keyed by client application: the mobile key is a credential.
        clientApps[app.id] = {{"bundleId", app.bundleId}};
    }
    json devices = json::object();
    for (const auto& [id, d] : state_->devices) {
        // Only the client id is written, never the secret.
        devices[id] = {{"clientId", d.credentials.clientId},
                       {"module", d.module},
                       {"positions", d.positions.toArray()},
                       {"motionActivities", d.motionActivities.toArray()},
                       {"groups", d.groups}};
    }
    json crashes = json::array();
    for (const auto& c : state_->crashReports) {
        json header = json::array();
        for (const auto& [name, value] : c.header) {
            header.push_back({{"name", name}, {"value", value}});
        }
        crashes.push_back({{"appId", c.appId},
                           {"fileName", c.fileName},
                           {"contentType", c.contentType},
                           {"header", header},
                           {"exception", c.exception}});
    }
    json forwarded = json::array();
    for (const auto& f : state_->forwarded) {
        json query = json::object();
        for (const auto& [k, v] : f.query) {
            query[k] = v;
        }
        json headerNames = json::array();
        for (const auto& [k, v] : f.headers) {
            headerNames.push_back(k);  // names only: a host's header values may be credentials
        }
        forwarded.push_back(
            {{"path", f.path}, {"query", query}, {"headers", headerNames}, {"items", f.items}});
    }
    return {{"clientApps", clientApps}, {"devices", devices},
            {"groups", state_->groups}, {"consentAnalytics", state_->consentAnalytics},
            {"crashReports", crashes},  {"forwarded", forwarded}};
}

bool BackendContract::writeDump(const std::string& path) const {
    std::ofstream out(path, std::ios::trunc);
    // The replace handler writes invalid UTF-8 in stored strings as replacement characters instead
    // of throwing, with two-space indentation.
    out << dump().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    out.close();  // what is left in the buffer may fail too
    // False when the file could not be opened or any write, including the final flush, failed.
    return !out.fail();
}

// Expects twelve "Name: value" lines in crashHeaderNames order, an empty line, and the start
// marker. The exception text follows, and the end marker must close the content exactly. The first
// problem found goes to error, which may be null.
std::optional<CrashReport> BackendContract::parseCrashReport(const std::string& content,
                                                             std::string* error) {
    auto fail = [&](const std::string& text) -> std::optional<CrashReport> {
        if (error != nullptr) {
            *error = text;
        }
        return std::nullopt;
    };
    CrashReport report;
    report.content = content;
    std::size_t pos = 0;
    for (const auto& name : crashHeaderNames()) {
        // Each header line must end with a newline, so content that stops inside the header fails
        // here.
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) {
            return fail("the header ends before \"" + name + "\"");
        }
        std::string line = content.substr(pos, end - pos);
        pos = end + 1;
        // rfind from position 0 is a prefix test: the line must begin with the name and a colon.
        if (line.rfind(name + ":", 0) != 0) {
            return fail("header line \"" + name + ":\" expected, found \"" + line + "\"");
        }
        // Only one blank after the colon is removed. An empty value, such as a bare "Device Id:",
        // is allowed.
        std::string value = line.substr(name.size() + 1);
        // Every line but the reporter key has one blank after the colon.
        if (name != "CrashReporter Key") {
            if (!value.empty() && value[0] != ' ') {
                return fail("a blank is expected after \"" + name + ":\"");
            }
            if (!value.empty()) {
                value.erase(0, 1);
            }
        }
        report.header.emplace_back(name, value);
    }
    // The parse position never passes the end of the content here, so compare does not throw.
    // Content that stops right after the header fails this check.
    if (content.compare(pos, 1, "\n") != 0) {
        return fail("an empty line is expected after the header");
    }
    pos += 1;
    if (content.compare(pos, kStartMarker.size(), kStartMarker) != 0) {
        return fail("the start marker is missing");
    }
    pos += kStartMarker.size();
    // The size test keeps the end marker from overlapping the start marker. Any text after the end
    // marker makes this check fail.
    if (content.size() < pos + kEndMarker.size() ||
        content.compare(content.size() - kEndMarker.size(), kEndMarker.size(), kEndMarker) != 0) {
        return fail("the end marker is missing");
    }
    // The exception is empty when the end marker directly follows the start marker.
    report.exception = content.substr(pos, content.size() - kEndMarker.size() - pos);
    return report;
}

}  // namespace quorvel::emulator
