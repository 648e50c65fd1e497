#pragma once
// Fixture of the visit engine tests: a fresh platform with the engine's keys empty, positions
// placed by bearing, distance (on the WGS-84 geodesic, the platform's distance) and time, a chosen
// push radius, and a host listener that records every release (its time and confirmation time).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Costants.h"
#include "diagnostics/QVDateFormatter.h"
#include "facade/LocalForwardManager.h"
#include "facade/QVTrackingListener.h"
#include "platform/location/Location.h"
#include "platform/runtime/ClassRegistry.h"
#include "positions/PositionModel.h"
#include "positions/PositionPersistence.h"
#include "storage/PersistentManager.h"
#include "support/TestSupport.h"
#include "tracking/Adaptivity.h"
#include "unit/tracking/TrackingTestSupport.h"
#include "visits/NewVisitEngine.h"

namespace quorvel {

/// The engine's private holders, for tests.
struct NewVisitEngineProbe {
    static NewVisitEngine& engine() { return NewVisitEngine::shared(); }
    static MovementState state() { return engine().movementState.value(); }
    static std::shared_ptr<PositionModelWrapped> waiting() { return engine().onWait.position(); }
    static void forgetWaiting() { engine().onWait.delete_(); }
    /// A fresh installation: every key of the engine removed.
    static void reset() {
        auto& e = engine();
        e.lastAccepted.delete_();
        e.secondLastAccepted.delete_();
        e.onWait.delete_();
        e.movementState.delete_();
        e.results.clear();
    }
    /// What a relaunch leaves of the engine: only what its keys hold. Fresh holders read the store
    /// afresh on first use.
    static void relaunch() {
        auto& e = engine();
        e.lastAccepted = PositionModelWrappedPersistence(NewVisitEngineKey::lastAccepted);
        e.secondLastAccepted =
            PositionModelWrappedPersistence(NewVisitEngineKey::secondLastAccepted);
        e.onWait = PositionModelWrappedPersistence(NewVisitEngineKey::onWait);
        e.movementState = MovementStatePersistence(NewVisitEngineKey::movementState);
    }
};

namespace test {

/// One release heard by the host: the position's time and confirmation time, whole seconds after
/// the test's start instant, and where it is.
struct Release {
    long long time;
    long long confirmedAt;
    double latitude;
    double longitude;
    friend bool operator==(const Release& a, const Release& b) {
        return a.time == b.time && a.confirmedAt == b.confirmedAt;
    }
};

inline long long secondsFromStart(platform::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t - defaultStartTime()).count();
}

inline std::vector<Release>& heardReleases() {
    static auto& releases = recordOfEachTest<std::vector<Release>>();
    return releases;
}

/// The host's tracking listener: records every delivered position.
class ReleaseRecorder : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        const long long time = secondsFromStart(location.time());
        heardReleases().push_back({time, time + static_cast<long long>(location.visitDuration()),
                                   location.latitude(), location.longitude()});
    }
};

/// A tracked position at `where`, `seconds` after the start instant, with the average speed
/// `average` (m/s; negative: the record carries none).
inline std::shared_ptr<PositionModel> positionAt(const platform::Coordinate2D& where,
                                                 double seconds, double average,
                                                 double accuracy = 10.0) {
    platform::Location location(where, 0.0, accuracy, 5.0, -1.0, -1.0,
                                defaultStartTime() + platform::seconds(seconds));
    auto record = std::make_shared<PositionModel>(location, average);
    if (average < 0) {
        auto values = record->getJson();
        values["speed"].erase("average");
        record->setValues(values);
    }
    return record;
}

/// Push radii (metres) reached through the stored adaptive values: 126.88 m at rest, 254.23 m at
/// 5 m/s and 1655.08 m at 10 m/s, with the time over threshold at its top.
enum class Radius { small, medium, large };

inline double seedPushRadius(Radius radius) {
    const double speed = radius == Radius::small ? 0.0 : radius == Radius::medium ? 5.0 : 10.0;
    auto& store = PersistentManager::shared();
    store.storeDouble(Costants::NEW_TIME_OVER_THRESHOLD, Adaptivity::maxThreshold);
    store.storeDouble(Costants::LAST_ADAPTIVE_SPEED_STORED, speed);
    store.storeDouble(Costants::LAST_ADAPTIVE_GRANULARITY_STORED, 0.0);
    return Adaptivity::newPushEngineAdaptivity();
}

/// A stored position of the engine: time and confirmation time in seconds from the start.
struct Held {
    long long time;
    long long confirmedAt;
    friend bool operator==(const Held&, const Held&) = default;
};

inline std::optional<Held> storedAt(const std::string& key) {
    auto text = PersistentManager::shared().readString(key);
    if (!text) {
        return std::nullopt;
    }
    auto record = PositionModel::fromJsonString(*text);
    auto time = record.getDateFromTimestamp();
    auto confirmed = record.getConfirmedAt();
    if (!time || !confirmed) {
        return std::nullopt;
    }
    return Held{secondsFromStart(*time), secondsFromStart(*confirmed)};
}

inline std::string storedState() {
    return PersistentManager::shared()
        .readString(NewVisitEngineKey::movementState)
        .value_or("(none)");
}

class VisitTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        NewVisitEngineProbe::reset();
        heardReleases().clear();
        LocalForwardManager::shared().removeAllRegisteredClasses();
        LocalForwardManager::shared().registerClass(*platform::classOf<ReleaseRecorder>());
    }
    void receive(const std::shared_ptr<PositionModel>& position) {
        NewVisitEngine::shared().handlerPositionReception(position);
    }
    const platform::Coordinate2D origin{45.0, 7.0};
};

}  // namespace test
}  // namespace quorvel
