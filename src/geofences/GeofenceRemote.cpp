/*
 * Decides when remote geofences are due for a refresh, keeps the reference position and date of
 * each refresh in persistent storage, builds the backend query for geofences near a coordinate,
 * and turns geofence entries and exits into notifications. The manager caches the stored position
 * and date in memory: each is read from the store on first use and written through to the store on
 * each set. start takes the last known position, keeps it as the current position and runs the due
 * check. A due check goes through updatingRemoteGeofence to response, which copies the current
 * position and its timestamp into the stored reference.
 */
#include "geofences/GeofenceRemote.h"

#include <iostream>
#include <random>

#include "base/CostantsApi.h"
#include "base/FrameworkBundle.h"
#include "base/FrameworkControl.h"
#include "diagnostics/Log.h"
#include "diagnostics/QVDateFormatter.h"
#include "platform/app/Application.h"
#include "platform/http/UrlEncoding.h"
#include "platform/runtime/ClassRegistry.h"
#include "platform/runtime/ProcessState.h"
#include "positions/DecimalText.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "storage/PersistentManager.h"
#include "transport/PToken.h"

namespace quorvel {

// --- GeofenceRemoteManager -------------------------------------------------------------------

GeofenceRemoteManager& GeofenceRemoteManager::shared() {
    // One instance per process, created on the first call by the factory lambda; copying is
    // deleted, so callers can only hold this reference.
    static platform::ProcessSlot<GeofenceRemoteManager> slot;
    return *slot.get([] { return new GeofenceRemoteManager; });
}

std::shared_ptr<PositionModel> GeofenceRemoteManager::lastUpdatePosition() {
    // The store is read only while the cache is empty. A missing key, or text that PositionModel
    // cannot parse, leaves the cache empty, so the next call reads the store again.
    if (!_lastUpdatePosition) {
        if (auto text = PersistentManager::shared().readString(keyLastUpdatePosition)) {
            if (auto record = PositionModel::fromStoredText(*text)) {
                _lastUpdatePosition = std::make_shared<PositionModel>(std::move(*record));
            }
        }
    }
    return _lastUpdatePosition;
}

// A null position is ignored, and both the cache and the stored value stay as they are. If
// serialization yields nothing, the store keeps its older text while the cache still takes the new
// position, so this process and a later one may compare against different reference points.
void GeofenceRemoteManager::setLastUpdatePosition(const std::shared_ptr<PositionModel>& position) {
    if (!position) {
        return;
    }
    if (auto text = position->serializeJson()) {
        PersistentManager::shared().storeString(keyLastUpdatePosition, *text);
    }
    _lastUpdatePosition = position;
}

std::optional<platform::TimePoint> GeofenceRemoteManager::lastUpdateDate() {
    // An absent stored date leaves the cache empty, so the store is consulted again on every call.
    if (!_lastUpdateDate) {
        _lastUpdateDate = PersistentManager::shared().readDate(keyLastUpdateDate);
    }
    return _lastUpdateDate;
}

void GeofenceRemoteManager::setLastUpdateDate(std::optional<platform::TimePoint> date) {
    if (!date) {
        return;
    }
    _lastUpdateDate = date;
    PersistentManager::shared().storeDate(keyLastUpdateDate, *date);
}

void GeofenceRemoteManager::start() {
    auto position = frameworkControl().getLastKnownPositionModel();
    if (!position) {
        Log::logGeofenceRemote("no last location - stop");
        return;
    }
    // Kept before the check so that response, reached through updatingRemoteGeofence, records this
    // same position.
    currentPosition = position;
    Log::logGeofenceRemote("start");
    if (requirementsForUpdateIsNecessary(*position, platform::Clock::now())) {
        Log::logGeofenceRemote("updating necessary");
        updatingRemoteGeofence();
    } else {
        Log::logGeofenceRemote("updating not necessary");
    }
}

double GeofenceRemoteManager::distanceBetween(const PositionModel& from, const PositionModel& to) {
    const double distance = from.getDistance(to);
    Log::logGeofenceRemote("distance between the points is " + decimalText(distance));
    return distance;
}

bool GeofenceRemoteManager::requirementsForUpdateIsNecessary(const PositionModel& position,
                                                             platform::TimePoint) {
    auto last = lastUpdatePosition();
    if (!last) {
        Log::logGeofenceRemote("Check, no last position, update necessary");
        return true;
    }
    const double distance = distanceBetween(position, *last);
    // Elapsed time comes from the two positions' own location timestamps and not from the clock
    // value passed in. A position older than the reference gives a negative time, which never
    // makes an update due.
    const double time = platform::toEpochSeconds(position.getQVLocation().time()) -
                        platform::toEpochSeconds(last->getQVLocation().time());
    // Both limits are strict: exactly 10000 m or exactly 435000 s is not due. Example: 12000 m and
    // 60 s apart is due on distance alone; 500 m and 500000 s apart is due on time alone; 500 m
    // and 60 s apart is not due.
    const bool necessary = distance > distanceThreshold || time > timeThreshold;
    Log::logGeofenceRemote("Check, distance: " + decimalText(distance) +
                           " - time difference: " + decimalText(time) +
                           " - is necessary: " + (necessary ? "true" : "false"));
    return necessary;
}

void GeofenceRemoteManager::updatingRemoteGeofence() {
    response(true);
}

void GeofenceRemoteManager::response(bool success) {
    // Only a successful reply with a current position moves the reference. Otherwise nothing is
    // stored, and the next check compares against the old reference.
    if (!success || !currentPosition) {
        return;
    }
    setLastUpdatePosition(currentPosition);
    // If the position gives no date, setLastUpdateDate ignores the empty value and the earlier
    // stored date remains, so the stored position and date can come from different updates.
    setLastUpdateDate(currentPosition->getDateFromTimestamp());
    // Read back through the getter for the log line, which prints "nil" when no date has ever been
    // stored.
    auto date = lastUpdateDate();
    Log::logGeofenceRemote(
        "After updated current position: " + currentPosition->description() +
        " - last update: " + (date ? QVDateFormatter::dateDescription(*date) : std::string("nil")));
}

// --- GeofenceRemoteConnection ----------------------------------------------------------------

GeofenceRemoteConnection& GeofenceRemoteConnection::sharedInstance() {
    // Same one-per-process pattern as the manager; the connection is built with its own token
    // client.
    static platform::ProcessSlot<GeofenceRemoteConnection> slot;
    return *slot.get([] { return new GeofenceRemoteConnection; });
}

GeofenceRemoteConnection::GeofenceRemoteConnection()
    : PModuleConnection(std::make_shared<TokenClient>()) {}

void GeofenceRemoteConnection::getGeofenceWith(const platform::Coordinate2D& coordinate,
                                               double radius, ReplyCallback callback) {
    auto deviceId = mkeys.getModuleId();
    // Both a registration and a device id are required. When either is missing, the callback, if
    // set, is answered at once with the internal-error status, and no request is sent.
    if (!mkeys.isModuleRegistered() || !deviceId) {
        Log::logErrors("Error requesting geofences, returning error");
        if (callback) {
            callback(std::nullopt, CostantsApi::STATUS_CODE_MODULE_INTERNAL_ERROR);
        }
        return;
    }
    // The device id is percent-encoded because it sits inside the path; the coordinates and the
    // radius are written with decimalText.
    const std::string url =
        CostantsApi::DEVICES_API_URL() + "/" + platform::percentEncode(*deviceId) +
        "/Geofences?lat=" + decimalText(coordinate.latitude) +
        "&lon=" + decimalText(coordinate.longitude) + "&radius=" + decimalText(radius);
    request(HttpMethod::Get, url, std::nullopt, std::move(callback));
}

std::vector<std::shared_ptr<QVGeofence>> GeofenceRemoteConnection::getGeofenceMock() {
    std::vector<std::shared_ptr<QVGeofence>> list;
    auto* bundle = FrameworkBundle::bundle();
    if (bundle == nullptr) {
        return list;
    }
    // Seeded once per process from random_device; each call then draws 0 or 1, so either resource
    // name is picked with equal odds.
    static std::mt19937 engine{std::random_device{}()};
    const char* name =
        std::uniform_int_distribution<int>(0, 1)(engine) == 0 ? "Geofences1" : "Geofences2";
    auto text = bundle->contentsOfResource(name, "json");
    if (!text) {
        std::cout << "Error: the test list " << name << ".json cannot be read" << std::endl;
        return list;
    }
    // Parsing without exceptions: malformed text gives a discarded value instead of throwing. The
    // check below catches it, along with top-level values that are neither an object nor an array.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) {
        std::cout << "Error: the test list " << name << ".json is not JSON" << std::endl;
        return list;
    }
    std::cout << parsed.dump() << std::endl;
    // Only a top-level object with an "items" array yields geofences. A top-level array passes the
    // check above but gives an empty list. Items that QVGeofence cannot decode are skipped without
    // a log.
    if (parsed.is_object() && parsed.contains("items") && parsed["items"].is_array()) {
        for (const auto& item : parsed["items"]) {
            if (auto geofence = QVGeofence::decodeFromJson(item)) {
                list.push_back(std::move(geofence));
            }
        }
    }
    Log::logGeofenceRemote("new list geofence is:");
    for (const auto& geofence : list) {
        Log::logGeofenceRemote(geofence->description());
    }
    return list;
}

// --- GeofenceRemoteObject --------------------------------------------------------------------

namespace {

// The area name defaults to an empty string, so an unnamed area posts "remote - ". The area itself
// is never null, because QVGeofence copies one at construction and setArea ignores null.
void postRemote(const QVGeofence& geofence, const char* status) {
    platform::NotificationCenter::defaultCenter().post(
        "Geofence",
        {{"name", "remote - " + geofence.area()->name().value_or("")}, {"status", status}});
}

}  // namespace

void GeofenceRemoteObject::didEnterQVGeofence(std::shared_ptr<QVGeofence> geofence) {
    postRemote(*geofence, "Enter");
}

void GeofenceRemoteObject::didExitQVGeofence(std::shared_ptr<QVGeofence> geofence) {
    postRemote(*geofence, "Exit");
}

// Registers the listener class in the runtime class registry under the module Quorvel.
QV_REGISTER_CLASS_IN_MODULE(Quorvel, GeofenceRemoteObject);

}  // namespace quorvel
