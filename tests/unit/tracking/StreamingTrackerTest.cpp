// The streaming tracker: the granularity and accuracy of a start, the authorisation refusals and
// the background mode, the propagation filter, the ring of "QVStreaming-" regions and a stop that
// leaves other features' regions alone.
#include "ExactThreshold.h"
#include "StreamingTestSupport.h"
#include "diagnostics/QVDateFormatter.h"

using namespace quorvel;
using namespace quorvel::test;
using platform::AuthorizationStatus;

namespace {
class StreamingTrackerTest : public StreamingTest {};
}  // namespace

TEST_F(StreamingTrackerTest, NegativeGranularityIsRefused) {
    // -5.0 is refused before any state changes, so the granularity keeps its unset value of -1.0
    // and no updates start.
    tracker().start(-5.0);
    EXPECT_EQ(count("[Quorvel]: Granularity can't be negative"), 1u);
    EXPECT_EQ(tracker().getGranularity(), -1.0);
    EXPECT_FALSE(StreamingTracker::working);
    EXPECT_EQ(counters().standardStartCalls, 0u);
}

TEST_F(StreamingTrackerTest, AccuracyFollowsTheGranularityAndARunningTrackerOnlyTakesTheNewOne) {
    authorise();
    struct Case {
        double granularity;
        double accuracy;
    };
    // 49.9 and 50.0 pin the boundary: below 50 m the manager asks for navigation accuracy, and
    // from 50 m it asks for ten-metre accuracy.
    for (const Case& c : {Case{30.0, platform::kLocationAccuracyBestForNavigation},
                          Case{49.9, platform::kLocationAccuracyBestForNavigation},
                          Case{50.0, platform::kLocationAccuracyNearestTenMeters},
                          Case{100.0, platform::kLocationAccuracyNearestTenMeters}}) {
        SCOPED_TRACE(c.granularity);
        tracker().start(c.granularity);
        EXPECT_EQ(tracker().getGranularity(), c.granularity);
        EXPECT_EQ(manager().distanceFilter(), c.granularity);
        EXPECT_EQ(manager().desiredAccuracy(), c.accuracy);
        EXPECT_TRUE(StreamingTracker::working);
    }
    // All four starts run on the same tracker, so only the first begins updates and the later
    // three only change the granularity and accuracy.
    EXPECT_EQ(counters().standardStartCalls, 1u) << "a running tracker only takes the granularity";
    EXPECT_TRUE(manager().allowsBackgroundLocationUpdates());
}

// A refused start leaves streaming idle, so the start after the user's answer begins updates.
TEST_F(StreamingTrackerTest, AuthorisationRefusalsAreReportedAndTheNextStartTriesAgain) {
    struct Case {
        AuthorizationStatus status;
        const char* line;
        std::optional<long> error;
        bool started;
    };
    // NotDetermined reports error 1 and Denied reports error 0. Restricted falls to the default
    // branch and reports nothing. When-in-use starts without an error.
    const Case cases[] = {
        {AuthorizationStatus::NotDetermined,
         "streamingTracker - authorization not determined, waiting for authorization grant, not "
         "starting",
         1, false},
        {AuthorizationStatus::Denied, "streamingTracker - authorization denied, not starting", 0,
         false},
        {AuthorizationStatus::Restricted, "streamingTracker - default, ???", std::nullopt, false},
        {AuthorizationStatus::AuthorizedWhenInUse,
         "streamingTracker - authorization when in use, starting but won't work in background",
         std::nullopt, true},
    };
    // The receiver is registered under the first status, which is also the first start.
    std::uint64_t starts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        heard().clear();
        authorise(c.status);
        // offlines() is empty only before the first registration, so the first case registers
        // "near" and later cases start the tracker directly.
        if (registry().offlines().empty()) {
            registry().start(near(), 30.0);
        } else {
            tracker().start(30.0);
        }
        EXPECT_EQ(errorsOf("near"), c.error ? std::vector<long>{*c.error} : std::vector<long>{});
        EXPECT_EQ(StreamingTracker::working, c.started);
        // Only the when-in-use case starts updates, so the expected count of start calls ends at
        // 1.
        starts += c.started ? 1 : 0;
        EXPECT_EQ(counters().standardStartCalls, starts);
    }
}

TEST_F(StreamingTrackerTest, MissingBackgroundModeIsReportedAndTheStartGoesOn) {
    // The plist has no background mode, so the start reports error 3, with no platform error, and
    // still begins updates.
    setHostInfoPlist({{"QVDebugLogDevelopment", true}});
    authorise();
    registry().start(near(), 30.0);
    EXPECT_EQ(errorsOf("near"), std::vector<long>{3});
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_FALSE(heard()[0].platformError);
    EXPECT_TRUE(StreamingTracker::working);
    EXPECT_EQ(counters().standardStartCalls, 1u);
    EXPECT_FALSE(manager().allowsBackgroundLocationUpdates());
}

TEST_F(StreamingTrackerTest, PropagationFilter) {
    authorise();
    registry().start(near(), 30.0);
    struct Step {
        const char* name;
        double metres;   // from the last location handed on
        double seconds;  // time of the location
        bool propagated;
    };
    // At granularity 30 the distance threshold is two thirds, 20 m: 20.5 m passes and 19.9 m does
    // not. A fix 2 s older than the last one is dropped even 500 m away, but one exactly 1 s older
    // passes.
    const Step steps[] = {
        {"the first location ever", 0, 10, true},
        {"20.5 m at granularity 30", 20.5, 10, true},
        {"19.9 m", 19.9, 10, false},
        {"2 s older than the last one, far away", 500, 8, false},
        {"same time, 100 m away", 100, 10, true},
        {"exactly 1 s older, 100 m away", 100, 9, true},
        {"a minute later, 25 m away", 25, 69, true},
    };
    // This is only the reference point for the first step's offset. The first location ever is
    // handed on whatever its distance.
    platform::Location last = fix(home, 5, 0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Each step is placed due east of the last location handed on, so its offset is measured
        // from that location and not from the previous step.
        const auto location = fix(destination(last.coordinate(), 90, s.metres), 5, s.seconds);
        const std::size_t before = locationsOf("near").size();
        tracker().newLocationReceived(location, "test");
        EXPECT_EQ(locationsOf("near").size(), before + (s.propagated ? 1 : 0));
        if (s.propagated) {
            EXPECT_EQ(locationsOf("near").back(), location);
            last = location;
        }
        // A dropped fix leaves the last propagated location unchanged.
        EXPECT_EQ(*tracker().getLastLocationPropagated(), last);
    }

    // Exactly two thirds of the granularity away is not enough.
    const auto where = destination(last.coordinate(), 0, 20.0);
    // d is measured on the fix actually built, because destination() on a sphere need not land
    // exactly 20.0 m away.
    const double d = last.distance(fix(where, 5, 70));
    // The granularity is chosen so that two thirds of it equals d exactly. For d = 20 that is 30,
    // which puts the fix right on the threshold.
    const auto granularity = solveExactly(d * 1.5, d, [](double g) { return g * 2.0 / 3.0; });
    ASSERT_TRUE(granularity);
    tracker().start(*granularity);
    tracker().newLocationReceived(fix(where, 5, 70), "test");
    // A fix exactly at the threshold is not handed on, so the distance must exceed two thirds of
    // the granularity.
    EXPECT_EQ(*tracker().getLastLocationPropagated(), last);
}

TEST_F(StreamingTrackerTest, EveryLocationReArmsARingOfEightBorderCircles) {
    authorise();
    registry().start(near(), 30.0);
    const auto first = fix(home, 5, 0);
    tracker().newLocationReceived(first, "test");
    auto ring = regions("QVStreaming-");
    // The eight circles sit at 45° steps of bearing. Each identifier carries the bearing and the
    // time of the fix that armed the ring.
    ASSERT_EQ(ring.size(), 8u);
    EXPECT_EQ(ring[1].identifier(), "QVStreaming-bearing: 45.0 (2026-03-02T09:00:00Z)");
    for (const auto& region : ring) {
        // Each centre lies radius + 50 m from the fix: 57.107 + 50 = 107.107. So each circle's
        // near edge is 50 m from the fix.
        EXPECT_NEAR(region.radius(), 57.10695820026779, 1e-9);
        EXPECT_NEAR(
            first.distance(platform::Location(region.center().latitude, region.center().longitude)),
            107.10695820026779, 0.5);  // the ring is laid out on a sphere
    }
    // A location that is not handed on moves the ring all the same.
    const auto second = fix(destination(home, 90, 5), 5, 30);
    // 5 m is below the 20 m threshold, so "near" hears nothing new, yet the ring identifiers now
    // carry 09:00:30.
    tracker().newLocationReceived(second, "test");
    ring = regions("QVStreaming-");
    ASSERT_EQ(ring.size(), 8u);
    EXPECT_EQ(ring[0].identifier(), "QVStreaming-bearing: 0.0 (2026-03-02T09:00:30Z)");
    EXPECT_EQ(locationsOf("near").size(), 1u);
}

TEST_F(StreamingTrackerTest, FineStreamingRestartsUpdatesWhenTheApplicationIsNotActive) {
    authorise();
    registry().start(near(), 30.0);
    tracker().newLocationReceived(fix(home, 5, 0), "test");
    EXPECT_EQ(counters().standardStartCalls, 1u);
    // With granularity 30 and the application in the background, the next location starts updates
    // again, which raises the count from 1 to 2.
    platform::Application::shared().transitionTo(platform::ApplicationState::Background);
    tracker().newLocationReceived(fix(destination(home, 0, 50), 5, 10), "test");
    EXPECT_EQ(counters().standardStartCalls, 2u);
    // Coarse streaming leaves its updates as they are.
    tracker().start(60.0);
    tracker().newLocationReceived(fix(destination(home, 0, 150), 5, 20), "test");
    EXPECT_EQ(counters().standardStartCalls, 2u);
}

TEST_F(StreamingTrackerTest, StopRemovesOnlyItsOwnRegionsAndKeepsTheLastLocationHandedOn) {
    authorise();
    platform::LocationManager other;
    other.startMonitoring(platform::CircularRegion(home, 100, "QVRegion-Home (x)"));
    other.startMonitoring(platform::CircularRegion(home, 200, "host-fence"));
    registry().start(near(), 30.0);
    const auto first = fix(home, 5, 0);
    tracker().newLocationReceived(first, "test");
    // The 8 ring circles plus the two regions of the other manager make 10.
    EXPECT_EQ(sim.monitoredRegions().size(), 10u);

    tracker().stop();
    EXPECT_FALSE(StreamingTracker::working);
    EXPECT_EQ(manager().delegate(), nullptr);
    // Only "QVStreaming-" regions go. The "QVRegion-" and host regions armed through the other
    // manager stay.
    EXPECT_EQ(regions("QVStreaming-").size(), 0u);
    EXPECT_EQ(regions("QVRegion-").size(), 1u);
    EXPECT_EQ(regions("host-").size(), 1u);
    EXPECT_EQ(counters().standardStops, 1u);

    // Started again, the filter still compares with the location handed on before the stop.
    tracker().start(30.0);
    EXPECT_EQ(manager().delegate(), &tracker());
    // The fix is 10 m from the first one, below the 20 m threshold. It is dropped, which shows the
    // stop kept the first location as the reference.
    tracker().newLocationReceived(fix(destination(home, 0, 10), 5, 60), "test");
    EXPECT_EQ(locationsOf("near").size(), 1u);
    EXPECT_EQ(*tracker().getLastLocationPropagated(), first);
}

TEST_F(StreamingTrackerTest, ARestartWhileIdleStopsAgain) {
    authorise();
    // Restarting a tracker that is not working stops it again: it starts no updates, arms no ring
    // and leaves no delegate.
    tracker().restart(fix(home, 5, 0));
    EXPECT_FALSE(StreamingTracker::working);
    EXPECT_EQ(manager().delegate(), nullptr);
    EXPECT_EQ(counters().standardStartCalls, 0u);
    EXPECT_EQ(counters().regionRegistrations, 0u) << "no ring armed";
    EXPECT_EQ(regions("QVStreaming-").size(), 0u);
}

TEST_F(StreamingTrackerTest, CallbacksNameTheirOriginAndVisitsBecomeLocations) {
    authorise();
    registry().start(near(), 30.0);
    // Region events take the platform's last fix; without one nothing happens.
    const platform::CircularRegion region(home, 100, "QVRegion-Home (x)");
    // No platform fix has been injected yet, so the exit event has no location to hand on.
    tracker().didExitRegion(manager(), region);
    EXPECT_TRUE(locationsOf("near").empty());
    // The origin's name is only in the log.
    EXPECT_EQ(count("streamingTracker - from: "), 0u);

    platform::Visit visit;
    visit.coordinate = home;
    visit.horizontalAccuracy = 35.0;
    visit.arrivalDate = at(5);
    visit.departureDate = platform::distantFuture();
    // A visit with no departure yet counts as a visit start. It becomes a location at the arrival
    // time with the visit's accuracy, and every unknown value is -1.
    tracker().didVisit(manager(), visit);
    EXPECT_EQ(count("streamingTracker - from: visit-start, location: "), 1u);
    ASSERT_EQ(locationsOf("near").size(), 1u);
    const auto fromVisit = locationsOf("near")[0];
    EXPECT_EQ(fromVisit.timestamp(), at(5));
    EXPECT_EQ(fromVisit.horizontalAccuracy(), 35.0);
    EXPECT_EQ(fromVisit.altitude(), -1.0);
    EXPECT_EQ(fromVisit.verticalAccuracy(), -1.0);
    EXPECT_EQ(fromVisit.speed(), -1.0);
    EXPECT_EQ(fromVisit.course(), -1.0);
    visit.departureDate = at(600);
    // With a departure date the same visit is logged as a visit end. It is at the same coordinate
    // as the visit start, so nothing new reaches "near".
    tracker().didVisit(manager(), visit);
    EXPECT_EQ(count("streamingTracker - from: visit-end, location: "), 1u);

    // The injected fix, 300 m north at 10 s, is what didEnterRegion takes as its location.
    sim.injectFix(fix(destination(home, 0, 300), 5, 10));
    tracker().didEnterRegion(manager(), region);
    EXPECT_EQ(count("streamingTracker - from: didEnterRegion-QVRegion-Home (x), location: "), 1u);
    // Both fixes in the batch give one log line, and only the last one, 900 m away at 12 s, is
    // handed on.
    tracker().didUpdateLocations(manager(),
                                 {fix(home, 5, 11), fix(destination(home, 0, 900), 5, 12)});
    EXPECT_EQ(count("streamingTracker - from: didUpdateLocations, location: "), 1u);
    // The three locations are the visit start, the region entry at 10 s and the batch's last fix
    // at 12 s.
    ASSERT_EQ(locationsOf("near").size(), 3u);
    EXPECT_EQ(locationsOf("near")[1].timestamp(), at(10));
    EXPECT_EQ(locationsOf("near")[2].timestamp(), at(12));
}
