// The geofence registry and the evaluation of tracked positions: ids and the stored counter, the
// initial status, refused areas, removal, the transition table with its deliveries, the order of
// deliveries, expiry, listener classes that are missing, changes made by a listener inside its
// callback, and what a relaunch finds in the store.
#include <cmath>
#include <limits>

#include "diagnostics/QVDateFormatter.h"
#include "facade/Quorvel.h"
#include "unit/geofences/GeofenceTestSupport.h"

namespace quorvel::test {
namespace {

// Registered by name like the listeners, but it is not a QVGeofenceListener, so no geofence
// callback can reach it.
class NotAGeofenceListener : public platform::Object {};
QV_REGISTER_CLASS(NotAGeofenceListener);

/// On its first entry registers a new geofence and removes geofence "1", from inside the call.
class RegisteringListener : public QVGeofenceListener {
public:
    // Logs itself with instance 0, then changes the registry from inside the delivery. The new
    // area at 10, 10 lies far from every position the tests judge.
    void didEnterQVGeofence(std::shared_ptr<QVGeofence> geofence) override {
        geofenceCalls().push_back({"Registering", 0, "enter", geofence->id(), geofence->status(),
                                   geofence->lastStatusChange()});
        auto& registry = GeofenceManager::shared();
        registry.setQVGeofence(QVCircularArea(10.0, 10.0, 50.0),
                               geofenceListenerClass("GeofenceListenerA"));
        registry.removeQVGeofenceWithId("1");
    }
    // Exits are ignored.
    void didExitQVGeofence(std::shared_ptr<QVGeofence>) override {}
};
QV_REGISTER_CLASS(RegisteringListener);

// Parses a wire timestamp, to compare with the status-change dates that listeners receive.
platform::TimePoint wireDate(const std::string& text) {
    return QVDateFormatter::dateUTCFromString(text);
}

class GeofenceRegistryTest : public FacadeTest {
protected:
    GeofenceManager& registry() { return GeofenceManager::shared(); }

    // With the defaults the area is 100 m around 45, 7. A position at 45, 7 is inside it, and one
    // at 46, 7, about 111 km north, is outside. It returns the registry's own record, so the
    // status it shows follows later evaluations.
    std::shared_ptr<QVGeofence> add(const std::string& listener, double latitude = 45.0,
                                    double longitude = 7.0, double radius = 100.0,
                                    std::optional<platform::TimePoint> expiry = std::nullopt) {
        return registry().setQVGeofence(QVCircularArea(latitude, longitude, radius),
                                        geofenceListenerClass(listener), expiry);
    }

    // The position's timestamp becomes the lastStatusChange of each geofence whose status it
    // changes; expiry is judged by the device clock instead.
    void judge(double latitude, double longitude, const std::string& timestamp) {
        registry().checkAreasStatusAndForwardForPosition(
            trackedPosition(latitude, longitude, timestamp));
    }

    /// The statuses of the stored host list, in order.
    static std::vector<QVGeofence::Status> storedStatuses() {
        // Decodes every stored text and reads its status, so it relies on each stored entry
        // decoding.
        std::vector<QVGeofence::Status> statuses;
        for (const auto& text : storedGeofenceTexts(QVGeofenceType::GeoFenceDefault)) {
            statuses.push_back(QVGeofence::deserializeJsonInternal(text)->status());
        }
        return statuses;
    }
};

// The counter lives in the persistent store under Costants::GEOFENCE_ID, and its stored value
// equals the last id handed out. Neither removing one geofence nor removing all of them lowers it.
// The facade and the registry draw on the same counter and the same list.
TEST_F(GeofenceRegistryTest, IdsComeFromAStoredCounterThatNeverGoesBack) {
    auto quorvel = Quorvel::sharedInstance();
    auto first = quorvel->setQVGeofenceWithArea(QVCircularArea(45, 7, 100),
                                                geofenceListenerClass("GeofenceListenerA"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id(), "1");
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::GEOFENCE_ID), 1);
    EXPECT_EQ(storedGeofenceTexts(QVGeofenceType::GeoFenceDefault).size(), 1u);
    // The facade hands back the same pointer the registry holds.
    EXPECT_EQ(quorvel->getQVGeofences().front(), first) << "the registry's own record";

    // An unknown id returns false and leaves the store as it was.
    EXPECT_FALSE(quorvel->removeQVGeofenceWithId("2"));
    EXPECT_TRUE(quorvel->removeQVGeofenceWithId("1"));
    EXPECT_TRUE(storedGeofenceTexts(QVGeofenceType::GeoFenceDefault).empty());
    EXPECT_EQ(add("GeofenceListenerA")->id(), "2");
    quorvel->removeAllQVGeofence();
    EXPECT_TRUE(quorvel->getQVGeofences().empty());
    // Removing everything leaves the list key present in the store.
    EXPECT_TRUE(PersistentManager::shared().readListString("QvGeofenceList").has_value());
    EXPECT_EQ(add("GeofenceListenerA")->id(), "3");
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::GEOFENCE_ID), 3);
}

// Refused here: a NaN or infinite coordinate, a latitude beyond 90, a longitude beyond -180, and a
// radius that is negative, NaN or infinite. Each refusal returns a null pointer and draws no id,
// so the counter stays 0 and the first accepted geofence is "1".
TEST_F(GeofenceRegistryTest, AreasThatCannotBeGeofencesAreRefused) {
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const QVCircularArea refused[] = {QVCircularArea(nan, 7, 100), QVCircularArea(45, nan, 100),
                                      QVCircularArea(91, 7, 100),  QVCircularArea(45, -180.5, 100),
                                      QVCircularArea(45, 7, -1),   QVCircularArea(45, 7, nan),
                                      QVCircularArea(45, 7, inf),  QVCircularArea(-inf, 7, 100)};
    for (const auto& area : refused) {
        SCOPED_TRACE(area.description());
        EXPECT_EQ(registry().setQVGeofence(area, geofenceListenerClass("GeofenceListenerA")),
                  nullptr);
    }
    EXPECT_TRUE(registry().getQVGeofences().empty());
    EXPECT_EQ(PersistentManager::shared().readInt(Costants::GEOFENCE_ID), 0);
    // Latitude 90, longitude -180 and radius 0 lie exactly on the limits and are accepted.
    EXPECT_EQ(add("GeofenceListenerA", 90, -180, 0)->id(), "1") << "the limits themselves are fine";
    // Each refusal leaves the host at least one debug line.
    EXPECT_FALSE(debugLines().empty()) << "the host hears why";
}

// Without a stored last position the status is unknown. The stored one at 45, 7.0005 lies about 39
// m east of the centre (0.0005 degrees times 111195 m times cos 45). So a 100 m area there starts
// inside, one centred at 46 starts outside, and registration calls no listener.
TEST_F(GeofenceRegistryTest, InitialStatusComesFromTheLastKnownPositionAndCallsNoListener) {
    EXPECT_EQ(add("GeofenceListenerA")->status(), QVGeofence::Status::unknown);
    storeLastTracked(trackedPosition(45.0, 7.0005, "2026-03-02T08:59:00Z"));
    EXPECT_EQ(add("GeofenceListenerA")->status(), QVGeofence::Status::inside);
    EXPECT_EQ(add("GeofenceListenerA", 46.0)->status(), QVGeofence::Status::outside);
    EXPECT_TRUE(geofenceCalls().empty());
}

// Every change of status is delivered: unknown to outside as an exit, unknown to inside as an
// enter. An unchanged status delivers nothing, so six positions give five calls.
TEST_F(GeofenceRegistryTest, TransitionTableWithAFreshListenerPerDelivery) {
    auto g = add("GeofenceListenerA");         // unknown: no position yet
    judge(46.0, 7.0, "2026-03-02T09:00:01Z");  // unknown -> outside: an exit without an enter
    judge(46.0, 7.0, "2026-03-02T09:00:02Z");  // outside -> outside
    judge(45.0, 7.0, "2026-03-02T09:00:03Z");  // outside -> inside
    judge(45.0, 7.0, "2026-03-02T09:00:04Z");  // inside -> inside
    judge(46.0, 7.0, "2026-03-02T09:00:05Z");  // inside -> outside
    auto h = add("GeofenceListenerB");         // unknown: no position was stored as tracked
    judge(45.0, 7.0, "2026-03-02T09:00:06Z");  // A: outside -> inside; B: unknown -> inside

    const auto& calls = geofenceCalls();
    // ASSERT keeps the index loop within the expected list.
    ASSERT_EQ(calls.size(), 5u);
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected = {
        {"ListenerA", "exit", "1", "2026-03-02T09:00:01Z"},
        {"ListenerA", "enter", "1", "2026-03-02T09:00:03Z"},
        {"ListenerA", "exit", "1", "2026-03-02T09:00:05Z"},
        {"ListenerB", "enter", "2", "2026-03-02T09:00:06Z"},
        {"ListenerA", "enter", "1", "2026-03-02T09:00:06Z"},
    };
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [listener, event, id, at] = expected[i];
        EXPECT_EQ(calls[i].listener, listener);
        EXPECT_EQ(calls[i].event, event);
        EXPECT_EQ(calls[i].id, id);
        // The listener gets the record already changed.
        EXPECT_EQ(calls[i].status,
                  event == "enter" ? QVGeofence::Status::inside : QVGeofence::Status::outside);
        // The date handed to the listener is the position's timestamp, not the time of delivery.
        EXPECT_EQ(calls[i].lastStatusChange, wireDate(at));
        // The recorded instance counts up with every delivery, so each callback gets a newly made
        // listener.
        EXPECT_EQ(calls[i].instance, static_cast<int>(i) + 1) << "a fresh instance each time";
    }
    EXPECT_EQ(g->status(), QVGeofence::Status::inside);
    EXPECT_EQ(h->status(), QVGeofence::Status::inside);
    // The stored list carries the new statuses in registration order.
    EXPECT_EQ(storedStatuses(), (std::vector<QVGeofence::Status>{QVGeofence::Status::inside,
                                                                 QVGeofence::Status::inside}));
}

// One position enters all four areas, and the crossings are delivered from the newest id down. The
// two geofences naming the same class still get separate instances.
TEST_F(GeofenceRegistryTest, CrossingsOfOnePositionAreDeliveredLastRegisteredFirst) {
    add("GeofenceListenerA");
    add("GeofenceListenerB");
    add("GeofenceListenerC");
    add("GeofenceListenerC", 45.0, 7.0, 200.0);
    judge(45.0, 7.0, "2026-03-02T09:00:01Z");
    std::vector<std::string> order;
    for (const auto& call : geofenceCalls()) {
        order.push_back(call.listener + ":" + call.id);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"ListenerC:4", "ListenerC:3", "ListenerB:2",
                                               "ListenerA:1"}));
    EXPECT_NE(geofenceCalls()[0].instance, geofenceCalls()[1].instance);
}

// Expiry is checked against the device clock. An expiry one second ago removes the geofence from
// the list and the store without a callback, while an expiry equal to now keeps it. The survivors
// are delivered newest first.
TEST_F(GeofenceRegistryTest, ExpiredGeofencesLeaveSilentlyByTheDeviceClock) {
    const auto now = platform::Clock::now();
    add("GeofenceListenerA", 45, 7, 100, now - platform::seconds(1));
    add("GeofenceListenerB", 45, 7, 100, now);  // expiring now is not yet expired
    add("GeofenceListenerC", 45, 7, 100, now + platform::seconds(60));
    // The position's own time is long past every expiry; only the device clock counts.
    judge(45.0, 7.0, "2020-01-01T00:00:00Z");
    EXPECT_EQ(idsOf(registry().getQVGeofences()), (std::vector<std::string>{"2", "3"}));
    EXPECT_EQ(storedGeofenceTexts(QVGeofenceType::GeoFenceDefault).size(), 2u);
    ASSERT_EQ(geofenceCalls().size(), 2u);
    EXPECT_EQ(geofenceCalls()[0].listener, "ListenerC");
    EXPECT_EQ(geofenceCalls()[1].listener, "ListenerB");
}

// This geofence keeps its status changes although no listener runs. Its class name finds nothing,
// and the second geofence's class is found but is not a geofence listener.
TEST_F(GeofenceRegistryTest, AListenerClassThatCannotBeFoundStillChangesAndStoresTheStatus) {
    auto missing = registry().internalSetQVGeofence(
        QVCircularArea(45, 7, 100), geofenceListenerClass("GeofenceListenerA"), std::nullopt,
        QVGeofenceType::GeoFenceDefault, "m");
    // This is the registry's own record, so renaming its class here changes what the evaluation
    // looks up.
    missing->setCallBackClass("HostApp.ClassOfAnOlderVersion");
    add("NotAGeofenceListener");
    judge(45.0, 7.0, "2026-03-02T09:00:01Z");
    EXPECT_TRUE(geofenceCalls().empty());
    EXPECT_EQ(storedStatuses(), (std::vector<QVGeofence::Status>{QVGeofence::Status::inside,
                                                                 QVGeofence::Status::inside}));
    // The crossing is not offered again.
    registry().getQVGeofences().front()->setCallBackClass("HostApp.GeofenceListenerA");
    // With a real listener class restored, the same position goes from inside to inside, so
    // nothing is delivered; the crossing was used up when the status changed.
    judge(45.0, 7.0, "2026-03-02T09:00:02Z");
    EXPECT_TRUE(geofenceCalls().empty());
}

// "2" is delivered first; it registers "3" and removes "1", yet "1" is still delivered for this
// position. Both the list in memory and the store end with "2" and "3", so the write after
// evaluation keeps changes made during callbacks.
TEST_F(GeofenceRegistryTest, RegistrationsAndRemovalsInsideACallbackAreKept) {
    add("GeofenceListenerB");    // "1", removed by the listener of "2"
    add("RegisteringListener");  // "2", registers "3" when entered
    judge(45.0, 7.0, "2026-03-02T09:00:01Z");
    EXPECT_EQ(idsOf(registry().getQVGeofences()), (std::vector<std::string>{"2", "3"}));
    std::vector<std::string> stored;
    for (const auto& text : storedGeofenceTexts(QVGeofenceType::GeoFenceDefault)) {
        stored.push_back(QVGeofence::deserializeJsonInternal(text)->id());
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"2", "3"}));
    // Both crossings of the position were delivered, the removed geofence's too.
    ASSERT_EQ(geofenceCalls().size(), 2u);
    EXPECT_EQ(geofenceCalls()[0].listener, "Registering");
    EXPECT_EQ(geofenceCalls()[1].id, "1");
}

// A remote geofence written straight into the "QvGeoFenceRemote" store is judged like the host's
// ones. The host's area at 0, 0 goes from unknown to outside and exits first, then r1 goes from
// outside to inside.
TEST_F(GeofenceRegistryTest, EveryPositionRewritesBothListsAndJudgesTheRemoteOneAlike) {
    QVGeofence remote("r1", QVCircularArea(45, 7, 100), "HostApp.GeofenceListenerC",
                      QVGeofence::Status::outside, platform::Clock::now() + platform::seconds(5));
    PersistentManager::shared().storeListString("QvGeoFenceRemote",
                                                {*remote.serializeJsonInternal()});
    add("GeofenceListenerA", 0, 0, 10);
    judge(45.0, 7.0, "2026-03-02T09:00:01Z");
    ASSERT_EQ(geofenceCalls().size(), 2u);
    EXPECT_EQ(geofenceCalls()[0].listener, "ListenerA");  // the host's list first
    EXPECT_EQ(geofenceCalls()[1].id, "r1");
    EXPECT_EQ(registry().getQVGeofences(QVGeofenceType::GeoFenceRemote).front()->status(),
              QVGeofence::Status::inside);

    // Ten seconds take the clock past r1's five-second expiry, and the host list is emptied, so
    // the next position writes both stored lists as empty.
    platform::Clock::advanceBy(platform::seconds(10));
    registry().removeAllQVGeofences();
    judge(45.0, 7.0, "2026-03-02T09:00:12Z");
    EXPECT_EQ(PersistentManager::shared().readListString("QvGeofenceList"),
              std::vector<std::string>{});
    EXPECT_EQ(PersistentManager::shared().readListString("QvGeoFenceRemote"),
              std::vector<std::string>{});
}

// The store holds "5" twice; the removal reports true and takes both copies, leaving only "6".
TEST_F(GeofenceRegistryTest, DuplicateIdsInTheStoreAreRemovedTogether) {
    QVGeofence twin("5", QVCircularArea(45, 7, 100), "HostApp.GeofenceListenerA",
                    QVGeofence::Status::unknown);
    QVGeofence other("6", QVCircularArea(45, 7, 100), "HostApp.GeofenceListenerA",
                     QVGeofence::Status::unknown);
    const auto text = *twin.serializeJsonInternal();
    PersistentManager::shared().storeListString("QvGeofenceList",
                                                {text, *other.serializeJsonInternal(), text});
    EXPECT_TRUE(registry().removeQVGeofenceWithId("5"));
    EXPECT_EQ(idsOf(registry().getQVGeofences()), std::vector<std::string>{"6"});
}

// Each runInChild body stands for one launch and must pass. What the next launch sees comes from
// the store.
TEST_F(GeofenceRegistryTest, ARelaunchFindsGeofencesStatusesAndTheCounterAndSkipsDamage) {
    // First launch: three geofences, one expiring, and two positions.
    ASSERT_TRUE(runInChild([this] {
                    auto quorvel = Quorvel::sharedInstance();
                    auto a = add("GeofenceListenerA");
                    add("GeofenceListenerB", 46.0, 7.0, 100.0);
                    // Expires one second on; the next launch still lists it with its expiry date.
                    add("GeofenceListenerC", 45.0, 7.0, 500.0,
                        platform::Clock::now() + platform::seconds(1));
                    // The first position enters A and C and exits B, giving three calls. The
                    // second, 0.0005 degrees east, changes no status, so there are no more calls
                    // and A's last change keeps the first timestamp.
                    judge(45.0, 7.0, "2026-03-02T09:00:01Z");
                    judge(45.0, 7.0005, "2026-03-02T09:00:02Z");
                    EXPECT_EQ(a->status(), QVGeofence::Status::inside);
                    EXPECT_EQ(geofenceCalls().size(), 3u);
                }).passed());

    // Second launch: what the first left, and the ids go on.
    ASSERT_TRUE(runInChild([this] {
                    auto list = registry().getQVGeofences();
                    ASSERT_EQ(idsOf(list), (std::vector<std::string>{"1", "2", "3"}));
                    EXPECT_EQ(list[0]->status(), QVGeofence::Status::inside);
                    EXPECT_EQ(list[1]->status(), QVGeofence::Status::outside);
                    EXPECT_EQ(list[0]->lastStatusChange(), wireDate("2026-03-02T09:00:01Z"));
                    // The callback class is stored in its qualified form.
                    EXPECT_EQ(list[0]->callBackClass(), "HostApp.GeofenceListenerA");
                    EXPECT_TRUE(list[2]->expirationDate());
                    // The counter read back from the store continues at 4.
                    ASSERT_EQ(add("GeofenceListenerA")->id(), "4");
                    // A damaged entry among the stored ones: the others stay.
                    auto texts = storedGeofenceTexts(QVGeofenceType::GeoFenceDefault);
                    // A cut-off text and a record whose area has no centre go in among the valid
                    // ones, making six stored texts.
                    texts.insert(texts.begin() + 1, "{\"id\":\"x\",\"status\":1");
                    texts.insert(
                        texts.begin() + 2,
                        R"({"id":"y","callbackClass":"C","status":0,"area":{"radius":5}})");
                    PersistentManager::shared().storeListString("QvGeofenceList", texts);
                }).passed());

    // Reading skips both damaged entries and keeps 1 to 4 in order, yet leaves all six texts in
    // the store.
    EXPECT_EQ(idsOf(registry().getQVGeofences()), (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(storedGeofenceTexts(QVGeofenceType::GeoFenceDefault).size(), 6u)
        << "reading drops nothing from the store";
    registry().removeQVGeofenceWithId("2");
    // Removing "2" writes the store from the list in memory, so the damaged texts go with it and
    // three remain.
    EXPECT_EQ(storedGeofenceTexts(QVGeofenceType::GeoFenceDefault).size(), 3u);
    // The counter still goes on, to 5.
    EXPECT_EQ(add("GeofenceListenerA")->id(), "5");
}

}  // namespace
}  // namespace quorvel::test
