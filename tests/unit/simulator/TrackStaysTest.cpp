// Where a track stays: the search finds exactly the stays the plain search finds (every point tried
// as an arrival, every following point measured), on random tracks of every density, with stays at
// their ends, long gaps, equal times, points at the very edge of the radius, near the pole and
// across the date line, and on drives, strolls and stops scattered over most of the radius, where
// it measures at most a few distances a point; and a search asked to stop gives up midway.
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

namespace {

/// A track of stretches recorded at a steady rate: moving at a steady speed (each step 0.5 to 1.5
/// times the mean, seeded) or resting with points spread evenly over a disc.
class ShapedTrack {
public:
    /// `seconds` moving north-east at `speed` m/s, `hz` points a second.
    ShapedTrack& move(double seconds, double hz, double speed) {
        std::uniform_real_distribution<double> length(0.5, 1.5);
        for (int k = 0; k < static_cast<int>(seconds * hz); ++k) {
            const double step = speed / hz * length(random_);
            at_ = geo::offset(at_, step * 0.8, step * 0.6);
            add(hz);
        }
        return *this;
    }
    /// `seconds` at rest, each point anywhere in the disc of `metres` around where the device is,
    /// but the first one `east` and `north` metres from there.
    ShapedTrack& scatter(double seconds, double hz, double metres, double east = 0,
                         double north = 0) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const Coordinate2D middle = at_;
        at_ = geo::offset(middle, east, north);
        add(hz);
        for (int k = 1; k < static_cast<int>(seconds * hz); ++k) {
            const double r = metres * std::sqrt(unit(random_));
            const double angle = 2 * std::numbers::pi * unit(random_);
            at_ = geo::offset(middle, r * std::cos(angle), r * std::sin(angle));
            add(hz);
        }
        at_ = middle;
        return *this;
    }
    Track track() const {
        std::string error;
        auto made = Track::make(points_, "shaped", &error);
        EXPECT_TRUE(made) << error;
        return made ? std::move(*made) : Track();
    }

private:
    void add(double hz) {
        TrackPoint p;
        p.time = time_;
        p.coordinate = at_;
        points_.push_back(p);
        time_ += std::chrono::microseconds(static_cast<std::int64_t>(1e6 / hz));
    }

    std::mt19937_64 random_{3};
    Coordinate2D at_{47.3769, 8.5417};
    TimePoint time_ = *parseIsoTime("2024-05-01T08:00:00Z");
    std::vector<TrackPoint> points_;
};

}  // namespace

TEST(TrackStaysTest, EachShapeHasThePlainSearchsStaysForFewDistancesAPoint) {
    // Within 100 m for 10 minutes. From a point of a stop shorter than that, scattered over most
    // of the radius, every later point of the stop lies within the radius, and the box around
    // any run of them reaches beyond it: a plain search measures the rest of the stop from each
    // point, and a search by boxes opens most of them. Each shape costs at most a distance or two
    // a point, and a stay spread over a disc is passed over by groups of points, not point by
    // point, when the device arrives away from the disc's middle.
    struct Case {
        const char* name;
        ShapedTrack shape;
        std::size_t stays;
        double distancesPerPoint;  // at most, of points and of groups each
    };
    const Case cases[] = {
        {"a drive at 14 m/s", ShapedTrack().move(1200, 10, 14.0), 0, 2},
        {"a stroll at 0.25 m/s", ShapedTrack().move(1800, 2, 0.25), 0, 2},
        {"a stop of 9:40 scattered over a disc of 50 m",
         ShapedTrack().move(120, 10, 14.0).scatter(580, 5, 50).move(120, 10, 14.0), 0, 2},
        {"a stop of 15 minutes scattered over a disc of 50 m",
         ShapedTrack().move(120, 10, 14.0).scatter(900, 5, 50).move(120, 10, 14.0), 1, 2},
        {"two stops of 9:40 scattered over 50 m, a minute's walk apart",
         ShapedTrack().scatter(580, 5, 50).move(60, 5, 1.4).scatter(580, 5, 50).move(120, 10, 14.0),
         1, 2},
        {"a stay of half an hour scattered over 50 m, arriving 35 m north-east of its middle",
         ShapedTrack().scatter(1800, 5, 50, 25, 25), 1, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Track track = c.shape.track();
        ASSERT_FALSE(track.empty());
        TrackStaysWork work;
        const auto found = track.stays(100.0, 600.0, {}, &work);
        ASSERT_TRUE(found);
        const auto plain = quorvel::test::plainStays(track, 100.0, 600.0);
        EXPECT_EQ(plain.size(), c.stays);
        ASSERT_NO_FATAL_FAILURE(expectSameStays(*found, plain));
        const double n = static_cast<double>(track.points().size());
        EXPECT_LE(static_cast<double>(work.points), c.distancesPerPoint * n) << n << " points";
        EXPECT_LE(static_cast<double>(work.groups), c.distancesPerPoint * n) << n << " points";
    }
}
