/*
 * Checks IntegrationFunction's recency weighting. integrationWeightFunction gives a span, placed
 * by its offset back from now and its duration, its share of a window, with newer seconds counting
 * more. integrationFunction takes a span's ends as fractions of the window and rounds each piece
 * to hundredths.
 */
#include <gtest/gtest.h>

#include "motion/IntegrationFunction.h"

using quorvel::IntegrationFunction;

namespace {

TEST(RecencyWeightTest, WeightsOfSpansInASixtySecondWindow) {
    struct Case {
        double offset;
        double duration;
        double weight;
    };
    // The halves of a 60 s window weigh 0.83 and 0.17, adding up to the whole window's 1.00. A 20
    // s span weighs 0.60 whether it begins now or 10 s ahead of now.
    const Case cases[] = {
        {0, 60, 1.00},   {0, 30, 0.83},   {30, 30, 0.17}, {0, 10, 0.32},
        {30, 10, 0.12},  {50, 10, 0.01},  {0, 1, 0.03},   {59, 1, 0.00},
        {0, 20, 0.60},   {-10, 20, 0.60},  // a span reaching past now ends now
        {0, 120, 1.00},                    // cut at the window's start
        {70, 10, -0.01},                   // ended before the window began
        {20, 40, 0.40},
    };
    IntegrationFunction f;
    for (const auto& c : cases) {
        EXPECT_NEAR(f.integrationWeightFunction(c.offset, c.duration, 60), c.weight, 1e-12)
            << "offset " << c.offset << " duration " << c.duration;
    }
}

TEST(RecencyWeightTest, EachPieceIsRoundedToHundredthsAndTheWholeWindowWeighsOne) {
    IntegrationFunction f;
    EXPECT_DOUBLE_EQ(f.integrationFunction(0.0, 0.5, true), 0.17);
    EXPECT_DOUBLE_EQ(f.integrationFunction(0.5, 1.0, false), 0.83);
    EXPECT_DOUBLE_EQ(f.integrationFunction(0.5, 0.5, false), 0.0);
    // 30 s to 40 s ago: only the older piece, 0.1157... rounded.
    EXPECT_DOUBLE_EQ(f.integrationFunction(20.0 / 60, 30.0 / 60, true), 0.12);
    for (double window : {1.0, 60.0, 120.0, 3600.0}) {
        EXPECT_NEAR(f.integrationWeightFunction(0, window, window), 1.0, 1e-12) << window;
    }
    // A zero-length window gives zero weight.
    EXPECT_EQ(f.integrationWeightFunction(0, 10, 0), 0.0);
}

}  // namespace
