/*
 * Implements the registry declared in the header. The constructor reads each type's list from the
 * store into `lists`. A host geofence goes through setQVGeofence and then internalSetQVGeofence,
 * which appends it and rewrites the store. A tracked position enters through
 * checkAreasStatusAndForwardForPosition, which edits a copy of each list, swaps the copy in
 * through replaceGeofenceAndStoreListForType and then hands each crossing to forwardStatus. The
 * `lists` map and the cached `_idCounter` are the only state, and only this class's members touch
 * them.
 */
#include "geofences/GeofenceManager.h"

#include "base/Costants.h"
#include "base/FrameworkControl.h"
#include "diagnostics/Log.h"
#include "geofences/QVGeofenceListener.h"
#include "platform/location/Location.h"
#include "platform/mainloop/MainLoop.h"
#include "platform/runtime/ProcessState.h"
#include "positions/PositionModel.h"
#include "positions/QVLocation.h"
#include "storage/PersistentManager.h"

namespace quorvel {

namespace {

// The status's numeric value as decimal text; it is used only in log lines.
std::string statusText(QVGeofence::Status status) {
    return std::to_string(static_cast<std::int64_t>(status));
}

// The crossing branch below runs only when this holds, so a record whose stored status fails it is
// neither updated nor delivered by any position.
bool isKnownStatus(QVGeofence::Status status) {
    return geofenceStatusFrom(static_cast<std::int64_t>(status)).has_value();
}

}  // namespace

// The factory passed to get builds the registry with new; the constructor is private, so this is
// the only path that creates one.
GeofenceManager& GeofenceManager::shared() {
    static platform::ProcessSlot<GeofenceManager> slot;
    return *slot.get([] { return new GeofenceManager; });
}

// Every type from allGeofenceTypes gets a map entry, even an empty one. Without an entry,
// internalSetQVGeofence stores nothing, removeQVGeofenceWithId returns false and getQVGeofences
// returns an empty list.
GeofenceManager::GeofenceManager() {
    for (auto type : allGeofenceTypes()) {
        lists[type] = getGeofenceStoredListForType(type);
    }
}

// --- The counter and the stored lists --------------------------------------------------------

std::int64_t GeofenceManager::idCounter() {
    // Only the first call reads the store; later calls, and every call after setIdCounter, use the
    // cached value.
    if (!_idCounter) {
        _idCounter = PersistentManager::shared().readInt(Costants::GEOFENCE_ID);
    }
    return *_idCounter;
}

void GeofenceManager::setIdCounter(std::int64_t value) {
    _idCounter = value;
    PersistentManager::shared().storeInt(Costants::GEOFENCE_ID, value);
}

GeofenceManager::GeofenceList GeofenceManager::getGeofenceStoredListForType(QVGeofenceType type) {
    GeofenceList list;
    // The key is the type's raw value; a missing entry gives an empty list.
    auto texts = PersistentManager::shared().readListString(rawValue(type));
    if (!texts) {
        return list;
    }
    for (const auto& text : *texts) {
        // Skipping keeps the readable records, but the next store rewrites the list from memory,
        // so the unreadable text is then gone from the store as well.
        if (auto geofence = QVGeofence::deserializeJsonInternal(text)) {
            list.push_back(std::move(geofence));
        } else {
            Log::logErrors("GeofenceManager - a stored geofence of " + rawValue(type) +
                           " cannot be read and is skipped");
        }
    }
    return list;
}

void GeofenceManager::setGeofenceStoredListForType(QVGeofenceType type) {
    auto entry = lists.find(type);
    // With no list for the type, the stored list is left as it is.
    if (entry == lists.end()) {
        return;
    }
    std::vector<std::string> texts;
    for (const auto& geofence : entry->second) {
        // A record that gives no text stays in memory but is missing from the store, so the next
        // launch does not see it.
        if (auto text = geofence->serializeJsonInternal()) {
            texts.push_back(std::move(*text));
        }
    }
    PersistentManager::shared().storeListString(rawValue(type), texts);
}

void GeofenceManager::replaceGeofenceAndStoreListForType(QVGeofenceType type, GeofenceList list) {
    lists[type] = std::move(list);
    setGeofenceStoredListForType(type);
}

// --- The host's operations -------------------------------------------------------------------

std::shared_ptr<QVGeofence> GeofenceManager::setQVGeofence(
    const QVCircularArea& area, const platform::ClassRef& callBack,
    std::optional<platform::TimePoint> expirationDate) {
    if (!area.isValidForGeofence()) {
        Log::logDebugMode(
            "GEOFENCE: not set, the area needs a latitude within 90 and a longitude within 180 "
            "degrees and a radius of 0 metres or more: " +
            area.description());
        return nullptr;
    }
    // For example, with a stored counter of 4, n is 5 and the new geofence gets the id "5".
    const std::int64_t n = idCounter() + 1;
    // The counter goes to the store first: a launch that ends before the list is stored loses
    // the new geofence but never hands its id out again.
    setIdCounter(n);
    auto record = internalSetQVGeofence(area, callBack, expirationDate,
                                        QVGeofenceType::GeoFenceDefault, std::to_string(n));
    Log::logGeofence("GefenceManager setGeofence: " + record->description());
    return record;
}

std::shared_ptr<QVGeofence> GeofenceManager::internalSetQVGeofence(
    const QVCircularArea& area, const platform::ClassRef& callBack,
    std::optional<platform::TimePoint> expirationDate, QVGeofenceType type, const std::string& id) {
    // Only the class name is kept; forwardStatus resolves it again with getClassByName, so the
    // listener survives a relaunch by name.
    const std::string className = getStringClassName(callBack);
    // The starting status is set from the last known location even when that is inside, and no
    // enter call is made for it.
    const auto status = checkCurrentStatusForArea(area);
    auto record = std::make_shared<QVGeofence>(id, area, className, status, expirationDate);
    auto entry = lists.find(type);
    // Without a list for the type, the record is still returned but kept nowhere.
    if (entry != lists.end()) {
        entry->second.push_back(record);
        setGeofenceStoredListForType(type);
        Log::logGeofence("internalSetQVGeofence - setGeofence: " + record->description());
    }
    return record;
}

bool GeofenceManager::removeQVGeofenceWithId(const std::string& id, QVGeofenceType type) {
    auto entry = lists.find(type);
    if (entry == lists.end()) {
        return false;
    }
    // The walk runs from the end so that erasing index i does not shift indices not yet visited.
    // Every match is removed: ids [1,5,5] with "5" leave [1]. When nothing matches, neither memory
    // nor the store is touched.
    GeofenceList copy = entry->second;
    bool removed = false;
    for (std::size_t i = copy.size(); i-- > 0;) {
        if (copy[i]->id() == id) {
            copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(i));
            removed = true;
        }
    }
    if (removed) {
        entry->second = std::move(copy);
        setGeofenceStoredListForType(type);
    }
    return removed;
}

void GeofenceManager::removeQVGeofencesWithId(const std::vector<std::string>& ids,
                                              QVGeofenceType type) {
    // Each id is removed on its own, so each id that is found rewrites the store once.
    for (const auto& id : ids) {
        removeQVGeofenceWithId(id, type);
    }
}

void GeofenceManager::removeAllQVGeofences(QVGeofenceType type) {
    // operator[] creates an entry for a type missing from the map, so this always ends with an
    // empty list stored.
    lists[type].clear();
    setGeofenceStoredListForType(type);
    Log::logGeofence("Remove All Geofence");
}

GeofenceManager::GeofenceList GeofenceManager::getQVGeofences(QVGeofenceType type) {
    auto entry = lists.find(type);
    return entry == lists.end() ? GeofenceList{} : entry->second;
}

std::string GeofenceManager::getStringClassName(const platform::ClassRef& cls) {
    return platform::stringFromClass(cls);
}

std::optional<platform::ClassRef> GeofenceManager::getClassByName(const std::string& name) {
    return platform::classFromString(name);
}

QVGeofence::Status GeofenceManager::checkCurrentStatusForArea(const QVCircularArea& area) {
    // Any position that gives a last known location decides the status; there is no age check
    // here.
    auto last = frameworkControl().getLastKnownLocation();
    if (!last) {
        return QVGeofence::Status::unknown;
    }
    return area.checkPositionWithLatitude(last->latitude(), last->longitude());
}

// --- Evaluation of a tracked position ---------------------------------------------------------

void GeofenceManager::checkAreasStatusAndForwardForPosition(const PositionModel& position) {
    Log::logGeofence("\n\n\nNew position arrived: " + position.description() +
                     " \ncheck in geofences");
    // Read once, so every record of every list is judged against the same coordinates and
    // timestamp.
    const platform::Location location = position.getLocation();
    const double latitude = location.coordinate().latitude;
    const double longitude = location.coordinate().longitude;
    const platform::TimePoint timestamp = location.timestamp();

    for (auto type : allGeofenceTypes()) {
        auto entry = lists.find(type);
        if (entry == lists.end()) {
            continue;
        }
        GeofenceList copy = entry->second;
        std::vector<std::pair<QVGeofence::Status, std::shared_ptr<QVGeofence>>> crossings;
        for (std::size_t i = copy.size(); i-- > 0;) {
            const auto geofence = copy[i];
            const auto& expiration = geofence->expirationDate();
            // The expiry is checked against Clock::now for each record; an expired record is
            // erased before its area is tested, so it never reports a last crossing.
            if (expiration && *expiration < platform::Clock::now()) {
                copy.erase(copy.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            const auto& area = geofence->area();
            const auto result = area->checkPositionWithLatitude(latitude, longitude);
            const auto& description = area->areaDescription();
            Log::logGeofence("for this : " + area->name().value_or("nil") + " - " +
                             (description ? "Optional(\"" + *description + "\")" : "nil") +
                             ") current position is ");
            Log::logGeofence(statusText(result) + " and current status of geofence is:" +
                             statusText(geofence->status()));
            if (geofence->status() == result) {
                Log::logGeofence("status is the same, not forwarding");
            } else if (isKnownStatus(geofence->status())) {
                // The log line says OUTSIDE for any result that is not inside, but forwardStatus
                // calls only for inside or outside. Any other result changes the status and is
                // stored, but no listener hears it.
                Log::logGeofence(result == QVGeofence::Status::inside ? "forward status INSIDE"
                                                                      : "forward status OUTSIDE");
                geofence->changeStatusWith(result, timestamp);
                crossings.emplace_back(result, geofence);
            }
        }
        // The list is swapped in and stored even when no record changed, so the store is written
        // once per type for every position.
        replaceGeofenceAndStoreListForType(type, std::move(copy));
        // Delivered once the list is stored, so that what a listener registers or removes in its
        // callback is not overwritten by this pass.
        for (const auto& [status, geofence] : crossings) {
            forwardStatus(status, geofence);
        }
    }
}

void GeofenceManager::forwardStatus(QVGeofence::Status status,
                                    const std::shared_ptr<QVGeofence>& geofence) {
    // When the name no longer resolves, the function returns; the new status was already stored by
    // the caller.
    auto cls = getClassByName(geofence->callBackClass());
    if (!cls) {
        return;
    }
    // When no listener instance results, the function returns and the crossing is not delivered.
    auto listener = cls->instantiateAs<QVGeofenceListener>();
    if (!listener) {
        return;
    }
    Log::logDebugMode("GEOFENCE: delivering new location to class: " + cls->name());
    if (status == QVGeofence::Status::inside) {
        Log::logGeofence("call did enter");
        // Each crossing makes at most one call: enter for inside and exit for outside.
        platform::handOver(platform::HandOff::GeofenceListener,
                           [&] { listener->didEnterQVGeofence(geofence); });
    } else if (status == QVGeofence::Status::outside) {
        Log::logGeofence("call did exit");
        platform::handOver(platform::HandOff::GeofenceListener,
                           [&] { listener->didExitQVGeofence(geofence); });
    }
}

}  // namespace quorvel
