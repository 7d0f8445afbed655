// "gain", "utility" and "widener".

#include "DspTestSupport.h"

namespace quenlar::engine::test {
namespace {

// Per-sample coefficient c = exp(-1 / (rate * 0.015)) of a one-pole glide with a 15 ms time
// constant, so the remaining distance to a target shrinks by c each sample; 0.015 * rate samples
// make one time constant (720 at 48 kHz). It is computed in single precision and widened by
// callers.
float smoothing15ms(double rate) { return std::exp(-1.0f / (static_cast<float>(rate) * (15.0f * 0.001f))); }

TEST(GainDsp, ScalesEveryChannelByTheGainInDecibels) {
    for (float db : {-60.0f, -12.0f, 0.0f, 6.0f, 24.0f}) {
        SCOPED_TRACE(db);
        auto dsp = makeDsp("gain", kRate, {{"gainDb", db}});
        // Linear factor from decibels: -12 dB gives about 0.2512, 6 dB about 1.9953, 0 dB exactly
        // 1. The gain is given at construction, so every sample from the first must already be
        // scaled by it, with no glide.
        const float g = std::pow(10.0f, db / 20.0f);
        Buffer b(4, 512);
        for (int c = 0; c < 4; ++c)
            b[c] = sine(440.0 * (c + 1), kRate, 512, 0.8f);
        const Buffer in = b;
        dsp->process(b.channels(), 4, 512);
        for (int c = 0; c < 4; ++c)
            for (int i = 0; i < 512; ++i)
                ASSERT_NEAR(b[c][i], in.data[c][i] * g, std::fabs(in.data[c][i] * g) * 1e-6f + 1e-12f);
        // Dividing the measured 440 Hz amplitude by the 0.8 input amplitude leaves the applied
        // gain, which must read back as db in decibels.
        const double amplitude = toneAmplitude(b[0], 440.0, kRate, 0, 512);
        EXPECT_NEAR(toDb(amplitude / 0.8), db, 1e-4);
    }
}

// No parameters means the 0 dB default; EXPECT_EQ on whole buffers needs bit-identical samples,
// not merely close ones.
TEST(GainDsp, ZeroDecibelsIsBitExactPassThrough) {
    auto dsp = makeDsp("gain", kRate);
    Buffer b(2, 512);
    b[0] = sine(1000, kRate, 512, 0.9f);
    b[1] = sine(1234, kRate, 512, 0.3f);
    const Buffer in = b;
    dsp->process(b.channels(), 2, 512);
    EXPECT_EQ(b.data, in.data);
}

TEST(GainDsp, GainChangesGlideWithA15MillisecondTimeConstant) {
    auto dsp = makeDsp("gain", kRate); // snapped at 0 dB
    dsp->setParam("gainDb", -20.0f);
    Buffer b(1, 2048);
    // A constant input of 1 makes each output sample equal to the gain in force at that sample.
    std::fill(b[0].begin(), b[0].end(), 1.0f);
    dsp->process(b.channels(), 1, 2048);
    const double c = smoothing15ms(kRate);
    const double target = std::pow(10.0, -1.0);
    // Sample i has taken i + 1 glide steps: 0.1 + 0.9 * c^(i + 1), so sample 0 already sits just
    // below 1.
    for (int i : {0, 1, 100, 720, 2047}) // gain after i + 1 steps from 1 toward the target
        EXPECT_NEAR(b[0][i], target + (1.0 - target) * std::pow(c, i + 1), 2e-5) << i;
}

TEST(GainDsp, NullChannelIsSkippedAndNoChannelsStillAdvanceTheSmoother) {
    auto a = makeDsp("gain", kRate);
    auto b = makeDsp("gain", kRate);
    a->setParam("gainDb", -20.0f);
    b->setParam("gainDb", -20.0f);
    Buffer bufA(2, 480), bufB(2, 480);
    std::fill(bufA[1].begin(), bufA[1].end(), 1.0f);
    std::fill(bufB[1].begin(), bufB[1].end(), 1.0f);
    float* withNull[2] = {nullptr, bufA[1].data()};
    a->process(withNull, 2, 480);
    // Zero channels and a null pointer still count as 480 steps, so b's first real sample below is
    // step 481.
    b->process(nullptr, 0, 480);
    b->process(bufB.channels(), 2, 480);
    // a saw 480 steps; b saw 960, so it is closer to the target.
    EXPECT_LT(bufB[1][0], bufA[1][479]);
    const double c = smoothing15ms(kRate), target = 0.1;
    EXPECT_NEAR(bufB[1][0], target + 0.9 * std::pow(c, 481), 2e-5);
}

// With left at 1 and right at -1 their mid (L + R) / 2 is 0, and both channels must come out
// exactly zero.
TEST(UtilityDsp, MonoFoldsOppositeChannelsToSilence) {
    auto dsp = makeDsp("utility", kRate, {{"mono", 1}});
    Buffer b(2, 256);
    std::fill(b[0].begin(), b[0].end(), 1.0f);
    std::fill(b[1].begin(), b[1].end(), -1.0f);
    dsp->process(b.channels(), 2, 256);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(b[0][i], 0.0f);
        ASSERT_EQ(b[1][i], 0.0f);
    }
}

TEST(UtilityDsp, InvertPhaseNegatesEveryChannelAndMonoNeedsTwoChannels) {
    auto dsp = makeDsp("utility", kRate, {{"invertPhase", 1}, {"gainDb", 6}, {"mono", 1}});
    const float g = std::pow(10.0f, 6.0f / 20.0f);
    // One channel: only the gain applies.
    Buffer one(1, 128);
    // Mono needs a second channel, so with one channel only the inversion and the 6 dB gain (g
    // about 1.9953) apply.
    one[0] = sine(500, kRate, 128);
    const Buffer inOne = one;
    dsp->process(one.channels(), 1, 128);
    for (int i = 0; i < 128; ++i)
        ASSERT_NEAR(one[0][i], -g * inOne.data[0][i], 1e-5f);
    // Four channels: 0 and 1 fold to their mid, all four are inverted and scaled.
    Buffer four(4, 128);
    for (int c = 0; c < 4; ++c)
        four[c] = sine(300.0 * (c + 1), kRate, 128);
    const Buffer in = four;
    dsp->process(four.channels(), 4, 128);
    for (int i = 0; i < 128; ++i) {
        // Only channels 0 and 1 fold to their mid; channels 2 and 3 keep their own signal and are
        // just inverted and scaled.
        const float mid = (in.data[0][i] + in.data[1][i]) * 0.5f;
        ASSERT_NEAR(four[0][i], -g * mid, 1e-5f);
        ASSERT_NEAR(four[1][i], -g * mid, 1e-5f);
        ASSERT_NEAR(four[2][i], -g * in.data[2][i], 1e-5f);
        ASSERT_NEAR(four[3][i], -g * in.data[3][i], 1e-5f);
    }
}

TEST(UtilityDsp, TogglingInvertRampsThroughZero) {
    auto dsp = makeDsp("utility", kRate);
    dsp->setParam("invertPhase", 1);
    Buffer b(1, 4800);
    std::fill(b[0].begin(), b[0].end(), 1.0f);
    dsp->process(b.channels(), 1, 4800);
    // The signed gain glides from 1 to -1: g(n) = -1 + 2c^(n+1), zero near n = ln(1/2)/ln(c).
    const double c = smoothing15ms(kRate);
    for (int i : {0, 300, 499, 500, 1000, 4799})
        EXPECT_NEAR(b[0][i], -1.0 + 2.0 * std::pow(c, i + 1), 2e-5) << i;
    // The crossing lies between samples 498 and 500, so the sign flip passes through zero instead
    // of jumping.
    EXPECT_GT(b[0][498], 0.0f);
    EXPECT_LT(b[0][500], 0.0f);
}

// Width 0 leaves only the mid on both sides, 1 is pass-through and 2 doubles the side; for l =
// 0.7, r = 0, width 2 gives 1.05 and -0.35.
TEST(WidenerDsp, WidthScalesTheSideSignal) {
    for (float width : {0.0f, 1.0f, 1.5f, 2.0f}) {
        SCOPED_TRACE(width);
        auto dsp = makeDsp("widener", kRate, {{"width", width}});
        Buffer b(2, 512);
        b[0] = sine(440, kRate, 512, 0.7f);
        b[1] = sine(660, kRate, 512, 0.4f);
        const Buffer in = b;
        dsp->process(b.channels(), 2, 512);
        for (int i = 0; i < 512; ++i) {
            const double l = in.data[0][i], r = in.data[1][i];
            const double mid = (l + r) / 2, side = (l - r) / 2;
            ASSERT_NEAR(b[0][i], mid + width * side, 1e-6);
            ASSERT_NEAR(b[1][i], mid - width * side, 1e-6);
        }
    }
}

TEST(WidenerDsp, BassMonoRemovesLowSideContent) {
    // With the bass-mono stage fully on, side' = side - LP(side), where LP is
    // (1 - p) / (1 - p z^-1) with p = exp(-2 pi f / rate): a first-order high-pass of the side.
    const float cutoff = 300.0f, width = 1.0f;
    const double p = std::exp(-kTestTwoPi * cutoff / kRate);
    for (double freq : {40.0, 300.0, 3000.0}) {
        SCOPED_TRACE(freq);
        auto dsp = makeDsp("widener", kRate, {{"width", width}, {"bassMonoHz", cutoff}});
        Buffer b(2, 48000);
        b[0] = sine(freq, kRate, 48000, 0.5f);
        for (int i = 0; i < 48000; ++i)
            b[1][i] = -b[0][i]; // pure side signal
        processInBlocks(*dsp, b, 512);
        const std::complex<double> z1 = std::polar(1.0, -kTestTwoPi * freq / kRate);
        const double expected = 0.5 * width * std::abs(1.0 - (1.0 - p) / (1.0 - p * z1));
        // The amplitude is read over the second half second, once the low-pass of the side has
        // settled; below the cutoff the side is strongly cut, at 3000 Hz it stays near 0.5.
        EXPECT_NEAR(toneAmplitude(b[0], freq, kRate, 24000, 24000), expected, 1e-4);
    }
}

TEST(WidenerDsp, NeedsBothChannelsAndOtherwiseKeepsItsStateStill) {
    auto dsp = makeDsp("widener", kRate); // width snapped at the default 1.2
    dsp->setParam("width", 2.0f);
    Buffer one(1, 4800);
    one[0] = sine(440, kRate, 4800);
    const Buffer inOne = one;
    dsp->process(one.channels(), 1, 4800);
    // One channel leaves the buffer bit-identical, and a null second channel does the same below.
    EXPECT_EQ(one.data, inOne.data);
    Buffer stereo(2, 4800);
    stereo[0] = sine(440, kRate, 4800);
    float* withNull[2] = {stereo[0].data(), nullptr};
    dsp->process(withNull, 2, 4800);
    EXPECT_EQ(stereo[0], inOne.data[0]);
    // The width smoother has not moved: the first stereo sample uses one step from 1.2 toward 2.
    Buffer b(2, 1);
    b[0][0] = 1.0f;
    b[1][0] = 0.0f;
    dsp->process(b.channels(), 2, 1);
    const double c = smoothing15ms(kRate);
    // One glide step from the default 1.2 (as a float) toward 2; with L = 1, R = 0 both mid and
    // side are 0.5, so left is 0.5 + w * 0.5.
    const double w = c * 1.2f + (1 - c) * 2.0;
    EXPECT_NEAR(b[0][0], 0.5 + w * 0.5, 1e-6);
}

} // namespace
} // namespace quenlar::engine::test
