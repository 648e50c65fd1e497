#pragma once
// Remote geofences: geofences the backend keeps for the device around a place, beside the host's
// own. Three pieces, which nothing in the system starts yet:
//
// - GeofenceRemoteManager decides whether the remote geofences are due for an update: more than
//   10 km from, or more than 435000 s (position time) after, the position of the last update. An
//   update moves that reference point (kept in the store) to the current position; it fetches
//   nothing.
// - GeofenceRemoteConnection is a backend connection of its own (client-credentials token of the
//   enrolled device) that asks for the geofences within a radius of a coordinate, and reads a
//   test list from the framework's resources "Geofences1.json" or "Geofences2.json".
// - GeofenceRemoteObject is a geofence listener class that posts every entry and exit as the
//   notification "Geofence" {"name": "remote - " + area name, "status": "Enter" | "Exit"}.
//
// Everything logs on the remote-geofence channel; all runs on the main thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "geofences/QVGeofence.h"
#include "geofences/QVGeofenceListener.h"
#include "platform/clock/Clock.h"
#include "platform/location/Location.h"
#include "registration_model/ModuleKeys.h"
#include "transport/PModuleConnection.h"

namespace quorvel {

class PositionModel;

class GeofenceRemoteManager {
public:
    /// Metres from the last update position beyond which an update is due.
    static constexpr double distanceThreshold = 10000.0;
    /// Seconds after the last update position's time beyond which an update is due.
    static constexpr double timeThreshold = 435000.0;

    static GeofenceRemoteManager& shared();

    /// One update check from the last known position.
    void start();
    /// Whether an update is due for `position` (the date is not consulted).
    bool requirementsForUpdateIsNecessary(const PositionModel& position, platform::TimePoint date);
    /// The update step: records the current position as the last update.
    void updatingRemoteGeofence();
    void response(bool success);

    /// The position of the last update, read from the store on first use.
    std::shared_ptr<PositionModel> lastUpdatePosition();
    void setLastUpdatePosition(const std::shared_ptr<PositionModel>& position);
    /// The date of the last update, read from the store on first use.
    std::optional<platform::TimePoint> lastUpdateDate();
    /// A date is stored; nothing leaves the stored date as it is.
    void setLastUpdateDate(std::optional<platform::TimePoint> date);

    static inline const std::string keyLastUpdateDate = "GeofenceRemoteManager.LastUpdateDate";
    static inline const std::string keyLastUpdatePosition =
        "GeofenceRemoteManager.LastUpdatePosition";

    GeofenceRemoteManager(const GeofenceRemoteManager&) = delete;
    GeofenceRemoteManager& operator=(const GeofenceRemoteManager&) = delete;

private:
    GeofenceRemoteManager() = default;
    /// Haversine metres between the two positions' coordinates (logged).
    static double distanceBetween(const PositionModel& from, const PositionModel& to);

    std::shared_ptr<PositionModel> currentPosition;
    std::optional<platform::TimePoint> _lastUpdateDate;
    std::shared_ptr<PositionModel> _lastUpdatePosition;
};

class GeofenceRemoteConnection : public PModuleConnection {
public:
    static GeofenceRemoteConnection& sharedInstance();

    /// GET "<devices>/<device id>/Geofences?lat=&lon=&radius=" through this connection. An
    /// unregistered device, or one without a device id, is answered at once with 4004.
    void getGeofenceWith(const platform::Coordinate2D& coordinate, double radius,
                         ReplyCallback callback);
    /// The test list of one of the two resource files, chosen at random; empty when the
    /// framework's bundle, the file or its JSON is missing.
    std::vector<std::shared_ptr<QVGeofence>> getGeofenceMock();

private:
    GeofenceRemoteConnection();
    ModuleKeys mkeys;
};

/// The listener class of remote geofences (registered as "Quorvel.GeofenceRemoteObject").
class GeofenceRemoteObject : public QVGeofenceListener {
public:
    void didEnterQVGeofence(std::shared_ptr<QVGeofence> geofence) override;
    void didExitQVGeofence(std::shared_ptr<QVGeofence> geofence) override;
};

}  // namespace quorvel
