#pragma once
// The plain search for a track's stays: from each point, every following point in turn until one
// lies outside the radius, and one point further on when the run was too short in time. Its cost
// grows with the square of the points of a dense track; tests and benchmarks hold
// Track::stays() to its answers.
#include <vector>

#include "platform/simulator/Track.h"

namespace quorvel::test {

/// The stays Track::stays(radius, minimumSeconds) finds, found the plain way.
std::vector<platform::TrackStay> plainStays(const platform::Track& track, double radius,
                                            double minimumSeconds);

}  // namespace quorvel::test
