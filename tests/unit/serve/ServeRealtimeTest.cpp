// Built with QUENLAR_RT_CHECKS: proves that the serve workers' path (finding
// work, draining both parameter rings, taking a reset request, turning the
// block's events into MIDI, widening the channels and answering) neither
// allocates nor waits on a lock, and that the checked stretch covers the
// plugin call, so a plugin that allocates is seen.
//
// The plugin here is in process. A hosted VST3 plugin adds what JUCE's VST3
// hosting and the plugin's own wrapper do inside processBlock, setValue and
// reset; that is outside the host's code and not asserted here.
#include "engine/plugin_host/StereoAdaptedPlugin.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"
#include "tests/unit/realtime_rules/RealtimeChecker.h"
#include "tests/unit/serve/ServeTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace rtcheck = quenlar::engine::rtcheck;

namespace quenlar::host::test {
namespace {

using engine::shmLoad;
using engine::shmStore;

class ServeRealtimeTest : public engine::WithMessageThread {
protected:
    // Posts `blocks` blocks of 512 samples with 16 MIDI events each, a parameter
    // change in alternating rings every 8th block and a reset every 50th, each
    // answered before the next. False when one is not answered.
    static bool drive(TestBlock& block, sem_t* sem, int blocks) {
        engine::ShmRegion& r = *block.engine;
        for (int b = 0; b < blocks; ++b) {
            for (int i = 0; i < 512; ++i)
                r.audio0[i] = r.audio1[i] = static_cast<float>(std::sin(0.01 * i));
            for (int e = 0; e < 16; ++e)
                r.events[e] = {e * 32, static_cast<std::uint8_t>(60 + e), 100, static_cast<std::uint8_t>(e & 1),
                               static_cast<std::uint8_t>(e % 5 == 0)};
            r.eventCount = 16;
            r.hasMidi = 1;
            if (b % 8 == 0)
                engine::pushParamChange(b % 16 == 0 ? r.messageRing : r.otherRing, "Gain", 0.5f);
            if (b % 50 == 0)
                shmStore(r.reset, 1u);
            r.samples = 512;
            r.channels = 2;
            const std::uint64_t seq = shmLoad(r.requestSeq, std::memory_order_relaxed) + 1;
            shmStore(r.requestSeq, seq);
            sem_post(sem);
            if (!eventually([&] { return shmLoad(r.doneSeq) >= seq; }))
                return false;
        }
        return true;
    }

    // Besides the 410 blocks served, a reset that finds a parameter change not
    // yet processed hands it over in a block of its own: those at blocks 0 (both
    // runs) and 200 follow a change posted with them (every 8th block).
    static int deliveries() {
        int count = 0;
        for (int b = 0; b < 10; ++b)
            count += b % 50 == 0 && b % 8 == 0;
        for (int b = 0; b < 400; ++b)
            count += b % 50 == 0 && b % 8 == 0;
        return count;
    }

    // Warms the pool up with 10 blocks, then serves 400 more: neither
    // allocates, frees nor waits on a lock.
    static void expectServedInRealtime(TestBlock& block, ServePool& pool) {
        ASSERT_TRUE(drive(block, pool.semaphore(), 10));
        rtcheck::reset();
        ASSERT_TRUE(drive(block, pool.semaphore(), 400));
        const rtcheck::Counts counts = rtcheck::counts();
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.frees, 0);
        EXPECT_EQ(counts.lockWaits, 0);
    }
};

TEST_F(ServeRealtimeTest, ServingBlocksChangesAndResetsNeitherAllocatesNorLocks) {
    ServePool pool;
    pool.setSemaphore(testSemaphore());
    pool.start(2);
    TestBlock block;
    auto owned = std::make_unique<FakePlugin>();
    FakePlugin& plugin = *owned;
    auto state = preparedState(block, std::move(owned));
    state->inPool = pool.add(state.get());

    expectServedInRealtime(block, pool);
    // The blocks were processed: the gain parameter 0.5 halves sample 100, sin(1).
    EXPECT_FLOAT_EQ(block.engine->audio0[100], 0.5f * static_cast<float>(std::sin(1.0)));
    EXPECT_EQ(deliveries(), 3);
    EXPECT_EQ(plugin.blocks.load(), 410 + deliveries());
    EXPECT_EQ(plugin.resets.load(), 9);
    pool.unloadInstance(*state);
    pool.shutdown();
}

TEST_F(ServeRealtimeTest, AnAdaptedPluginServesBothSidesWithoutAllocatingOrLocking) {
    using Fit = engine::StereoAdaptedPlugin::Fit;
    // Both sides carry sin(0.01 i): the mid is the same signal, so every fit halves both sides.
    for (const Fit fit : {Fit::dualMono, Fit::midIn}) {
        SCOPED_TRACE(fit == Fit::dualMono ? "two instances" : "the mid in");
        ServePool pool;
        pool.setSemaphore(testSemaphore());
        pool.start(2);
        TestBlock block;
        auto first = std::make_unique<FakePlugin>();
        auto second = fit == Fit::dualMono ? std::make_unique<FakePlugin>() : nullptr;
        FakePlugin* fakes[] = {first.get(), second.get()};
        auto state = preparedState(block, std::make_unique<engine::StereoAdaptedPlugin>(fit, std::move(first),
                                                                                      std::move(second)));
        state->inPool = pool.add(state.get());

        expectServedInRealtime(block, pool);
        EXPECT_FLOAT_EQ(block.engine->audio0[100], 0.5f * static_cast<float>(std::sin(1.0)));
        EXPECT_FLOAT_EQ(block.engine->audio1[100], 0.5f * static_cast<float>(std::sin(1.0)));
        for (FakePlugin* fake : fakes) {
            if (fake == nullptr)
                continue;
            EXPECT_EQ(fake->blocks.load(), 410 + deliveries());
            EXPECT_EQ(fake->resets.load(), 9);
            EXPECT_FLOAT_EQ(fake->gain->get(), 0.5f);
        }
        pool.unloadInstance(*state);
        pool.shutdown();
    }
}

TEST_F(ServeRealtimeTest, ThePluginCallIsInsideTheCheckedStretch) {
    ServePool pool;
    pool.setSemaphore(testSemaphore());
    pool.start(1);
    TestBlock block;
    auto owned = std::make_unique<FakePlugin>();
    // Breaks the rules on purpose: a heap buffer per block.
    owned->onBlock = [] {
        std::vector<float> scratch(256, 1.0f);
        (void)scratch;
    };
    FakePlugin& plugin = *owned;
    auto state = preparedState(block, std::move(owned));
    state->inPool = pool.add(state.get());
    rtcheck::reset();
    ASSERT_TRUE(drive(block, pool.semaphore(), 10));
    // Every plugin call: the 10 blocks and the delivery of the change posted
    // with the reset at block 0.
    EXPECT_EQ(rtcheck::counts().allocations, 11);
    EXPECT_EQ(plugin.blocks.load(), 11);
    pool.unloadInstance(*state);
}

} // namespace
} // namespace quenlar::host::test
