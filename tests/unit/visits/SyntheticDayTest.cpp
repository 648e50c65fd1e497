// Synthetic days with known stays: a route of walks, rides and drives between pauses of 2 to 240
// minutes, sampled every 10 to 120 s with 5 to 30 m of noise, fed to the visit engine as the
// arbiter would (average speed from the previous fix, adaptive push radius updated on the way).
// The test prints how well the released stays match the true ones; it asserts only what the
// rules guarantee: no release twice, none back in time, and every new position released after
// the end of the stay released before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "unit/visits/VisitTestSupport.h"

namespace quorvel::test {
namespace {

// A stay the generator placed: where it was and its start and end, in seconds from the start of
// the day.
struct TrueStay {
    platform::Coordinate2D where;
    double start;
    double end;
};

// One sampled fix. t is floored to whole seconds, and accuracy is the day's noise sigma, so every
// fix of a day reports the same accuracy.
struct Fix {
    platform::Coordinate2D where;
    double t;
    double accuracy;
};

// Both vectors are filled in time order, the stays as they are laid out and the fixes as the
// sampling clock advances.
struct Day {
    std::vector<TrueStay> stays;
    std::vector<Fix> fixes;
};

/// A day of `legs` trips between stays, drawn from `seed`.
Day makeDay(unsigned seed, int legs, const platform::Coordinate2D& home) {
    std::mt19937 rng(seed);
    auto uniform = [&rng](double a, double b) {
        return std::uniform_real_distribution<>(a, b)(rng);
    };
    // Both values are drawn once per day. Each gap is then scaled by a further factor of 0.8 to
    // 1.2, so with a 60 s interval fixes arrive 48 to 72 s apart.
    const double interval = uniform(10, 120);  // s between fixes
    const double sigma = uniform(5, 30);       // m of noise
    std::normal_distribution<> noise(0.0, sigma);
    Day day;
    double t = 0;
    double nextFix = 0;
    platform::Coordinate2D here = home;
    // Emits fixes at `at` until the clock reaches `until`, each moved by independent normal noise
    // east and north. nextFix lives outside the lambda, so sampling runs continuously across stays
    // and legs without a gap or a restart.
    auto sample = [&](const platform::Coordinate2D& at, double until) {
        for (; nextFix < until; nextFix += interval * uniform(0.8, 1.2)) {
            const double dx = noise(rng);
            const double dy = noise(rng);
            const auto moved = destination(destination(at, 90, dx), 0, dy);
            day.fixes.push_back({moved, std::floor(nextFix), sigma});
        }
    };
    // The loop makes legs + 1 stays and breaks after the last one, so the day ends in a stay and
    // never in a trip.
    for (int leg = 0; leg <= legs; ++leg) {
        // A pause of 2 to 240 minutes (log-uniform, so short and long ones both occur).
        const double pause = 60.0 * std::exp(uniform(std::log(2.0), std::log(240.0)));
        day.stays.push_back({here, t, t + pause});
        sample(here, t + pause);
        t += pause;
        if (leg == legs) {
            break;
        }
        const double speeds[] = {1.4, 5.0, 12.0};
        const double speed = speeds[std::uniform_int_distribution<>(0, 2)(rng)];
        // The length is drawn from 400 m up to 1200 s at the chosen speed, so a walk at 1.4 m/s is
        // at most 1680 m long.
        const double length = uniform(400, speed * 1200);
        const double bearing = uniform(0, 360);
        const double travel = length / speed;
        // Each call samples exactly one fix at the point reached along the route at that fix's
        // time. The limit nextFix + 1 is passed before the next gap of at least 8 s, and t +
        // travel caps the last call at the leg's end.
        while (nextFix < t + travel) {
            const double along = (nextFix - t) * speed;
            sample(destination(here, bearing, along), std::min(nextFix + 1, t + travel));
        }
        // The next stay begins at the end of the straight leg, and t advances by the travel time.
        here = destination(here, bearing, length);
        t += travel;
    }
    return day;
}

// The counts are summed over every seeded day; nothing is reset between days.
struct Figures {
    std::size_t detected = 0, matchedDetected = 0, trueStays = 0, found = 0;
    std::size_t trueLong = 0, foundLong = 0;
    std::size_t duplicates = 0, backInTime = 0, insideEarlierStay = 0, releases = 0;
    std::vector<double> startErrors, durationErrors;
};

// Takes the copy by value so the caller's vector stays unsorted. An even count gives the upper of
// the two middle values, and an empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

class SyntheticDayTest : public VisitTest {
protected:
    // Hands the fixes to the engine one by one. The first fix has no average speed (-1). Every
    // later fix gets the distance from the previous record divided by the whole seconds between
    // their timestamps.
    void feed(const Day& day) {
        std::shared_ptr<PositionModel> previous;
        for (const auto& fix : day.fixes) {
            double average = -1;
            if (previous) {
                const auto before = previous->getLocation();
                platform::Location now(fix.where, 0, fix.accuracy, 5, -1, -1,
                                       defaultStartTime() + platform::seconds(fix.t));
                const double dt = std::chrono::duration_cast<platform::Seconds>(now.timestamp() -
                                                                                before.timestamp())
                                      .count();
                average = now.distance(before) / dt;
            }
            auto record = positionAt(fix.where, fix.t, average, fix.accuracy);
            if (previous) {
                // The push radius is updated from the previous record before the engine receives
                // the new one, so each reception sees the threshold the arbiter would have left.
                Adaptivity::newUpdateTimeOverThreshold(*record, previous);
            }
            receive(record);
            previous = record;
        }
    }

    // Judges the releases against the day's true stays and adds the results into f.
    void measure(const Day& day, Figures& f) {
        const auto& heard = heardReleases();
        f.releases += heard.size();
        std::map<std::pair<long long, long long>, int> times;
        long long newest = -1;
        long long newestEnd = -1;
        for (const auto& r : heard) {
            // A duplicate is the same time and confirmation pair heard a second time.
            if (++times[{r.time, r.confirmedAt}] > 1) {
                ++f.duplicates;
            }
            // newest is the latest release time so far, and newestEnd is the latest confirmation
            // of a release with that time. For example, once a stay at 100 s has been confirmed to
            // 400 s, a new release at 300 s counts as inside the earlier stay.
            if (r.time < newest) {
                ++f.backInTime;
            } else if (r.time > newest) {
                if (r.time <= newestEnd) {
                    ++f.insideEarlierStay;
                }
                newest = r.time;
            }
            // A release that went back in time never extends newestEnd, because its time is below
            // newest.
            if (r.time == newest) {
                newestEnd = std::max(newestEnd, r.confirmedAt);
            }
        }
        // A detected stay: a released position whose last confirmation is a minute or more on.
        struct Detected {
            platform::Coordinate2D where;
            long long start, end;
        };
        // Releases are grouped by position time. The map value-initialises a new entry, so end
        // starts at 0 before taking the largest confirmation.
        std::map<long long, Detected> byTime;
        for (const auto& r : heard) {
            auto& d = byTime[r.time];
            d.where = {r.latitude, r.longitude};
            d.start = r.time;
            d.end = std::max(d.end, r.confirmedAt);
        }
        std::vector<Detected> detected;
        for (const auto& [time, d] : byTime) {
            // Only groups confirmed at least 60 s past their start count as detected stays.
            if (d.end - d.start >= 60) {
                detected.push_back(d);
            }
        }
        // A match needs the points within 75 m and the time spans to overlap, with touching ends
        // counted as overlap. Both Locations get the same time because only their distance is
        // used.
        auto matches = [](const Detected& d, const TrueStay& s) {
            platform::Location a(d.where, 0, 5, 5, -1, -1, defaultStartTime());
            platform::Location b(s.where, 0, 5, 5, -1, -1, defaultStartTime());
            return a.distance(b) <= 75.0 && d.start <= s.end && d.end >= s.start;
        };
        f.detected += detected.size();
        for (const auto& d : detected) {
            // The result of any_of adds 0 or 1 per detected stay. This gives the numerator of
            // precision.
            f.matchedDetected += std::any_of(day.stays.begin(), day.stays.end(),
                                             [&](const TrueStay& s) { return matches(d, s); });
        }
        // A true stay is found when any detected stay matches it. Several matches merge into their
        // earliest start and latest end before the start and duration errors are taken. Stays of
        // 600 s or more also count as long.
        for (const auto& s : day.stays) {
            ++f.trueStays;
            const bool isLong = s.end - s.start >= 600;
            f.trueLong += isLong;
            long long start = -1, end = -1;
            for (const auto& d : detected) {
                if (matches(d, s)) {
                    start = start < 0 ? d.start : std::min(start, d.start);
                    end = std::max(end, d.end);
                }
            }
            if (start < 0) {
                continue;
            }
            ++f.found;
            f.foundLong += isLong;
            f.startErrors.push_back(std::fabs(start - s.start));
            f.durationErrors.push_back(std::fabs((end - start) - (s.end - s.start)));
        }
    }
};

TEST_F(SyntheticDayTest, StaysFoundOnSyntheticDays) {
    Figures f;
    // Six seeds with 7 legs each make 8 true stays per day, 48 in all. The engine and the heard
    // releases are reset before each day so days do not affect one another.
    for (unsigned seed = 1; seed <= 6; ++seed) {
        NewVisitEngineProbe::reset();
        heardReleases().clear();
        const Day day = makeDay(seed, 7, origin);
        feed(day);
        measure(day, f);
    }
    // The ratios fall back to 0 instead of dividing by zero.
    const double precision = f.detected ? double(f.matchedDetected) / f.detected : 0;
    const double recall = f.trueStays ? double(f.found) / f.trueStays : 0;
    std::printf(
        "synthetic days: %zu true stays (%zu of 10 min or more), %zu detected, %zu releases\n"
        "  precision %.2f, recall %.2f, stays of 10 min or more found %zu of %zu\n"
        "  median error: start %.0f s, duration %.0f s\n"
        "  duplicate releases %zu, releases back in time %zu, new positions inside the stay "
        "before %zu\n",
        f.trueStays, f.trueLong, f.detected, f.releases, precision, recall, f.foundLong, f.trueLong,
        median(f.startErrors), median(f.durationErrors), f.duplicates, f.backInTime,
        f.insideEarlierStay);
    // Only the ordering invariants are asserted. Precision, recall and the errors are printed and
    // never checked.
    EXPECT_EQ(f.duplicates, 0u);
    EXPECT_EQ(f.backInTime, 0u);
    EXPECT_EQ(f.insideEarlierStay, 0u);
    EXPECT_GT(f.releases, 0u);
}

}  // namespace
}  // namespace quorvel::test
