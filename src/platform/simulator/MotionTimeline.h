#pragma once
// The simulated motion coprocessor's history: the activity samples a device carried along a track
// would report. Built once per track and seed.
//
// Ground truth per second: the track's motion label where it has one, otherwise the speed
// (averaged over a centred window) classified as stationary / walking / running / cycling /
// automotive by thresholds. A stop inside driving that is shorter than `automotiveStopMax` is
// reported as automotive and stationary together. A change of the true mode is reported only
// after an onset latency drawn per mode; a true mode that does not last that long is never
// reported. Each sample carries the confidence configured for its mode.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/motion/MotionActivity.h"
#include "platform/simulator/Track.h"

namespace quorvel::platform {

struct MotionModelSettings {
    /// Upper speed bounds (m/s) of the speed classifier; above cyclingBelow is automotive.
    double stationaryBelow = 0.5;
    double walkingBelow = 2.5;
    double runningBelow = 4.0;
    double cyclingBelow = 7.0;
    /// Length (s) of the centred window the speed is averaged over.
    double speedWindow = 60.0;
    /// Onset latency ranges (s) per mode: uniform between min and max.
    double stationaryLatencyMin = 10.0, stationaryLatencyMax = 30.0;
    double walkingLatencyMin = 10.0, walkingLatencyMax = 30.0;
    double runningLatencyMin = 10.0, runningLatencyMax = 30.0;
    double cyclingLatencyMin = 30.0, cyclingLatencyMax = 90.0;
    double automotiveLatencyMin = 60.0, automotiveLatencyMax = 120.0;
    /// Stops inside driving up to this length (s) are automotive and stationary together.
    double automotiveStopMax = 180.0;
    MotionActivityConfidence stationaryConfidence = MotionActivityConfidence::High;
    MotionActivityConfidence walkingConfidence = MotionActivityConfidence::High;
    MotionActivityConfidence runningConfidence = MotionActivityConfidence::High;
    MotionActivityConfidence cyclingConfidence = MotionActivityConfidence::Medium;
    MotionActivityConfidence automotiveConfidence = MotionActivityConfidence::High;
};

class MotionTimeline {
public:
    /// Builds the samples for `track` (its first sample starts at the track's start, with no
    /// latency).
    void build(const Track& track, const MotionModelSettings& settings, std::uint64_t seed);
    void clear() { samples_.clear(); }

    const std::vector<MotionActivity>& samples() const { return samples_; }
    /// The sample in effect at `t` (the last one starting at or before it), if any.
    std::optional<MotionActivity> activityAt(TimePoint t) const;
    /// Samples starting within [from, to], oldest first; with `includeInProgress` also the sample
    /// already under way at `from`.
    std::vector<MotionActivity> samplesBetween(TimePoint from, TimePoint to,
                                               bool includeInProgress) const;

private:
    std::vector<MotionActivity> samples_;
};

}  // namespace quorvel::platform
