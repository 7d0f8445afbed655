// QUENLAR_CHAIN_SUSPEND_MS is read once per process, at the first live build, so
// this program runs with it set to "0" (see CMakeLists.txt): chains are never
// suspended.

#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quenlar::engine {
namespace {

TEST(ChainSuspendSetting, ZeroMillisecondsNeverSuspends) {
    ASSERT_STREQ(std::getenv("QUENLAR_CHAIN_SUSPEND_MS"), "0");
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    access.sampleRate() = 48000.0;
    const auto g = access.build(false);
    EXPECT_EQ(g->chainSuspendSamples, 0);
    EXPECT_TRUE(g->masterSuspend) << "the suspend states exist all the same";
}

} // namespace
} // namespace quenlar::engine
