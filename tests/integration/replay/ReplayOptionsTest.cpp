// The replay's command line takes a --backend as the framework takes its backend's base, by the
// same rule (ConstantsTest runs the same table through the framework's setting); a base it
// refuses is a bad command line, said with the reason.
#include <gtest/gtest.h>

#include "ReplayOptions.h"
#include "support/BackendBases.h"

TEST(ReplayOptionsTest, BackendTakesOrRefusesABaseByTheFrameworksRule) {
    for (const auto& c : quorvel::test::backendBaseCases()) {
        SCOPED_TRACE(c.base);
        std::string error;
        const auto options =
            quorvel::replay::parseOptions({"track.csv", "--backend", c.base}, &error);
        if (c.refusal.empty()) {
            ASSERT_TRUE(options) << error;
            EXPECT_EQ(options->backend, c.base);
        } else {
            EXPECT_FALSE(options);
            // An empty value is a missing one.
            EXPECT_EQ(error, c.base.empty()
                                 ? "--backend needs a value"
                                 : "--backend: \"" + c.base + "\" is refused: " + c.refusal);
        }
    }
}
