// Smoothers, control-rate stepping, decibels, interpolation, noise and voice allocation.

#include "DspTestSupport.h"

#include "engine/dsp/DspMath.h"
#include "engine/dsp/NoiseGenerator.h"
#include "engine/dsp/Smoother.h"
#include "engine/dsp/VoicePool.h"

#include <bit>
#include <cstdint>

namespace quenlar::engine::test {
namespace {

TEST(DspBuildingBlocks, TimeConstantsAreFloatProducts) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(msToSeconds(15.0f)), 0x3C75C290u);
    EXPECT_EQ(msToSeconds(30.0f), 30.0f * 0.001f);
    EXPECT_EQ(smoothingCoefficient(msToSeconds(15.0f), 48000.0), std::exp(-1.0f / (48000.0f * (15.0f * 0.001f))));
}

TEST(DspBuildingBlocks, SmootherReachesOneMinusOneOverEAfterOneTimeConstant) {
    Smoother s;
    s.coefficient = smoothingCoefficient(msToSeconds(15.0f), 48000.0);
    s.snap(0.0f);
    for (int i = 0; i < 720; ++i) // 15 ms at 48 kHz
        s.step(1.0f);
    EXPECT_NEAR(s.value(), 1.0 - std::exp(-1.0), 2e-4);
}

TEST(DspBuildingBlocks, DecibelConversionsAndFlush) {
    EXPECT_EQ(dbToGain(0.0f), 1.0f);
    EXPECT_NEAR(dbToGain(-6.0f), 0.501187, 1e-6);
    EXPECT_EQ(gainToDb(0.0f), -120.0f); // floored at 1e-6
    EXPECT_NEAR(gainToDb(0.5f), -6.0206, 1e-4);
    EXPECT_EQ(flushDenormal(9e-21f), 0.0f);
    EXPECT_EQ(flushDenormal(-9e-21f), 0.0f);
    EXPECT_EQ(flushDenormal(2e-20f), 2e-20f);
}

TEST(DspBuildingBlocks, InterpolatedReadWrapsAroundTheRing) {
    const float ring[4] = {0.0f, 10.0f, 20.0f, 30.0f};
    EXPECT_FLOAT_EQ(readInterpolated(ring, 4, 5.25), 12.5f);  // 1.25 modulo 4
    EXPECT_FLOAT_EQ(readInterpolated(ring, 4, 3.5), 15.0f);   // between the last entry and the first
    EXPECT_FLOAT_EQ(readInterpolated(ring, 4, 2.0), 20.0f);
}

TEST(DspBuildingBlocks, NoiseFollowsTheLinearCongruence) {
    NoiseGenerator noise;
    noise.state = 12345u;
    std::uint32_t u = 12345u;
    for (int i = 0; i < 1000; ++i) {
        u = static_cast<std::uint32_t>((static_cast<std::uint64_t>(u) * 1664525u + 1013904223u) & 0xFFFFFFFFu);
        const float expected = static_cast<float>(u) / 2147483648.0f - 1.0f;
        const float got = noise.next();
        ASSERT_EQ(got, expected) << i;
        ASSERT_GE(got, -1.0f);
        ASSERT_LT(got, 1.0f);
    }
}

TEST(DspBuildingBlocks, VoicePoolTakesFreeVoicesThenStealsTheOldest) {
    VoicePool<16> pool;
    for (int n = 0; n < 16; ++n)
        EXPECT_EQ(pool.noteOn(40 + n), n);
    // All sixteen held: the 17th note takes the voice of the first note played.
    EXPECT_EQ(pool.noteOn(80), 0);
    EXPECT_EQ(pool[0].note, 80);
    EXPECT_FALSE(pool[0].releasing);
    // The next steal is the oldest remaining note-on (voice 1), not the re-used voice 0.
    EXPECT_EQ(pool.noteOn(81), 1);

    // A freed voice is preferred over stealing, lowest number first.
    pool[7].active = false;
    pool[3].active = false;
    EXPECT_EQ(pool.noteOn(90), 3);
    EXPECT_EQ(pool.noteOn(91), 7);
}

TEST(DspBuildingBlocks, VoicePoolNoteOffReleasesEveryVoiceOfThatNoteOnly) {
    VoicePool<8> pool;
    pool.noteOn(60);
    pool.noteOn(60); // the same note twice occupies two voices
    pool.noteOn(62);
    pool.noteOff(61); // not sounding: nothing changes
    for (int v = 0; v < 3; ++v)
        EXPECT_FALSE(pool[v].releasing);
    pool.noteOff(60);
    EXPECT_TRUE(pool[0].releasing);
    EXPECT_TRUE(pool[1].releasing);
    EXPECT_FALSE(pool[2].releasing);
    pool.releaseAll();
    EXPECT_TRUE(pool[2].releasing);
    EXPECT_FALSE(pool[3].active);
    EXPECT_FALSE(pool[3].releasing);
}

// The filter's coefficients follow a 30 ms smoother that steps once per 32-sample
// chunk counted from each block's start: cutting a block at a chunk boundary
// changes nothing, cutting it elsewhere steps the smoother more often.
TEST(DspBuildingBlocks, ControlRateValuesStepOncePerChunkOfEachBlock) {
    auto run = [](std::initializer_list<int> blocks) {
        auto dsp = makeDsp("filter", 48000);
        dsp->setParam("cutoffHz", 8000);
        Buffer b(2, 128);
        b[0] = b[1] = sine(3000, 48000, 128);
        int start = 0;
        for (int n : blocks) {
            float* ptrs[2] = {b[0].data() + start, b[1].data() + start};
            dsp->process(ptrs, 2, n);
            start += n;
        }
        return b[0];
    };
    const std::vector<float> whole = run({128});
    EXPECT_EQ(run({32, 96}), whole);
    EXPECT_EQ(run({64, 32, 32}), whole);
    EXPECT_NE(run({10, 118}), whole);
    EXPECT_NE(run({16, 16, 96}), whole);
}

} // namespace
} // namespace quenlar::engine::test
