// A recorded day in a city (9.6 hours of phone fixes, 16 stays of five minutes or more) replayed
// through the tracking subsystem on the simulated device, with the neighbouring subsystems' stand-
// ins: tracked positions come all day long and tracking resumes after every stay.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "TrackingTestSupport.h"
#include "facade/LocalForwardManager.h"
#include "facade/QVTrackingListener.h"
#include "platform/app/Application.h"
#include "platform/simulator/Track.h"

using namespace quorvel;
using namespace quorvel::test;

namespace {

/// What the host hears: every delivered position.
struct Delivered {
    platform::TimePoint time;
    platform::Coordinate2D where;
};
std::vector<Delivered>& deliveries() {
    static auto& all = recordOfEachTest<std::vector<Delivered>>();
    return all;
}

class DayListener : public QVTrackingListener {
public:
    void onNewLocationUpdate(const QVLocation& location) override {
        deliveries().push_back({location.time(), {location.latitude(), location.longitude()}});
    }
};
QV_REGISTER_CLASS(DayListener);

struct Stay {
    platform::TimePoint from;
    platform::TimePoint departure;  // when the device is 300 m away from it
    platform::Coordinate2D where;
};

// Stays of the true track: at least five minutes within 100 m of where they began.
std::vector<Stay> staysOf(const platform::DeviceSimulator& sim, platform::TimePoint begin,
                          platform::TimePoint end) {
    std::vector<Stay> stays;
    const auto step = platform::seconds(30);
    auto t = begin;
    while (t < end) {
        const auto anchor = sim.trueStateAt(t).coordinate;
        auto u = t;
        while (u + step <= end &&
               platform::geodesicDistance(anchor, sim.trueStateAt(u + step).coordinate) < 100) {
            u += step;
        }
        if (u - t >= platform::seconds(300)) {
            auto leave = u;
            while (leave < end &&
                   platform::geodesicDistance(anchor, sim.trueStateAt(leave).coordinate) < 300) {
                leave += step;
            }
            if (leave < end) {
                stays.push_back({t, leave, anchor});
            }
            t = leave;
        } else {
            t += step;
        }
    }
    return stays;
}

class ReplayDayTest : public TrackingTest {
protected:
    // The development logs stay off for a whole day.
    platform::PlistValue::Dictionary hostInfo() const override {
        auto info = TrackingTest::hostInfo();
        info.erase("QVDebugLogDevelopment");
        return info;
    }
};

}  // namespace

TEST_F(ReplayDayTest, CityDayIsTrackedThroughoutWithoutStallAfterAStay) {
    std::string error;
    const auto track = platform::readTrackFile(trackPath("city-phone-fixes-9h.csv"), &error);
    ASSERT_TRUE(track) << error;
    sim.settings().authorization = platform::AuthorizationStatus::AuthorizedAlways;
    // The file's accuracies are those of a fused location history, not a survey of the sources
    // around the device: the city has GPS, Wi-Fi and cell everywhere.
    sim.settings().environmentFromRecordedAccuracy = false;
    sim.loadTrack(*track);
    sim.start();
    LocalForwardManager::shared().registerClass(*platform::classOf<DayListener>());

    arbiter().startTracking();
    runFor(60);
    platform::Application::shared().transitionTo(platform::ApplicationState::Background);
    loop.runUntil(sim.endTime());
    loop.runUntilIdle();

    const auto start = at(0);
    const auto end = sim.endTime();
    const auto& got = deliveries();
    ASSERT_FALSE(got.empty());

    // The mix of origin tags and the device's counters.
    std::cout << "tracked positions: " << got.size() << "\n";
    for (const auto& [tag, n] : arbiter().forwardedByOrigin()) {
        std::cout << "  " << rawValue(tag) << ": " << n << "\n";
    }
    const auto total = sim.stats().locationTotal();
    std::cout << "device counters: " << total.toJson().dump() << "\n";
    std::cout << "application: " << sim.stats().app.toJson().dump() << "\n";

    // Positions from the first minutes on, and never a long time with the device far from the
    // position tracked last.
    EXPECT_LT(got.front().time - start, platform::seconds(300));
    double longestAway = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto to = i + 1 < got.size() ? got[i + 1].time : end;
        std::optional<platform::TimePoint> awaySince;
        for (auto t = got[i].time; t <= to; t += platform::seconds(10)) {
            if (platform::geodesicDistance(got[i].where, sim.trueStateAt(t).coordinate) > 1000) {
                awaySince = awaySince.value_or(t);
                longestAway =
                    std::max(longestAway,
                             std::chrono::duration_cast<platform::Seconds>(t - *awaySince).count());
            } else {
                awaySince.reset();
            }
        }
    }
    std::cout << "longest time more than 1 km from the last tracked position: " << longestAway
              << " s\n";
    EXPECT_LT(longestAway, 900.0);
    // After every stay, tracking picks the device up again away from the place it left.
    const auto stays = staysOf(sim, start, end);
    std::cout << "stays: " << stays.size() << "\n";
    EXPECT_GE(stays.size(), 10u);
    double worst = 0;
    for (const auto& stay : stays) {
        auto resumed = std::find_if(got.begin(), got.end(), [&](const Delivered& d) {
            return d.time >= stay.departure - platform::seconds(120) &&
                   platform::geodesicDistance(d.where, stay.where) > 150;
        });
        ASSERT_NE(resumed, got.end()) << "stay at " << platform::formatIsoMillis(stay.from);
        const double late =
            std::chrono::duration_cast<platform::Seconds>(resumed->time - stay.departure).count();
        worst = std::max(worst, late);
        EXPECT_LT(late, 900.0) << "stay at " << platform::formatIsoMillis(stay.from);
    }
    std::cout << "latest pick-up after a stay: " << worst << " s\n";
}
