/*
 * Computes recency weights by integrating a two-piece power density over one span of a sliding
 * window mapped onto [0, 1]. integrationWeightFunction clamps and normalises the span and splits
 * it at the joint x1, and integrationFunction integrates each piece and scales it so that the
 * whole window weighs 1.
 */
#include "motion/IntegrationFunction.h"

#include <algorithm>
#include <cmath>

namespace quorvel {

IntegrationFunction::IntegrationFunction()
    : yMax(1.0), xMax(1.0), y1(0.5), x1(0.5), alpha1(2.0), alpha2(0.5) {}

double IntegrationFunction::integrationWeightFunction(double offset, double duration,
                                                      double maxTimeInterval) const {
    if (!(maxTimeInterval > 0.0)) {
        return 0.0;
    }
    // b is the span's end and a its start, both measured from the window's oldest instant.
    // Example: a window of 10, offset 2 and duration 3 give b = 8, a = 5, and a normalised span of
    // [0.5, 0.8].
    const double b = std::min(maxTimeInterval, maxTimeInterval - offset);
    const double a = std::max(0.0, b - duration);
    const double aNorm = a / maxTimeInterval;
    const double bNorm = b / maxTimeInterval;
    // Clamping at x1 splits the span. A span wholly below x1 gives an empty upper piece (both
    // bounds x1) and vice versa; [0.5, 0.8] gives an empty lower piece and an upper piece of [0.5,
    // 0.8].
    return integrationFunction(std::min(aNorm, x1), std::min(x1, bNorm), true) +
           integrationFunction(std::max(aNorm, x1), std::max(x1, bNorm), false);
}

double IntegrationFunction::integrationFunction(double lo, double hi, bool lower) const {
    // With the default constants the sum is 0.25 + 0.0833 + 0.1667 = 0.5, so the normaliser is 2.
    const double normaliser =
        1.0 / (y1 * x1 + y1 * x1 / (1.0 + alpha1) + (yMax - y1) * (xMax - x1) / (1.0 + alpha2));
    double p = alpha1;
    double c = y1;
    double s = x1;
    double boundLo = lo;
    double boundHi = hi;
    double offsetTerm = 0.0;
    if (!lower) {
        p = alpha2;
        c = 1.0 - y1;
        s = 1.0 - x1;
        boundLo = lo - x1;
        boundHi = hi - x1;
        offsetTerm = y1 * (hi - lo);
    }
    const double v = std::pow(1.0 / s, p) * c / (p + 1.0) *
                         (std::pow(boundHi, p + 1.0) - std::pow(boundLo, p + 1.0)) +
                     offsetTerm;
    // Example: the upper piece of [0.5, 0.8] integrates to about 0.0775 + 0.15 = 0.2275; doubled
    // that is 0.455, and rounding to hundredths gives 0.45.
    return std::round(100.0 * v * normaliser) / 100.0;
}

}  // namespace quorvel
