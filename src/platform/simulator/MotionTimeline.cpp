/*
 * Builds, once per track and seed, the history the simulated coprocessor reports. The per-second
 * true class is worked out from the track's label or its speed, and equal seconds are merged into
 * runs. Stops inside driving are then reclassified, and a sample is sent for each change that
 * outlasts its onset latency. The helpers in the anonymous namespace map modes to classes, classes
 * to sample flags, and class changes to latency ranges. The queries binary-search samples_, which
 * rely on the samples being in start order.
 */
#include "platform/simulator/MotionTimeline.h"

#include <algorithm>
#include <deque>

#include "platform/simulator/Geo.h"
#include "platform/simulator/Random.h"

namespace quorvel::platform {
namespace {

// True classes: the five modes plus a stop inside driving.
enum class Cls { Stationary, Walking, Running, Cycling, Automotive, AutomotiveStop };

// Half-open span [start, end) built in one-second steps.
struct Run {
    Cls cls;
    TimePoint start;
    TimePoint end;
};

Cls fromMode(MotionMode m) {
    switch (m) {
        case MotionMode::Stationary:
            return Cls::Stationary;
        case MotionMode::Walking:
            return Cls::Walking;
        case MotionMode::Running:
            return Cls::Running;
        case MotionMode::Cycling:
            return Cls::Cycling;
        case MotionMode::Automotive:
            return Cls::Automotive;
    }
    // Reached only for a value outside the enum's listed modes.
    return Cls::Stationary;
}

MotionActivity sampleOf(Cls c, TimePoint start, const MotionModelSettings& s) {
    MotionActivity a;
    a.startDate = start;
    switch (c) {
        case Cls::Stationary:
            a.stationary = true;
            a.confidence = s.stationaryConfidence;
            break;
        case Cls::Walking:
            a.walking = true;
            a.confidence = s.walkingConfidence;
            break;
        case Cls::Running:
            a.running = true;
            a.confidence = s.runningConfidence;
            break;
        case Cls::Cycling:
            a.cycling = true;
            a.confidence = s.cyclingConfidence;
            break;
        case Cls::Automotive:
            a.automotive = true;
            a.confidence = s.automotiveConfidence;
            break;
        // A stop inside driving sets both flags and uses the automotive confidence.
        case Cls::AutomotiveStop:
            a.automotive = true;
            a.stationary = true;
            a.confidence = s.automotiveConfidence;
            break;
    }
    return a;
}

double latency(Cls to, Cls from, const MotionModelSettings& s, Rng& rng) {
    // The range is chosen by the new class. The class it follows matters only for automotive after
    // an automotive stop, which uses the stationary range.
    switch (to) {
        case Cls::Walking:
            return rng.uniform(s.walkingLatencyMin, s.walkingLatencyMax);
        case Cls::Running:
            return rng.uniform(s.runningLatencyMin, s.runningLatencyMax);
        case Cls::Cycling:
            return rng.uniform(s.cyclingLatencyMin, s.cyclingLatencyMax);
        case Cls::Automotive:
            if (from == Cls::AutomotiveStop) {  // driving on after a stop is recognised at once
                return rng.uniform(s.stationaryLatencyMin, s.stationaryLatencyMax);
            }
            return rng.uniform(s.automotiveLatencyMin, s.automotiveLatencyMax);
        case Cls::Stationary:
        case Cls::AutomotiveStop:
            return rng.uniform(s.stationaryLatencyMin, s.stationaryLatencyMax);
    }
    return 0.0;
}

}  // namespace

void MotionTimeline::build(const Track& track, const MotionModelSettings& s, std::uint64_t seed) {
    // Cleared first, so an empty track leaves an empty history.
    samples_.clear();
    if (track.empty()) {
        return;
    }
    Rng rng(seed);
    const TimePoint start = track.startTime();
    // After the track the device rests at its last point; a few minutes of it close the history.
    const TimePoint end = track.endTime() + std::chrono::minutes(5);
    // The speed is distance over a centred window. The divisor is clamped to at least 1 s so a
    // zero window cannot divide by zero; from 1 s up it equals the span between the two places.
    // Example: speedWindow 10 measures from t-5 s to t+5 s and divides by 10.
    const Duration half = seconds(s.speedWindow / 2.0);
    const double window = std::max(1.0, s.speedWindow);

    // 1. True class per second, as runs.
    std::vector<Run> runs;
    std::vector<bool> labelled;
    // One cursor for each of the three query times, since the three times move forward separately.
    std::size_t now = 0;  // cursors of the three instants
    std::size_t behind = 0;
    std::size_t ahead = 0;
    // When the window is whole seconds, the instant behind a second is the instant ahead of an
    // earlier one: each place ahead is kept until it is the place behind.
    const Duration span = 2 * half;
    // Example: a window of 10 s gives a lag of 10. The place ahead of t, at t+5, is the place
    // behind t+10, at t+10-5. The deque therefore returns it once it holds 11 entries, and before
    // that the place behind is looked up directly. A window of 7.5 s is not whole seconds, so
    // every lookup is direct. The check against zero rules out a negative window.
    const bool reuseAhead =
        span >= Duration::zero() && span % std::chrono::seconds(1) == Duration::zero();
    const auto lag = static_cast<std::size_t>(span / std::chrono::seconds(1));
    std::deque<Coordinate2D> placesAhead;
    for (TimePoint t = start; t <= end; t += std::chrono::seconds(1)) {
        TrueState st = track.stateAt(t, &now);
        const Coordinate2D placeAhead = track.stateAt(t + half, &ahead).coordinate;
        Coordinate2D placeBehind;
        if (reuseAhead) {
            placesAhead.push_back(placeAhead);
        }
        if (reuseAhead && placesAhead.size() > lag) {
            placeBehind = placesAhead.front();
            placesAhead.pop_front();
        } else {
            placeBehind = track.stateAt(t - half, &behind).coordinate;
        }
        double v = geo::approxDistance(placeBehind, placeAhead) / window;
        Cls c;
        // A labelled mode overrides the speed; only labelled automotive is refined by speed into
        // an automotive stop.
        bool isLabelled = st.mode.has_value();
        if (isLabelled) {
            c = fromMode(*st.mode);
            if (c == Cls::Automotive && v < s.stationaryBelow) {
                c = Cls::AutomotiveStop;
            }
        } else if (v < s.stationaryBelow) {
            c = Cls::Stationary;
        } else if (v < s.walkingBelow) {
            c = Cls::Walking;
        } else if (v < s.runningBelow) {
            c = Cls::Running;
        } else if (v < s.cyclingBelow) {
            c = Cls::Cycling;
        } else {
            c = Cls::Automotive;
        }
        TimePoint next = t + std::chrono::seconds(1);
        // The labelled flag is taken from a run's first second, even if later seconds of the same
        // class are unlabelled.
        if (!runs.empty() && runs.back().cls == c) {
            runs.back().end = next;
        } else {
            runs.push_back(Run{c, t, next});
            labelled.push_back(isLabelled);
        }
    }
    // 2. Stops inside driving: short ones stay automotive (with stationary), long ones become
    //    stationary; unlabelled stops between two automotive runs count as such stops (the brief
    //    runs of slowing down and speeding up around them do not count).
    const Duration stopMax = seconds(s.automotiveStopMax);
    const Duration brief = std::chrono::seconds(30);
    // Walks outward, skipping runs shorter than 30 s unless they are stationary, and returns the
    // first class it meets. A 10 s walking blip between a drive and a stop is looked past.
    auto neighbour = [&runs, brief](std::size_t i, int direction) -> std::optional<Cls> {
        for (auto j = static_cast<long>(i) + direction;
             j >= 0 && j < static_cast<long>(runs.size()); j += direction) {
            const auto& r = runs[static_cast<std::size_t>(j)];
            if (r.end - r.start >= brief || r.cls == Cls::Stationary) {
                return r.cls;
            }
        }
        return std::nullopt;
    };
    // Runs are changed in place, so later runs see the new classes of earlier ones through
    // neighbour.
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto& r = runs[i];
        bool between = neighbour(i, -1) == Cls::Automotive && neighbour(i, +1) == Cls::Automotive;
        // Example with automotiveStopMax 120 s: a labelled 200 s stop while driving becomes
        // stationary, and an unlabelled 90 s stationary run between two drives becomes an
        // automotive stop.
        if (r.cls == Cls::AutomotiveStop && r.end - r.start > stopMax) {
            r.cls = Cls::Stationary;
        } else if (r.cls == Cls::Stationary && !labelled[i] && between &&
                   r.end - r.start <= stopMax) {
            r.cls = Cls::AutomotiveStop;
        }
    }
    // 3. Reported samples, with onset latency; changes shorter than their latency go unnoticed.
    Cls reported = runs.front().cls;
    samples_.push_back(sampleOf(reported, runs.front().start, s));
    for (std::size_t i = 1; i < runs.size(); ++i) {
        const auto& r = runs[i];
        if (r.cls == reported) {
            continue;
        }
        // Latency is keyed on the class last reported, not the previous run. Example: a 20 s
        // walking run drawing 25 s ends before its onset and is skipped. The last run is always
        // reported, even past its end.
        TimePoint at = r.start + seconds(latency(r.cls, reported, s, rng));
        if (at >= r.end && i + 1 < runs.size()) {
            continue;
        }
        // Samples stay in start order: each one starts before its run's end, which is no later
        // than the start of any later run.
        samples_.push_back(sampleOf(r.cls, at, s));
        reported = r.cls;
    }
}

std::optional<MotionActivity> MotionTimeline::activityAt(TimePoint t) const {
    auto it =
        std::upper_bound(samples_.begin(), samples_.end(), t,
                         [](TimePoint v, const MotionActivity& a) { return v < a.startDate; });
    if (it == samples_.begin()) {
        return std::nullopt;
    }
    return *(it - 1);
}

std::vector<MotionActivity> MotionTimeline::samplesBetween(TimePoint from, TimePoint to,
                                                           bool includeInProgress) const {
    std::vector<MotionActivity> out;
    if (to < from) {
        return out;
    }
    auto first =
        std::lower_bound(samples_.begin(), samples_.end(), from,
                         [](const MotionActivity& a, TimePoint v) { return a.startDate < v; });
    if (includeInProgress && first != samples_.begin()) {
        out.push_back(*(first - 1));
    }
    for (auto it = first; it != samples_.end() && it->startDate <= to; ++it) {
        out.push_back(*it);
    }
    return out;
}

}  // namespace quorvel::platform
