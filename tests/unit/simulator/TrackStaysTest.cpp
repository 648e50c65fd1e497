// Where a track stays: the search finds exactly the stays the plain search finds (every point tried
// as an arrival, every following point measured), on random tracks of every density, with stays at
// their ends, long gaps, equal times, points at the very edge of the radius, near the pole and
// across the date line; and a search asked to stop gives up midway.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/location/Location.h"
#include "platform/simulator/Geo.h"
#include "platform/simulator/Track.h"
#include "support/StaysReference.h"

using namespace quorvel::platform;

namespace {

/// A point `metres` east of `from` by the geodesic, to a few nanometres.
Coordinate2D eastBy(const Coordinate2D& from, double metres) {
    double low = 0;
    double high = 2 * metres;
    for (int k = 0; k < 100; ++k) {
        const double mid = (low + high) / 2;
        if (geodesicDistance(from, geo::offset(from, mid, 0)) < metres) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return geo::offset(from, (low + high) / 2, 0);
}

struct RandomTrack {
    Track track;
    double radius = 100;
    double minimumSeconds = 600;
};

/// A track of stretches: resting (still or with scatter), moving at a walk, a cycle or a drive,
/// jumps, points on the edge of the radius; points a millisecond to minutes apart, runs of equal
/// times, gaps of hours.
RandomTrack randomTrack(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    auto pick = [&](auto const& list) { return list[random() % std::size(list)]; };
    auto uniform = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    const Coordinate2D places[] = {{47.3769, 8.5417}, {0.0, 0.0},        {-33.0, 179.9995},
                                   {89.9995, 0.0},    {79.99995, 20.0},  {-80.0002, -60.0},
                                   {51.5, -0.0001},   {-16.5, -179.9999}};
    const double radii[] = {100.0, 100.0, 20.0, 500.0, 1500.0, 1.0};
    const double minimums[] = {600.0, 300.0, 60.0, 1.0, 0.0};
    const double steps[] = {0.0, 0.001, 0.1, 1.0, 1.0, 10.0, 60.0};
    const double speeds[] = {0.25, 1.4, 5.0, 30.0};
    RandomTrack r;
    r.radius = pick(radii);
    r.minimumSeconds = pick(minimums);
    const std::size_t size = random() % 8 == 0 ? 2000 + random() % 4000 : 1 + random() % 300;
    Coordinate2D at = pick(places);
    TimePoint time = *parseIsoTime("2024-05-01T08:00:00Z");
    std::vector<TrackPoint> points;
    while (points.size() < size) {
        const std::size_t stretch = std::min<std::size_t>(size - points.size(), 1 + random() % 600);
        const double step = pick(steps);
        const int kind = static_cast<int>(random() % 6);
        const double speed = pick(speeds);
        const double bearing = uniform(0, 2 * std::numbers::pi);
        const double scatters[] = {0.0, 3.0, 30.0, r.radius * 0.6};
        const double scatter = pick(scatters);
        const Coordinate2D rest = at;
        for (std::size_t k = 0; k < stretch; ++k) {
            if (kind == 0 || kind == 1) {
                // At rest, still or scattered about where the stretch began.
                at = geo::offset(rest, uniform(-scatter, scatter), uniform(-scatter, scatter));
            } else if (kind == 2) {
                // On the edge of the radius from the point before, just inside or just outside.
                if (random() % 8 == 0) {
                    at = eastBy(at, r.radius * (1.0 + (random() % 2 == 0 ? -1e-9 : 1e-9)));
                } else {
                    at = geo::offset(at, uniform(-2, 2), uniform(-2, 2));
                }
            } else if (kind == 3 && k == 0) {
                // A jump of about the radius.
                at = geo::offset(at, r.radius * uniform(0.5, 2.0), 0);
            } else {
                at = geo::offset(at, std::sin(bearing) * speed * std::max(step, 0.01),
                                 std::cos(bearing) * speed * std::max(step, 0.01));
            }
            if (random() % 400 == 0) {
                time += std::chrono::hours(2);  // a gap
            } else {
                time += std::chrono::microseconds(static_cast<std::int64_t>(step * 1e6));
            }
            TrackPoint p;
            p.time = time;
            p.coordinate = at;
            points.push_back(p);
        }
    }
    std::string error;
    auto track = Track::make(std::move(points), "random", &error);
    EXPECT_TRUE(track) << error;
    if (track) {
        r.track = std::move(*track);
    }
    return r;
}

void expectSameStays(const std::vector<TrackStay>& found, const std::vector<TrackStay>& plain) {
    ASSERT_EQ(found.size(), plain.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        SCOPED_TRACE("stay " + std::to_string(k));
        EXPECT_EQ(found[k].from, plain[k].from);
        EXPECT_EQ(found[k].to, plain[k].to);
        EXPECT_EQ(found[k].center.latitude, plain[k].center.latitude);
        EXPECT_EQ(found[k].center.longitude, plain[k].center.longitude);
    }
}

}  // namespace

TEST(TrackStaysTest, TheSearchFindsTheStaysThePlainSearchFinds) {
    std::size_t withStays = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const RandomTrack r = randomTrack(seed);
        ASSERT_FALSE(r.track.empty());
        const auto plain = quorvel::test::plainStays(r.track, r.radius, r.minimumSeconds);
        ASSERT_NO_FATAL_FAILURE(expectSameStays(r.track.stays(r.radius, r.minimumSeconds), plain));
        withStays += plain.empty() ? 0 : 1;
    }
    // The tracks are not all without a stay.
    EXPECT_GT(withStays, 100u);
}

TEST(TrackStaysTest, ADenseTrackHasTheStaysThePlainSearchFinds) {
    // Ten points a second for an hour or two: walks, rests with the scatter of a phone indoors and
    // a slow stroll, which a plain search measures thousands of points from each point of.
    std::mt19937_64 random(7);
    std::vector<TrackPoint> points;
    Coordinate2D at{47.3769, 8.5417};
    TimePoint time = *parseIsoTime("2024-05-01T08:00:00Z");
    for (int stretch = 0; stretch < 6; ++stretch) {
        const Coordinate2D rest = at;
        const double speed = stretch % 3 == 0 ? 0.0 : stretch % 3 == 1 ? 1.4 : 0.25;
        for (int k = 0; k < 6000 + static_cast<int>(random() % 6000); ++k) {
            time += std::chrono::milliseconds(100);
            if (speed == 0.0) {
                std::normal_distribution<double> scatter(0.0, 15.0);
                at = geo::offset(rest, scatter(random), scatter(random));
            } else {
                at = geo::offset(at, speed * 0.1, speed * 0.05);
            }
            TrackPoint p;
            p.time = time;
            p.coordinate = at;
            points.push_back(p);
        }
    }
    auto track = Track::make(std::move(points), "dense");
    ASSERT_TRUE(track);
    for (double minimum : {600.0, 300.0}) {
        SCOPED_TRACE(minimum);
        const auto plain = quorvel::test::plainStays(*track, 100.0, minimum);
        EXPECT_FALSE(plain.empty());
        expectSameStays(track->stays(100.0, minimum), plain);
    }
}

TEST(TrackStaysTest, ASearchAskedToStopGivesUpMidway) {
    // Points a millisecond apart, walking: the search asks whether to stop as it goes.
    std::vector<TrackPoint> points(200'000);
    Coordinate2D at{47.3769, 8.5417};
    const TimePoint start = *parseIsoTime("2024-05-01T08:00:00Z");
    for (std::size_t k = 0; k < points.size(); ++k) {
        points[k].time = start + std::chrono::milliseconds(k);
        points[k].coordinate = at;
        at = geo::offset(at, 0.0014, 0.0);
    }
    auto track = Track::make(std::move(points), "dense");
    ASSERT_TRUE(track);
    struct Case {
        const char* name;
        int stopAtAsk;  // 0: never
    };
    const Case cases[] = {{"never asked to stop", 0}, {"at once", 1}, {"midway", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int asked = 0;
        const auto found = track->stays(100.0, 600.0, [&] {
            ++asked;
            return asked == c.stopAtAsk;
        });
        if (c.stopAtAsk == 0) {
            ASSERT_TRUE(found);
            EXPECT_TRUE(found->empty());
            EXPECT_GE(asked, 3) << "the search asks as it goes, not only at its start";
        } else {
            EXPECT_FALSE(found);
            EXPECT_EQ(asked, c.stopAtAsk) << "the search stops at the answer";
        }
    }
}
