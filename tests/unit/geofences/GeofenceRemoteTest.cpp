// Remote geofences: the update rule and its reference point, the request for the geofences around
// a coordinate, the test list from the framework's resources and the notification of the remote
// listener class.
#include <numbers>
#include <set>

#include "base/CostantsApi.h"
#include "diagnostics/QVDateFormatter.h"
#include "geofences/GeofenceRemote.h"
#include "platform/app/Application.h"
#include "support/BackendFixture.h"
#include "unit/geofences/GeofenceTestSupport.h"
#include "unit/tracking/TrackingTestSupport.h"

namespace quorvel::test {
namespace {

class GeofenceRemoteTest : public FacadeTest {
protected:
    // Each call returns the same shared manager, so a reference point set by one step is the one
    // the next step is judged against.
    GeofenceRemoteManager& manager() { return GeofenceRemoteManager::shared(); }
};

/// A tracked position `metres` north of 45, 7 on the 6371 km sphere, `seconds` after the test's
/// start instant.
PositionModel remoteProbe(double metres, double seconds) {
    // The northward offset in metres divided by the radius gives the arc in radians, and the
    // factor turns it into degrees; for example 10000 m gives about 0.0899°, so a latitude near
    // 45.0899.
    const double latitude = 45.0 + metres / 6371000.0 * (180.0 / std::numbers::pi);
    // The instant travels only as the record's wire timestamp, and the time rule below is measured
    // from it, not from the second argument of the check.
    return trackedPosition(latitude, 7.0, QVDateFormatter::stringFromDate(at(seconds)));
}

TEST_F(GeofenceRemoteTest, AnUpdateIsDueBeyondTenKilometresOr435000Seconds) {
    // With no reference point stored, the check reports an update as due whatever the position.
    EXPECT_TRUE(manager().requirementsForUpdateIsNecessary(remoteProbe(0, 0), at(0)))
        << "no reference point yet";
    // The reference is the probe at the origin and at instant 0, which fixes both the place and
    // the date that later probes are measured against.
    manager().setLastUpdatePosition(std::make_shared<PositionModel>(remoteProbe(0, 0)));

    // Both probes are 100 s after the reference, far inside the time limit, so only the 9999 m and
    // 10001 m distances decide.
    EXPECT_FALSE(manager().requirementsForUpdateIsNecessary(remoteProbe(9999, 100), at(0)));
    EXPECT_TRUE(manager().requirementsForUpdateIsNecessary(remoteProbe(10001, 100), at(0)));
    // Exactly 435000 s is not yet due and one second more is, so the time limit is passed only
    // when strictly exceeded.
    EXPECT_FALSE(manager().requirementsForUpdateIsNecessary(remoteProbe(0, 435000), at(0)));
    EXPECT_TRUE(manager().requirementsForUpdateIsNecessary(remoteProbe(0, 435001), at(0)));
    // An older position: only the distance can make an update due.
    EXPECT_FALSE(manager().requirementsForUpdateIsNecessary(remoteProbe(0, -900000), at(0)));
    // A gap of minus 900000 s never reaches the time limit, but 10001 m away still makes an update
    // due.
    EXPECT_TRUE(manager().requirementsForUpdateIsNecessary(remoteProbe(10001, -900000), at(0)));
    // A position without a latitude is far from everything.
    auto noLatitude = remoteProbe(0, 0);
    // Only the latitude key is removed from the record's values, leaving longitude and timestamp
    // in place.
    noLatitude.values().erase("lat");
    EXPECT_TRUE(manager().requirementsForUpdateIsNecessary(noLatitude, at(0)));
}

TEST_F(GeofenceRemoteTest, StartMovesTheReferencePointWhichSurvivesARelaunch) {
    // The first launch (a child process; this one opens the store only afterwards).
    ASSERT_TRUE(runInChild([this] {
                    // Nothing is stored under the last tracked key yet, so start has no position
                    // to take as a reference.
                    manager().start();  // no last known position: nothing happens
                    ASSERT_FALSE(PersistentManager::shared().readString(
                        GeofenceRemoteManager::keyLastUpdatePosition));
                    storeLastTracked(remoteProbe(0, 0));
                    // Start takes the stored last tracked position as the reference, and its date
                    // comes from that record's timestamp.
                    manager().start();
                    EXPECT_TRUE(manager().lastUpdatePosition());
                    EXPECT_EQ(manager().lastUpdateDate(), at(0));
                    EXPECT_FALSE(
                        manager().requirementsForUpdateIsNecessary(remoteProbe(0, 0), at(0)));
                    // This position is 20 km from the reference, beyond the distance limit, and 60
                    // s later; start moves the reference and its date to it.
                    storeLastTracked(remoteProbe(20000, 60));
                    manager().start();
                    EXPECT_EQ(manager().lastUpdateDate(), at(60));
                }).passed());

    // The next launch starts from the reference point the first one moved.
    EXPECT_EQ(manager().lastUpdateDate(), at(60));
    ASSERT_TRUE(manager().lastUpdatePosition());
    // The probe at 20000 m is close to the moved reference and is not due, while the origin, now
    // 20 km away, is due.
    EXPECT_FALSE(manager().requirementsForUpdateIsNecessary(remoteProbe(20000, 120), at(0)));
    EXPECT_TRUE(manager().requirementsForUpdateIsNecessary(remoteProbe(0, 120), at(0)));
}

class GeofenceRemoteRequestTest : public FakeBackendTest {};

TEST_F(GeofenceRemoteRequestTest, TheRequestNamesTheDeviceAndTheCircle) {
    auto& connection = GeofenceRemoteConnection::sharedInstance();
    std::shared_ptr<ReplyRecord> unregistered;
    // No registration is stored, so the callback must run inside this call with the internal error
    // status, and no request may reach the backend.
    connection.getGeofenceWith({45.5, 9.2}, 500, recorder(unregistered));
    EXPECT_EQ(unregistered->calls, 1) << "an unregistered device is answered at once";
    EXPECT_EQ(unregistered->status, CostantsApi::STATUS_CODE_MODULE_INTERNAL_ERROR);
    EXPECT_TRUE(fake->requests().empty());

    storeRegistration(kClientId, kClientSecret, "device 1");
    answerTokenRequests();
    // Any GET under the public API answers 200 with an empty item list.
    fake->on(HttpMethod::Get, kPublicApi + "/*",
             platform::FakeReply::json(200, {{"items", nlohmann::json::array()}}));
    std::shared_ptr<ReplyRecord> answer;
    connection.getGeofenceWith({45.5, 9.2}, 500, recorder(answer));
    // Once registered, the answer comes only after the loop runs, so the record stays untouched
    // until settle.
    EXPECT_EQ(answer->calls, 0) << "never answered inside the call";
    settle();
    EXPECT_EQ(answer->calls, 1);
    EXPECT_EQ(answer->status, 200);
    auto gets = fake->requestsMatching(HttpMethod::Get, kPublicApi + "/*");
    ASSERT_EQ(gets.size(), 1u);
    // The device name's space is percent-encoded in the path, and the radius is written with one
    // decimal as 500.0.
    EXPECT_EQ(gets[0].url, CostantsApi::DEVICES_API_URL() +
                               "/device%201/Geofences?lat=45.5&lon=9.2&radius=500.0");
    // The token answered above must appear as exactly one Authorization header.
    EXPECT_EQ(gets[0].headers.count("Authorization"), 1u);
}

TEST_F(GeofenceRemoteTest, TheTestListComesFromOneOfTheTwoResourceFiles) {
    std::set<std::string> seen;
    // The loop stops once two distinct first ids have been seen, and gives up after 64 draws, in
    // which case the set comparison below fails.
    for (int i = 0; i < 64 && seen.size() < 2; ++i) {
        auto list = GeofenceRemoteConnection::sharedInstance().getGeofenceMock();
        ASSERT_FALSE(list.empty());
        seen.insert(list.front()->id());
        for (const auto& g : list) {
            // Each record in either file names the remote listener class as its callback.
            EXPECT_EQ(g->callBackClass(), "Quorvel.GeofenceRemoteObject");
        }
    }
    EXPECT_EQ(seen, (std::set<std::string>{"remote-1", "remote-3"}));
}

TEST_F(GeofenceRemoteTest, TheRemoteListenerPostsEveryCrossing) {
    std::vector<nlohmann::json> posted;
    platform::NotificationCenter::defaultCenter().addObserver(
        "Geofence", [&](const platform::Notification& n) { posted.push_back(n.userInfo); });
    auto cls = platform::classFromString("Quorvel.GeofenceRemoteObject");
    ASSERT_TRUE(cls);
    auto listener = cls->instantiateAs<QVGeofenceListener>();
    ASSERT_TRUE(listener);
    // Entering a geofence whose area is named "Gate" posts that name after the "remote - " prefix,
    // together with the status "Enter".
    listener->didEnterQVGeofence(std::make_shared<QVGeofence>(
        "r", QVCircularArea(1, 2, 3, "Gate"), cls->name(), QVGeofence::Status::inside));
    // An area without a name leaves only the prefix, so the exit posts "remote - " with the status
    // "Exit".
    listener->didExitQVGeofence(std::make_shared<QVGeofence>(
        "r", QVCircularArea(1, 2, 3), cls->name(), QVGeofence::Status::outside));
    EXPECT_EQ(posted, (std::vector<nlohmann::json>{{{"name", "remote - Gate"}, {"status", "Enter"}},
                                                   {{"name", "remote - "}, {"status", "Exit"}}}));
}

}  // namespace
}  // namespace quorvel::test
