// The tracker arbiter: anchoring, the anchor shift, forced pushes, the SLC restart of the region
// tracker with its nested cached push, the background-task hold, and anchors that come from the
// store (after a relaunch, or damaged).
#include "TrackingTestSupport.h"
#include "base/Costants.h"
#include "platform/app/Application.h"
#include "positions/PositionPersistence.h"
#include "storage/PersistentManager.h"
#include "tracking/Adaptivity.h"
#include "tracking/TrackerManager.h"
#include "visits/NewVisitEngine.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

class TrackerManagerTest : public TrackingTest {
protected:
    static std::optional<std::string> stored(const std::string& key) {
        return PersistentManager::shared().readString(key);
    }
    /// The record the hub handed on last (it reaches the visit engine on a later loop turn): the
    /// newest the engine holds, accepted or waiting.
    std::shared_ptr<PositionModel> delivered() {
        loop.runUntilIdle();
        std::shared_ptr<PositionModel> newest;
        for (const auto& key : {NewVisitEngineKey::lastAccepted, NewVisitEngineKey::onWait}) {
            if (auto text = stored(key)) {
                auto record = std::make_shared<PositionModel>(PositionModel::fromJsonString(*text));
                if (!newest || record->getDateFromTimestamp() > newest->getDateFromTimestamp()) {
                    newest = record;
                }
            }
        }
        return newest;
    }
};

}  // namespace

TEST_F(TrackerManagerTest, FirstFixBecomesTheAnchorAndEachAcceptedFixShiftsTheAnchors) {
    const auto first = fix(home, 5, 0, 1.5);
    EXPECT_TRUE(arbiter().pushLocation(first, LocationDescription::LISTENER));
    ASSERT_TRUE(arbiter().lastTracked());
    EXPECT_EQ(arbiter().lastTracked()->getLocation().coordinate(), home);
    EXPECT_TRUE(stored(Costants::LAST_TRACKED_LOCATION));
    EXPECT_FALSE(stored(Costants::SECOND_LAST_TRACKED_LOCATION));
    ASSERT_TRUE(delivered());
    EXPECT_EQ(delivered()->getAvgSpeed(), 1.5);  // the fix's own speed
    EXPECT_EQ(forwarded(LocationDescription::LISTENER), 1u);

    // 12 s later, 60 m away: about 5 m/s.
    const auto second = fix(destination(home, 90, 60), 5, 12, 4.0);
    EXPECT_TRUE(arbiter().pushLocation(second, LocationDescription::EXIT_REGION));
    EXPECT_NEAR(arbiter().lastTracked()->getAvgSpeed(), 5.0, 1e-6);
    EXPECT_EQ(arbiter().secondLastTracked()->getLocation().coordinate(), home);
    EXPECT_EQ(*stored(Costants::LAST_TRACKED_LOCATION), *arbiter().lastTracked()->serializeJson());
    EXPECT_EQ(PositionModel::fromJsonString(*stored(Costants::SECOND_LAST_TRACKED_LOCATION))
                  .getLocation()
                  .coordinate(),
              home);
    EXPECT_NEAR(delivered()->getAvgSpeed(), 5.0, 1e-6);
    EXPECT_EQ(delivered()->getCurrentSpeed(), 4.0);
    // The granularity moved once, from the old anchor to the new one: no stored speed before, so
    // the accumulator gained twice the 12 s.
    EXPECT_EQ(Adaptivity::getTimeOverThreshold(), 24.0);
    EXPECT_NEAR(Adaptivity::lastTrakingSpeedStored(), 5.0, 1e-6);

    // 5 s after the anchor: refused; nothing moves.
    const std::string anchorText = *stored(Costants::LAST_TRACKED_LOCATION);
    const auto early = fix(destination(home, 90, 70), 5, 17);
    EXPECT_FALSE(arbiter().pushLocation(early, LocationDescription::LISTENER));
    // Forced: let through to forwarding, which drops it against the anchor.
    EXPECT_TRUE(arbiter().pushLocation(early, LocationDescription::LISTENER_BAD_ACCURACY, true));
    EXPECT_EQ(*stored(Costants::LAST_TRACKED_LOCATION), anchorText);
    EXPECT_EQ(forwarded(LocationDescription::LISTENER), 1u);
    EXPECT_EQ(forwarded(LocationDescription::LISTENER_BAD_ACCURACY), 0u);
    EXPECT_EQ(arbiter().getTaskNumbers(), 0);
}

TEST_F(TrackerManagerTest, InvalidFirstFixIsNotTakenEvenWhenForced) {
    EXPECT_FALSE(arbiter().pushLocation(fix(home, -1, 0), LocationDescription::CACHED_LOCATION));
    EXPECT_TRUE(arbiter().pushLocation(fix(home, 2500, 0),
                                       LocationDescription::LISTENER_BAD_ACCURACY, true));
    EXPECT_FALSE(arbiter().lastTracked());
    EXPECT_FALSE(stored(Costants::LAST_TRACKED_LOCATION));
    EXPECT_TRUE(arbiter().forwardedByOrigin().empty());
    // The next real fix is the first anchor.
    EXPECT_TRUE(arbiter().pushLocation(fix(home, 300, 1),
                                       LocationDescription::LISTENER_BAD_ACCURACY, true));
    EXPECT_TRUE(arbiter().lastTracked());
}

TEST_F(TrackerManagerTest, SlcFixRestartsTheRegionTrackerWhoseCachedFixReachesTheHubFirst) {
    sim.settings().authorization = platform::AuthorizationStatus::AuthorizedAlways;
    sim.loadTrack(TrackBuilder(home).stay(600).build());
    sim.start();
    // The platform's last fix when the significant change arrives 30 s later, 200 m away.
    sim.injectFix(fix(home, 5, 0));
    runUntil(30);
    const auto slc = fix(destination(home, 0, 200), 30, 30);
    EXPECT_TRUE(arbiter().pushLocation(slc, LocationDescription::SLC));

    // The region tracker was restarted (each start runs under a task of its own) and its cached
    // fix reached the hub as well as the significant change.
    EXPECT_EQ(platform::Application::shared().backgroundTasksBegun("QV-Corvin"), 1u);
    EXPECT_EQ(forwarded(LocationDescription::CACHED_LOCATION), 1u);
    EXPECT_EQ(forwarded(LocationDescription::SLC), 1u);
    // The SLC fix was judged against the cached one, and is the anchor now.
    EXPECT_EQ(arbiter().secondLastTracked()->getLocation().coordinate(), home);
    EXPECT_EQ(arbiter().lastTracked()->getLocation().coordinate(), slc.coordinate());
    // The region tracker rebuilt its ring around the cached fix.
    EXPECT_EQ(*stored(Costants::DATE_REGISTRATION_LAST_REGION), "2026-03-02T09:00:00Z");
    // Both pushes shared one hold, released at the end.
    EXPECT_EQ(platform::Application::shared().backgroundTasksBegun("QV-TrackerManager"), 1u);
    EXPECT_EQ(arbiter().getTaskNumbers(), 0);
    EXPECT_EQ(arbiter().getIdentifier(), platform::kInvalidBackgroundTask);
    for (const auto& name : platform::Application::shared().openBackgroundTaskNames()) {
        EXPECT_NE(name, "QV-TrackerManager");
    }
}

TEST_F(TrackerManagerTest, AfterARelaunchTheFirstPushIsJudgedAgainstTheStoredAnchors) {
    const auto second = fix(destination(home, 90, 200), 5, 40);
    ASSERT_TRUE(runInChild([&] {
                    auto& a = TrackerManager::shared();
                    ASSERT_TRUE(
                        a.pushLocation(fix(home, 5, 0), LocationDescription::CACHED_LOCATION));
                    ASSERT_TRUE(a.pushLocation(second, LocationDescription::LISTENER));
                }).passed());
    EXPECT_TRUE(runInChild([&] {
                    auto& a = TrackerManager::shared();
                    EXPECT_FALSE(a.pushLocation(fix(destination(home, 90, 210), 5, 45),
                                                LocationDescription::LISTENER))
                        << "5 s after the stored anchor";
                    ASSERT_TRUE(a.pushLocation(fix(destination(home, 90, 300), 5, 60),
                                               LocationDescription::LISTENER));
                    // The stored anchor became the second-last.
                    ASSERT_TRUE(a.secondLastTracked());
                    EXPECT_EQ(a.secondLastTracked()->getLocation().coordinate(),
                              second.coordinate());
                }).passed());
}

TEST_F(TrackerManagerTest, DamagedStoredAnchorIsIgnoredInsteadOfRefusingEveryFix) {
    struct Case {
        const char* name;
        const char* text;
    };
    for (const Case& c :
         {Case{"not JSON", "{\"lat\": 45.0, \"lng"},
          Case{"no time", "{\"lat\": 45.0, \"lng\": 7.0}"},
          Case{"unreadable time", "{\"lat\": 45.0, \"lng\": 7.0, \"timestamp\": \"yesterday\"}"},
          Case{"no coordinates", "{\"timestamp\": \"2026-03-02T08:00:00Z\"}"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(
            runInChild([&] {
                PersistentManager::shared().storeString(Costants::LAST_TRACKED_LOCATION, c.text);
                auto& a = TrackerManager::shared();
                EXPECT_FALSE(a.lastTracked());
                ASSERT_TRUE(a.pushLocation(fix(home, 5, 0), LocationDescription::LISTENER));
                // The fix replaced the damaged text; the next one is judged against it.
                const auto text =
                    PersistentManager::shared().readString(Costants::LAST_TRACKED_LOCATION);
                ASSERT_TRUE(text);
                EXPECT_EQ(PositionModel::fromJsonString(*text).getLocation().coordinate(), home);
                EXPECT_TRUE(a.pushLocation(fix(destination(home, 0, 100), 5, 30),
                                           LocationDescription::LISTENER));
            }).passed());
    }
}

TEST_F(TrackerManagerTest, GranularityReachesBothTrackers) {
    arbiter().setGranularity(120.0);
    EXPECT_EQ(arbiter().getSlcTracker().granularityRequested(), 120.0);
    EXPECT_EQ(arbiter().getRegionTracker().radiusRequested(), 120.0);
    EXPECT_EQ(arbiter().getRegionTracker().locationManager().distanceFilter(), 120.0);
    EXPECT_EQ(arbiter().getRegionTracker().getLabel(), "regionsTrackerAdaptive");
    EXPECT_EQ(arbiter().getSlcTracker().getLabel(), "slcTracker");
}
