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
#include "platform/simulator/SimulatorSettings.h"
#include "platform/simulator/Track.h"

namespace quorvel::platform {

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
