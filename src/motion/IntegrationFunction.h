#pragma once
// Recency weighting shared by the sensor and speed engines: the weight of a time span inside a
// sliding window, from a density that rises from 0 at the window's oldest instant to 1 at now
// (a square rise up to the joint at the window's middle, a square-root rise after it),
// normalised so that the whole window weighs 1.00. Each of the two pieces is rounded to
// hundredths before they are added.
namespace quorvel {

class IntegrationFunction {
public:
    IntegrationFunction();
    virtual ~IntegrationFunction() = default;

    /// The weight of a span that ended `offset` seconds before now and lasted `duration`
    /// seconds, inside a window of `maxTimeInterval` seconds. A span reaching past now is moved
    /// back to end now; a span reaching past the window's start is cut there. A window of zero
    /// length or less weighs nothing.
    virtual double integrationWeightFunction(double offset, double duration,
                                             double maxTimeInterval) const;
    /// The normalised integral of one piece of the density between `lo` and `hi` on the
    /// normalised time axis (the older piece when `lower`), rounded to two decimals, halves away
    /// from zero.
    virtual double integrationFunction(double lo, double hi, bool lower) const;

protected:
    const double yMax;
    const double xMax;
    const double y1;
    const double x1;
    const double alpha1;
    const double alpha2;
};

}  // namespace quorvel
