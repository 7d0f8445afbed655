// Built with QUENLAR_RT_CHECKS: proves that a sandboxed instance's block
// exchange neither allocates nor waits on a lock, whether the host answers in
// time, misses blocks (a stopped host, the short deadline, a block still out)
// or has been given up; parameter changes and MIDI with an all-notes-off
// included. The host is the real quenlar-plugin-host with the test gain.

#include "engine/platform/RealtimeScope.h"
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"
#include "tests/plugins/TestPluginCatalog.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"
#include "tests/unit/plugin_sandbox/SandboxTestSupport.h"
#include "tests/unit/realtime_rules/RealtimeChecker.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtcheck = quenlar::engine::rtcheck;

namespace quenlar::engine {
namespace {

class SandboxRealtimeTest : public WithMessageThread {};

TEST_F(SandboxRealtimeTest, TheBlockExchangeNeitherAllocatesNorLocks) {
    ignoreSigpipe();
    const auto types = testplugins::probe(testplugins::bundlePath("QuenlarTestGain"));
    ASSERT_FALSE(types.empty());
    std::string error;
    auto dsp = SandboxedPluginDsp::create(describePlugin(types[0]), types[0].createIdentifierString().toStdString(),
                                          error, false);
    ASSERT_TRUE(dsp) << error;
    SandboxDeadlines deadlines;
    deadlines.healthy = std::chrono::seconds(1); // a loaded machine still answers every live block
    dsp->setDeadlines(deadlines);
    dsp->prepare(48000.0, 512);

    std::vector<float> left(512, 0.5f), right(512, -0.5f);
    float* channels[2] = {left.data(), right.data()};
    std::vector<MidiEventCompact> events(300);
    const std::string gain = "Gain";

    auto drive = [&](int blocks) {
        RealtimeScope scope;
        for (int b = 0; b < blocks; ++b) {
            if (b % 8 == 0)
                dsp->setParam(gain, 0.5f);
            if (b % 16 == 0)
                dsp->allNotesOff();
            if (b % 2 == 0)
                dsp->process(channels, 2, 512);
            else
                dsp->processMidi(channels, 2, 512, events.data(), static_cast<int>(events.size()));
        }
    };
    drive(10);
    rtcheck::reset();
    drive(200);
    EXPECT_EQ(dsp->missedBlocks(), 0u);
    EXPECT_FLOAT_EQ(left[0], 0.5f) << "gain 1 (normalised 0.5) keeps the level";

    // Misses: a stopped host, the short deadline, a block still out, then
    // waited for no more; resumed, it answers again.
    deadlines.healthy = std::chrono::milliseconds(2);
    dsp->setDeadlines(deadlines);
    stopProcess(dsp->host()->pid());
    drive(400);
    EXPECT_TRUE(dsp->overdue());
    drive(10);
    ::kill(dsp->host()->pid(), SIGCONT);
    drive(10);

    const rtcheck::Counts counts = rtcheck::counts();
    EXPECT_EQ(counts.allocations, 0);
    EXPECT_EQ(counts.frees, 0);
    EXPECT_EQ(counts.lockWaits, 0);
}

} // namespace
} // namespace quenlar::engine
