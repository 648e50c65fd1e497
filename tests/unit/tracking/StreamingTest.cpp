// The real-time streaming registry: registrations kept by class name with the smallest granularity
// driving the tracker, classes that cannot be instantiated, errors delivered once, the stored
// table across a relaunch; and streaming on the simulated device beside the region tracker, within
// the application's budget of 20 monitored regions.
#include <cmath>
#include <limits>

#include "StreamingTestSupport.h"
#include "base/Costants.h"
#include "storage/PersistentManager.h"
#include "tracking/SLCTracker.h"
#include "tracking/TrackerManager.h"

using namespace quorvel;
using namespace quorvel::test;
using platform::AuthorizationStatus;

namespace {

class StreamingRegistryTest : public StreamingTest {
protected:
    static nlohmann::json table(std::initializer_list<std::pair<platform::ClassRef, double>> rows) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [cls, granularity] : rows) {
            out[cls.name()] = granularity;
        }
        return out;
    }
    /// Registers the far and the near receiver in a launch of their own (a child process).
    void registeredInAnEarlierLaunch(double farGranularity, double nearGranularity) {
        ASSERT_TRUE(runInChild([&] {
                        authorise();
                        registry().start(far(), farGranularity);
                        registry().start(near(), nearGranularity);
                    }).passed());
    }
    /// The shortest distance between consecutive locations.
    static double closestSpacing(const std::vector<platform::Location>& locations) {
        double closest = std::numeric_limits<double>::infinity();
        for (std::size_t i = 1; i < locations.size(); ++i) {
            closest = std::min(closest, locations[i - 1].distance(locations[i]));
        }
        return closest;
    }
};

}  // namespace

// --- Registrations
// --------------------------------------------------------------------------------

TEST_F(StreamingRegistryTest, RegisteringAgainReplacesTheGranularityAndIsStored) {
    authorise();
    registry().start(far(), 100.0);
    registry().start(far(), 30.0);
    EXPECT_EQ(registry().offlines(), (Streaming::Offlines{{far().name(), 30.0}}));
    EXPECT_EQ(stored(), table({{far(), 30.0}}));
    EXPECT_EQ(tracker().getGranularity(), 30.0);
}

TEST_F(StreamingRegistryTest, SmallestGranularityRunsTheTrackerAndMovesWithoutARestart) {
    authorise();
    registry().start(far(), 100.0);
    registry().start(near(), 30.0);
    EXPECT_EQ(tracker().getGranularity(), 30.0);
    EXPECT_EQ(manager().desiredAccuracy(), platform::kLocationAccuracyBestForNavigation);

    registry().stop(near());
    EXPECT_EQ(registry().offlines(), (Streaming::Offlines{{far().name(), 100.0}}));
    EXPECT_EQ(tracker().getGranularity(), 100.0);
    EXPECT_EQ(manager().distanceFilter(), 100.0);
    EXPECT_EQ(manager().desiredAccuracy(), platform::kLocationAccuracyNearestTenMeters);
    EXPECT_TRUE(StreamingTracker::working);
    EXPECT_EQ(counters().standardStartCalls, 1u);
    EXPECT_EQ(stored(), table({{far(), 100.0}}));
}

TEST_F(StreamingRegistryTest, LastUnregistrationStopsTheTrackerAndALaterRegistrationStartsAfresh) {
    authorise();
    registry().start(near(), 30.0);
    registry().stop(near());
    EXPECT_FALSE(StreamingTracker::working);
    EXPECT_EQ(manager().delegate(), nullptr);
    EXPECT_EQ(counters().standardStops, 1u);
    EXPECT_EQ(stored(), nlohmann::json::object());

    // Unregistering a class that was never registered still stores the table and stops.
    PersistentManager::shared().removeDictionary(Costants::STREAMING_REAL_TIME);
    registry().stop(far());
    EXPECT_EQ(stored(), nlohmann::json::object());
    EXPECT_FALSE(StreamingTracker::working);
    EXPECT_EQ(manager().delegate(), nullptr);

    registry().start(near(), 30.0);
    EXPECT_TRUE(StreamingTracker::working);
    EXPECT_EQ(manager().delegate(), &tracker());
    EXPECT_EQ(counters().standardStartCalls, 2u);
}

TEST_F(StreamingRegistryTest, UnregisterAllStopsTheTracker) {
    authorise();
    registry().start(near(), 30.0);
    registry().start(far(), 100.0);
    registry().unregisterAllOffline();
    EXPECT_TRUE(registry().offlines().empty());
    EXPECT_EQ(stored(), nlohmann::json::object());
    EXPECT_FALSE(StreamingTracker::working);
    EXPECT_EQ(counters().standardStops, 1u);
}

TEST_F(StreamingRegistryTest, ALocationArrivingWithNoClassRegisteredStopsTheTracker) {
    authorise();
    tracker().start(30.0);
    tracker().newLocationReceived(fix(home, 5, 0), "test");
    EXPECT_FALSE(StreamingTracker::working);
    EXPECT_EQ(manager().delegate(), nullptr);
    EXPECT_EQ(regions("QVStreaming-").size(), 0u);
    EXPECT_TRUE(heard().empty());
}

TEST_F(StreamingRegistryTest, ClassesThatCannotBeInstantiatedAreLoggedSkippedAndKept) {
    authorise();
    registry().start(near(), 30.0);
    registry().start(goneReceiver(), 40.0);
    registry().start(notAReceiver(), 50.0);

    const auto location = fix(home, 5, 0);
    registry().newLocationDetected(location, tracker());
    EXPECT_EQ(locationsOf("near"), std::vector<platform::Location>{location});
    for (const auto& name : {goneReceiver().name(), notAReceiver().name()}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count("[Quorvel]: streaming - Error during the initialization of the registered "
                        "class " +
                        name + ": class not found"),
                  1u);
        EXPECT_EQ(registry().offlines().count(name), 1u);
    }

    const auto error = platform::makeLocationError(platform::LocationErrorCode::Network);
    registry().onErrorReceived(QVError::locationManagerFailure, error);
    EXPECT_EQ(errorsOf("near"), std::vector<long>{2});
    EXPECT_EQ(heard().back().platformError, error);
    // The host hears of each class it cannot use once per delivery: the location, the error.
    for (const auto& name : {goneReceiver().name(), notAReceiver().name()}) {
        EXPECT_EQ(count("[Quorvel]: streaming - Error during the initialization of the registered "
                        "class " +
                        name + ": class not found"),
                  2u);
    }
    EXPECT_EQ(registry().offlines().size(), 3u);
}

// A granularity that is not a finite number would be stored as null and make the whole stored
// table unreadable at the next launch: it is refused.
TEST_F(StreamingRegistryTest, NonFiniteGranularityIsRefusedAndTheStoredTableStaysReadable) {
    authorise();
    registry().start(near(), 30.0);
    registry().start(far(), std::nan(""));
    registry().start(far(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(registry().offlines(), (Streaming::Offlines{{near().name(), 30.0}}));
    EXPECT_EQ(tracker().getGranularity(), 30.0);
    EXPECT_EQ(runInChildFor<std::size_t>([] { return registry().offlines().size(); }), 1u);
}

TEST_F(StreamingRegistryTest, DamagedStoredTableLeavesTheRegistryEmpty) {
    for (const nlohmann::json& damaged :
         {nlohmann::json{{"Host.A", "thirty"}},
          nlohmann::json{{"Host.A", 30.0}, {"Host.B", nullptr}}, nlohmann::json::array({30.0})}) {
        SCOPED_TRACE(damaged.dump());
        PersistentManager::shared().storeDictionary(Costants::STREAMING_REAL_TIME, damaged);
        EXPECT_TRUE(runInChild([&] {
                        authorise();
                        EXPECT_TRUE(registry().offlines().empty());
                        EXPECT_FALSE(StreamingTracker::working);
                    }).passed());
    }
}

// --- After a relaunch ---------------------------------------------------------------------------

TEST_F(StreamingRegistryTest, StreamingResumesAfterARelaunchAtTheSmallestGranularity) {
    registeredInAnEarlierLaunch(50.0, 20.0);
    EXPECT_TRUE(runInChild([&] {
                    authorise();
                    sim.loadTrack(TrackBuilder(home).move(90, 5, 120).build());
                    sim.start();
                    registry();  // the first use, as a failure of a significant-change tracker does
                    ASSERT_TRUE(StreamingTracker::working);
                    EXPECT_EQ(tracker().getGranularity(), 20.0);
                    EXPECT_EQ(manager().distanceFilter(), 20.0);
                    EXPECT_EQ(manager().desiredAccuracy(),
                              platform::kLocationAccuracyBestForNavigation);
                    runFor(60);
                    EXPECT_GT(locationsOf("near").size(), 5u);
                    EXPECT_GT(locationsOf("far").size(), 5u);
                    EXPECT_EQ(locationsOf("near").size(), locationsOf("far").size());
                }).passed());
}

// Resuming reports refusals to the registry it is being created for: that must not re-enter the
// registry's creation.
TEST_F(StreamingRegistryTest, ResumingWithoutAuthorisationReportsItOnceToEachReceiver) {
    registeredInAnEarlierLaunch(50.0, 80.0);
    EXPECT_TRUE(runInChild([&] {
                    authorise(AuthorizationStatus::Denied);
                    registry();
                    EXPECT_EQ(errorsOf("far"), std::vector<long>{0});
                    EXPECT_EQ(errorsOf("near"), std::vector<long>{0});
                    ASSERT_FALSE(StreamingTracker::working);
                    // Granted later: the next registration starts the updates.
                    authorise();
                    registry().start(near(), 40.0);
                    EXPECT_TRUE(StreamingTracker::working);
                    EXPECT_EQ(counters().standardStartCalls, 1);
                }).passed());
}

// While the authorisation stays refused, a receiver hears the refusal once for each start it asked
// for (its registration), not at another class's registration nor at an unregistration that
// leaves it registered; once the authorisation is granted, the next start begins the updates.
TEST_F(StreamingRegistryTest, ARefusedStartIsHeardOnlyByTheReceiverThatAskedForIt) {
    struct Case {
        const char* name;
        AuthorizationStatus status;
        bool backgroundMode;
        std::vector<long> refusal;  // what one refused start tells the class it was for
    };
    const Case cases[] = {
        {"denied", AuthorizationStatus::Denied, true, {0}},
        {"not determined", AuthorizationStatus::NotDetermined, true, {1}},
        {"denied, without the background mode", AuthorizationStatus::Denied, false, {3, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto info = hostInfo();
        if (!c.backgroundMode) {
            info.erase("UIBackgroundModes");
        }
        setHostInfoPlist(info);
        authorise(c.status);
        const auto starts = counters().standardStartCalls;
        registry().start(near(), 50.0);
        registry().start(far(), 30.0);
        registry().stop(far());
        EXPECT_EQ(errorsOf("near"), c.refusal);
        EXPECT_EQ(errorsOf("far"), c.refusal);
        // Registered again, it asked again: it alone hears.
        registry().start(far(), 30.0);
        auto twice = c.refusal;
        twice.insert(twice.end(), c.refusal.begin(), c.refusal.end());
        EXPECT_EQ(errorsOf("near"), c.refusal);
        EXPECT_EQ(errorsOf("far"), twice);
        EXPECT_FALSE(StreamingTracker::working);
        EXPECT_EQ(counters().standardStartCalls, starts);

        // Granted: the start of the next unregistration begins the updates; nobody hears again.
        heard().clear();
        authorise();
        registry().stop(far());
        EXPECT_TRUE(StreamingTracker::working);
        EXPECT_EQ(counters().standardStartCalls, starts + 1);
        EXPECT_TRUE(heard().empty());
        registry().unregisterAllOffline();
        heard().clear();
    }
}

TEST_F(StreamingRegistryTest,
       FailureOfASignificantChangeTrackerChangesNothingUntilAReceiverHearsIt) {
    authorise();
    sim.loadTrack(TrackBuilder(home).stay(60).build());
    sim.start();
    SLCTracker slc(50.0);
    slc.start();
    const auto error = platform::makeLocationError(platform::LocationErrorCode::LocationUnknown);
    sim.injectFailure(error);
    runFor(1);
    sim.injectFailure(error);
    runFor(1);
    // With no receiver, nothing is registered or started.
    EXPECT_TRUE(registry().offlines().empty());
    EXPECT_FALSE(StreamingTracker::working);
    EXPECT_EQ(counters().standardStartCalls, 0u);

    // A receiver hears the failure of each manager, the streaming tracker's and this one's, with
    // the code of a location manager failure.
    registry().start(near(), 30.0);
    heard().clear();
    sim.injectFailure(error);
    runFor(1);
    EXPECT_EQ(errorsOf("near"), (std::vector<long>{2, 2}));
}

// --- On the simulated device --------------------------------------------------------------------

TEST_F(StreamingRegistryTest, ReceiversGetFixesSpacedByTheSmallestGranularity) {
    authorise();
    sim.loadTrack(TrackBuilder(home).move(90, 5, 900).build());
    sim.start();
    registry().start(far(), 100.0);
    registry().start(goneReceiver(), 150.0);
    runUntil(300);
    const auto coarse = locationsOf("far");
    ASSERT_GE(coarse.size(), 8u);
    EXPECT_GT(closestSpacing(coarse), 100.0 * 2.0 / 3.0);
    EXPECT_TRUE(locationsOf("near").empty());
    // The unknown class is skipped at every location, and stays registered.
    EXPECT_EQ(
        count("[Quorvel]: streaming - Error during the initialization of the registered class " +
              goneReceiver().name()),
        coarse.size());
    EXPECT_EQ(registry().offlines().size(), 2u);

    // A finer receiver: both hear the same, denser fixes.
    registry().start(near(), 30.0);
    runUntil(600);
    const auto fine = locationsOf("near");
    ASSERT_GE(fine.size(), 25u);
    EXPECT_GT(closestSpacing(fine), 30.0 * 2.0 / 3.0);
    const auto all = locationsOf("far");
    ASSERT_GE(all.size(), fine.size());
    EXPECT_EQ(
        std::vector<platform::Location>(all.end() - static_cast<long>(fine.size()), all.end()),
        fine);

    // Back to the coarse one alone.
    registry().stop(near());
    const auto before = static_cast<long>(locationsOf("far").size());
    runUntil(900);
    const auto allAfter = locationsOf("far");
    const std::vector<platform::Location> after(allAfter.begin() + before, allAfter.end());
    ASSERT_GE(after.size(), 8u);
    EXPECT_GT(closestSpacing(after), 100.0 * 2.0 / 3.0);
    EXPECT_EQ(locationsOf("near").size(), fine.size());
    EXPECT_EQ(counters().standardStartCalls, 1u);

    // A failure of the location services reaches each receiver once, with the platform's error;
    // the host hears once more of the class it cannot use.
    heard().clear();
    const std::string goneLine =
        "[Quorvel]: streaming - Error during the initialization of the registered class " +
        goneReceiver().name();
    const auto goneBefore = count(goneLine);
    const auto error = platform::makeLocationError(platform::LocationErrorCode::Network);
    sim.injectFailure(error);
    runFor(1);
    ASSERT_EQ(errorsOf("far"), std::vector<long>{2});
    EXPECT_EQ(heard().back().platformError, error);
    EXPECT_TRUE(errorsOf("near").empty());
    EXPECT_EQ(count(goneLine), goneBefore + 1 + locationsOf("far").size());
}

TEST_F(StreamingRegistryTest, BothRingsFitTheRegionBudgetBesideTwoHostRegions) {
    authorise();
    sim.loadTrack(TrackBuilder(home).stay(60).move(90, 8, 900).build());
    sim.start();
    sim.injectFix(fix(home, 5, 0));
    platform::LocationManager host;
    host.startMonitoring(platform::CircularRegion(destination(home, 0, 10000), 300, "host-office"));
    host.startMonitoring(platform::CircularRegion(destination(home, 180, 10000), 300, "host-gym"));

    TrackerManager::shared().startTracking();
    registry().start(near(), 30.0);
    runUntil(30);
    ASSERT_EQ(regions("QVRegion-").size(), 10u);
    ASSERT_EQ(regions("QVStreaming-").size(), 8u);
    EXPECT_EQ(regions("host-").size(), 2u);
    EXPECT_EQ(sim.monitoredRegions().size(), 20u);

    // Both rings follow the device across the whole trip without a refused registration.
    const std::string firstStreamingRing = regions("QVStreaming-")[0].identifier();
    const auto firstRegionRing = regions("QVRegion-")[0].identifier();
    runUntil(960);
    EXPECT_EQ(sim.stats().locationTotal().regionFailures, 0u);
    EXPECT_EQ(regions("QVRegion-").size(), 10u);
    EXPECT_EQ(regions("QVStreaming-").size(), 8u);
    EXPECT_EQ(regions("host-").size(), 2u);
    EXPECT_NE(regions("QVStreaming-")[0].identifier(), firstStreamingRing);
    EXPECT_NE(regions("QVRegion-")[0].identifier(), firstRegionRing);
    EXPECT_GE(locationsOf("near").size(), 100u);

    // Each feature removes only its own regions.
    registry().stop(near());
    EXPECT_EQ(regions("QVStreaming-").size(), 0u);
    EXPECT_EQ(regions("QVRegion-").size(), 10u);
    EXPECT_EQ(regions("host-").size(), 2u);
    TrackerManager::shared().stopTracking();
    EXPECT_EQ(sim.monitoredRegions().size(), 2u);
}

TEST_F(StreamingRegistryTest, ErrorCodesOutsideZeroToThreeAreNoError) {
    EXPECT_EQ(qvErrorFromCode(0), QVError::permissionDenied);
    EXPECT_EQ(qvErrorFromCode(1), QVError::permissionNotDetermined);
    EXPECT_EQ(qvErrorFromCode(2), QVError::locationManagerFailure);
    EXPECT_EQ(qvErrorFromCode(3), QVError::backgroundModeMissing);
    EXPECT_FALSE(qvErrorFromCode(-1));
    EXPECT_FALSE(qvErrorFromCode(4));
}
