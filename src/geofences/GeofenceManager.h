#pragma once
// The process-wide geofence registry: the host's list and the remote list, the enter and exit
// evaluation of every tracked position and the delivery to the host's listener classes.
//
// Each list lives in memory and, as one JSON text per record, in the store under its type's key
// ("QvGeofenceList", "QvGeoFenceRemote"), rewritten after every change. Ids are the decimal text
// of a counter stored under "QvGeofenceId" and never reused, across launches too; the counter is
// stored before the list that holds the new id.
//
// For every tracked position each list is walked from its last record to its first: an expired
// record is dropped silently, every other one is tested and, when its inside/outside result
// differs from its status, takes the new status and the position's time. The list is then
// rewritten and only after that the crossings are delivered, in the order found, each to a fresh
// instance of the record's listener class; a registration or removal a listener makes in its
// callback is therefore kept. A listener class that is not registered hears nothing, but the
// status change is stored all the same.
//
// Everything runs on the main thread (the facade's calls and the tracked positions alike); the
// registry takes no lock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geofences/QVGeofence.h"
#include "platform/clock/Clock.h"
#include "platform/runtime/ClassRegistry.h"

namespace quorvel {

class PositionModel;

class GeofenceManager {
public:
    using GeofenceList = std::vector<std::shared_ptr<QVGeofence>>;

    /// The registry; both stored lists are read when it is first used.
    static GeofenceManager& shared();

    /// Adds a geofence to the host's list, its status taken from the last known location (no
    /// listener is called). Nothing (logged on the debug channel) for an area that cannot be a
    /// geofence: a centre that is not a finite latitude within ±90 and longitude within ±180, or
    /// a radius that is negative or not finite.
    std::shared_ptr<QVGeofence> setQVGeofence(
        const QVCircularArea& area, const platform::ClassRef& callBack,
        std::optional<platform::TimePoint> expirationDate = std::nullopt);
    /// Builds a record with `id` and appends it to the list of `type`, which is stored.
    std::shared_ptr<QVGeofence> internalSetQVGeofence(
        const QVCircularArea& area, const platform::ClassRef& callBack,
        std::optional<platform::TimePoint> expirationDate, QVGeofenceType type,
        const std::string& id);
    /// Removes every record with that id; true when one was removed (only then is the list
    /// stored).
    bool removeQVGeofenceWithId(const std::string& id,
                                QVGeofenceType type = QVGeofenceType::GeoFenceDefault);
    void removeQVGeofencesWithId(const std::vector<std::string>& ids,
                                 QVGeofenceType type = QVGeofenceType::GeoFenceDefault);
    /// Empties the list and stores it empty; the id counter is kept.
    void removeAllQVGeofences(QVGeofenceType type = QVGeofenceType::GeoFenceDefault);
    /// The registry's own records (not copies).
    GeofenceList getQVGeofences(QVGeofenceType type = QVGeofenceType::GeoFenceDefault);

    static std::string getStringClassName(const platform::ClassRef& cls);
    static std::optional<platform::ClassRef> getClassByName(const std::string& name);
    /// Unknown without a last known position; else inside or outside of it.
    QVGeofence::Status checkCurrentStatusForArea(const QVCircularArea& area);

    /// The records stored for `type`; texts that do not read are skipped (logged).
    GeofenceList getGeofenceStoredListForType(QVGeofenceType type);
    /// Stores the in-memory list of `type` (records that give no text are left out).
    void setGeofenceStoredListForType(QVGeofenceType type);
    void replaceGeofenceAndStoreListForType(QVGeofenceType type, GeofenceList list);

    /// The last id handed out (0: none yet), cached after the first read.
    std::int64_t idCounter();
    void setIdCounter(std::int64_t value);

    /// Judges every geofence for the tracked position and tells the listeners of those whose
    /// status changed; synchronous.
    void checkAreasStatusAndForwardForPosition(const PositionModel& position);
    /// Delivers one crossing to a fresh instance of the record's listener class.
    void forwardStatus(QVGeofence::Status status, const std::shared_ptr<QVGeofence>& geofence);

    GeofenceManager(const GeofenceManager&) = delete;
    GeofenceManager& operator=(const GeofenceManager&) = delete;

private:
    GeofenceManager();
    std::map<QVGeofenceType, GeofenceList> lists;
    std::optional<std::int64_t> _idCounter;
};

}  // namespace quorvel
