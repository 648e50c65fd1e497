#pragma once
// Geofence tests: a host with the development logs on, listener classes that record every call
// (which class, which instance, the record's state at the call), tracked positions and the stored
// lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "geofences/GeofenceManager.h"
#include "geofences/QVGeofenceListener.h"
#include "platform/runtime/ClassRegistry.h"
#include "positions/PositionModel.h"
#include "storage/PersistentManager.h"
#include "unit/facade/FacadeFixture.h"

namespace quorvel::test {

/// One listener call as the host saw it.
struct GeofenceCall {
    std::string listener;
    int instance;       // the listener instance's number (a fresh one per call)
    std::string event;  // "enter" or "exit"
    std::string id;
    QVGeofence::Status status;
    std::optional<platform::TimePoint> lastStatusChange;
};

inline std::vector<GeofenceCall>& geofenceCalls() {
    static auto& calls = recordOfEachTest<std::vector<GeofenceCall>>();
    return calls;
}

inline int& geofenceListenerInstances() {
    static auto& made = recordOfEachTest<int>();
    return made;
}

/// A listener class named Name that records its calls.
template <const char* Name>
class RecordingGeofenceListener : public QVGeofenceListener {
public:
    RecordingGeofenceListener() : instance_(++geofenceListenerInstances()) {}
    void didEnterQVGeofence(std::shared_ptr<QVGeofence> geofence) override {
        record("enter", *geofence);
    }
    void didExitQVGeofence(std::shared_ptr<QVGeofence> geofence) override {
        record("exit", *geofence);
    }

private:
    void record(const char* event, const QVGeofence& g) {
        geofenceCalls().push_back(
            {Name, instance_, event, g.id(), g.status(), g.lastStatusChange()});
    }
    int instance_;
};

inline constexpr char kListenerA[] = "ListenerA";
inline constexpr char kListenerB[] = "ListenerB";
inline constexpr char kListenerC[] = "ListenerC";
using GeofenceListenerA = RecordingGeofenceListener<kListenerA>;
using GeofenceListenerB = RecordingGeofenceListener<kListenerB>;
using GeofenceListenerC = RecordingGeofenceListener<kListenerC>;

inline platform::ClassRef geofenceListenerClass(const std::string& name) {
    return *platform::classFromString("HostApp." + name);
}

/// A tracked position record at `latitude`, `longitude` with a wire `timestamp`.
inline PositionModel trackedPosition(double latitude, double longitude,
                                     const std::string& timestamp) {
    return PositionModel::fromJson({{"id", "p-" + timestamp},
                                    {"lat", latitude},
                                    {"lng", longitude},
                                    {"accuracy", 10.0},
                                    {"timestamp", timestamp},
                                    {"motionActivity", "walking"}});
}

/// Makes `position` the last tracked position, as the tracker stores it.
inline void storeLastTracked(const PositionModel& position) {
    PersistentManager::shared().storeString(Costants::LAST_TRACKED_LOCATION,
                                            *position.serializeJson());
}

/// The stored list of a type (texts), empty when none is stored.
inline std::vector<std::string> storedGeofenceTexts(QVGeofenceType type) {
    return PersistentManager::shared()
        .readListString(rawValue(type))
        .value_or(std::vector<std::string>{});
}

/// The ids of a list of records, in order.
inline std::vector<std::string> idsOf(const GeofenceManager::GeofenceList& list) {
    std::vector<std::string> ids;
    for (const auto& g : list) {
        ids.push_back(g->id());
    }
    return ids;
}

}  // namespace quorvel::test
