// The plugin floating-point mode: denormals flushed to zero inside the scope,
// the thread's own mode back after it, nested scopes included.
#include "engine/platform/PluginFloatMode.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace quenlar::engine {
namespace {

// Computed at run time so the compiler cannot fold it under the mode in force at build time.
float halved(volatile float x) { return x * 0.5f; }

TEST(PluginFloatModeTest, DenormalsAreFlushedInsideTheScopeOnly) {
    const float smallest = FLT_MIN; // the smallest normal float
    ASSERT_FALSE(PluginFloatMode::active());
    // Outside: half the smallest normal is a denormal, not zero.
    EXPECT_EQ(std::fpclassify(halved(smallest)), FP_SUBNORMAL);
    {
        const PluginFloatMode mode;
        EXPECT_TRUE(PluginFloatMode::active());
        EXPECT_EQ(halved(smallest), 0.0f);
        // A denormal input reads as zero: twice it would be a denormal again otherwise.
        volatile float denormal = FLT_MIN / 4.0f; // made outside arithmetic here: a constant
        EXPECT_EQ(denormal * 2.0f, 0.0f);
        {
            const PluginFloatMode nested;
            EXPECT_EQ(halved(smallest), 0.0f);
        }
        EXPECT_TRUE(PluginFloatMode::active());
    }
    EXPECT_FALSE(PluginFloatMode::active());
    EXPECT_EQ(std::fpclassify(halved(smallest)), FP_SUBNORMAL);
}

} // namespace
} // namespace quenlar::engine
