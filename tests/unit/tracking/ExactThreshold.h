#pragma once
// Thresholds that a measured distance meets exactly, for tests of rules that compare a distance
// with a threshold: a geodesic step of "204 m" lands a few nanometres off, so the test measures
// the distance and solves for the parameter instead.
#include <cmath>
#include <limits>
#include <optional>

namespace quorvel::test {

/// A value among the doubles next to `guess` for which `f(value) == target` exactly.
template <typename F>
std::optional<double> solveExactly(double guess, double target, F f) {
    double below = guess;
    double above = guess;
    for (int i = 0; i < 256; ++i) {
        if (f(below) == target) {
            return below;
        }
        if (f(above) == target) {
            return above;
        }
        below = std::nextafter(below, -std::numeric_limits<double>::infinity());
        above = std::nextafter(above, std::numeric_limits<double>::infinity());
    }
    return std::nullopt;
}

}  // namespace quorvel::test
