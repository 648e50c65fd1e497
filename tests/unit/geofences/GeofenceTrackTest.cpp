// A walk replayed through the simulated device and the whole tracking pipeline, with geofences set
// by the host before tracking starts: every tracked position is judged, and the host hears each
// crossing once, in order, each on a fresh listener instance.
#include "facade/Quorvel.h"
#include "support/SimulatorSupport.h"
#include "unit/geofences/GeofenceTestSupport.h"
#include "unit/tracking/TrackingTestSupport.h"

namespace quorvel::test {
namespace {

class VanishedListener : public QVGeofenceListener {
public:
    void didEnterQVGeofence(std::shared_ptr<QVGeofence>) override { ++geofenceListenerInstances(); }
    void didExitQVGeofence(std::shared_ptr<QVGeofence>) override { ++geofenceListenerInstances(); }
};
QV_REGISTER_CLASS(VanishedListener);

class GeofenceTrackTest : public TrackingTest {};

TEST_F(GeofenceTrackTest, AWalkOutAndBackCrossesTheHostsGeofencesInOrder) {
    // From home 900 m east at walking pace, a stay there, and back. The tracker takes a fix at
    // every region exit and a few in the half minute after it, so the circles are wide enough to
    // hold one of those fixes each time the walk passes.
    const platform::Coordinate2D start{45.0, 7.0};
    TrackBuilder builder(start);
    builder.stay(120).move(90, 1.5, 600).stay(300).move(270, 1.5, 600).stay(300);
    startWorld(builder.build());
    const auto middle = destination(start, 90, 450);
    const auto far = destination(start, 90, 900);

    // No position is known yet: every geofence starts unknown.
    auto& registry = GeofenceManager::shared();
    auto home = registry.setQVGeofence(QVCircularArea(start.latitude, start.longitude, 100, "home"),
                                       geofenceListenerClass("GeofenceListenerA"));
    auto passage =
        registry.setQVGeofence(QVCircularArea(middle.latitude, middle.longitude, 120, "passage"),
                               geofenceListenerClass("GeofenceListenerB"));
    auto shop = registry.setQVGeofence(QVCircularArea(far.latitude, far.longitude, 60, "shop"),
                                       geofenceListenerClass("GeofenceListenerC"));
    // Expires before the walk reaches it: it leaves without a word.
    auto sale = registry.setQVGeofence(QVCircularArea(far.latitude, far.longitude, 60, "sale"),
                                       geofenceListenerClass("GeofenceListenerC"), at(300));
    // A listener class the host no longer has.
    auto old = registry.setQVGeofence(QVCircularArea(far.latitude, far.longitude, 60, "old"),
                                      geofenceListenerClass("VanishedListener"));
    platform::ClassRegistry::unregisterClass("HostApp.VanishedListener");
    ASSERT_TRUE(home && passage && shop && sale && old);

    arbiter().startTracking();
    runUntil(builder.elapsed());
    loop.runUntilIdle();

    std::vector<std::string> heard;
    std::vector<int> instances;
    for (const auto& call : geofenceCalls()) {
        heard.push_back(call.listener + " " + call.event + " " + call.id);
        instances.push_back(call.instance);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{
                         // The first position: home entered, the others left (never entered);
                         // the sale has expired when the walk reaches its circle.
                         "ListenerC exit 4", "ListenerC exit 3", "ListenerB exit 2",
                         "ListenerA enter 1", "ListenerA exit 1", "ListenerB enter 2",
                         "ListenerB exit 2", "ListenerC enter 3", "ListenerC exit 3",
                         "ListenerB enter 2", "ListenerB exit 2", "ListenerA enter 1"}));
    for (std::size_t i = 0; i < instances.size(); ++i) {
        EXPECT_EQ(instances[i], static_cast<int>(i) + 1) << "one fresh instance per delivery";
    }
    EXPECT_EQ(idsOf(registry.getQVGeofences()), (std::vector<std::string>{"1", "2", "3", "5"}));
    EXPECT_EQ(old->status(), QVGeofence::Status::outside) << "judged and stored all the same";
    EXPECT_NE(old->lastStatusChange(), std::nullopt);
    std::vector<QVGeofence::Status> stored;
    for (const auto& text : storedGeofenceTexts(QVGeofenceType::GeoFenceDefault)) {
        stored.push_back(QVGeofence::deserializeJsonInternal(text)->status());
    }
    EXPECT_EQ(stored, (std::vector<QVGeofence::Status>{
                          QVGeofence::Status::inside, QVGeofence::Status::outside,
                          QVGeofence::Status::outside, QVGeofence::Status::outside}));
}

}  // namespace
}  // namespace quorvel::test
