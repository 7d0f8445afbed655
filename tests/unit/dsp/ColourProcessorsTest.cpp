// "saturator", "bitcrusher" and "tremolo": curves, quantisation, sample-hold and modulation.

#include "DspTestSupport.h"

namespace quenlar::engine::test {
namespace {

// ---- saturator: y = m * tanh(k x) / tanh(k) + (1 - m) * x, k = 10^(driveDb / 20)

TEST(SaturatorDsp, ShapesWithTheNormalisedTanhCurve) {
    const std::vector<float> inputs = {-2.0f, -1.0f, -0.5f, -0.1f, 0.0f, 0.1f, 0.25f, 0.5f, 0.9f, 1.0f, 1.5f};
    for (float driveDb : {0.0f, 6.0f, 12.0f, 24.0f, 36.0f}) {
        SCOPED_TRACE(driveDb);
        auto dsp = makeDsp("saturator", kRate, {{"driveDb", driveDb}, {"mix", 1}});
        Buffer b = stereoOf(inputs);
        dsp->process(b.channels(), 2, b.frames());
        const double k = std::pow(10.0, driveDb / 20.0);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const double expected = std::tanh(k * inputs[i]) / std::tanh(k);
            EXPECT_NEAR(b[0][i], expected, 2e-6) << inputs[i];
            EXPECT_EQ(b[1][i], b[0][i]);
        }
        // Full scale stays full scale at any drive.
        EXPECT_NEAR(b[0][9], 1.0f, 1e-6f);
        EXPECT_NEAR(b[0][1], -1.0f, 1e-6f);
    }
    // At 0 dB of drive half scale becomes tanh(0.5) / tanh(1), about 0.6068.
    auto plain = makeDsp("saturator", kRate, {{"driveDb", 0}, {"mix", 1}});
    Buffer half = stereoOf({0.5f});
    plain->process(half.channels(), 2, 1);
    EXPECT_NEAR(half[0][0], 0.6068, 1e-4);
}

TEST(SaturatorDsp, MixBlendsTheShapedAndTheDrySignal) {
    const std::vector<float> inputs = sine(220, kRate, 480, 0.8f);
    for (float mix : {0.0f, 0.3f, 0.5f, 1.0f}) {
        SCOPED_TRACE(mix);
        auto dsp = makeDsp("saturator", kRate, {{"driveDb", 18}, {"mix", mix}});
        Buffer b = stereoOf(inputs);
        dsp->process(b.channels(), 2, b.frames());
        const double k = std::pow(10.0, 18.0 / 20.0);
        for (int i = 0; i < b.frames(); ++i) {
            const double x = inputs[i];
            ASSERT_NEAR(b[0][i], mix * std::tanh(k * x) / std::tanh(k) + (1.0 - mix) * x, 2e-6) << i;
        }
        if (mix == 0.0f)
            EXPECT_EQ(b[0], inputs); // a dry mix is bit-exact pass-through
    }
}

TEST(SaturatorDsp, DriveFollowsOncePerChunkThroughTheControlRateSmoother) {
    auto dsp = makeDsp("saturator", kRate, {{"driveDb", 0}, {"mix", 1}});
    dsp->setParam("driveDb", 20.0f);
    const int frames = 32 * 40;
    Buffer b = stereoOf(std::vector<float>(frames, 0.5f));
    dsp->process(b.channels(), 2, frames);
    // k steps from 1 toward 10 once per 32-sample chunk: k_j = 10 - 9 c^(j + 1).
    const double c = std::exp(-1.0 / (kRate / 32.0 * 0.03));
    for (int chunk : {0, 1, 5, 39}) {
        const double k = 10.0 - 9.0 * std::pow(c, chunk + 1);
        const double expected = std::tanh(k * 0.5) / std::tanh(k);
        for (int i = chunk * 32; i < chunk * 32 + 32; ++i) {
            ASSERT_NEAR(b[0][i], expected, 2e-5) << i;
            ASSERT_EQ(b[0][i], b[0][chunk * 32]) << i; // held for the whole chunk
        }
    }
    EXPECT_NE(b[0][32], b[0][31]);
}

// ---- bitcrusher: steps = 2^(round(bits) - 1), hold length H = round(downsample)

double quantised(float x, double steps) { return std::round(static_cast<double>(x) * steps) / steps; }

TEST(BitcrusherDsp, QuantisesToTwoToTheBitsMinusOneStepsPerUnit) {
    struct Case {
        float bits;
        double steps;
    };
    // Rounding of the bit depth goes half away from zero.
    const Case cases[] = {{2, 2}, {2.5f, 4}, {4, 8}, {4.4f, 8}, {8, 128}, {12, 2048}, {16, 32768}};
    std::vector<float> inputs;
    for (int i = -40; i <= 40; ++i)
        inputs.push_back(static_cast<float>(i) * 0.0247f);
    inputs.push_back(1.0f / 65536.0f * 3.0f); // 1.5 of the finest step: rounds away from zero
    inputs.push_back(0.99f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        auto dsp = makeDsp("bitcrusher", kRate, {{"bits", c.bits}, {"mix", 1}});
        Buffer b = stereoOf(inputs);
        dsp->process(b.channels(), 2, b.frames());
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            ASSERT_EQ(b[0][i], quantised(inputs[i], c.steps)) << inputs[i];
            ASSERT_EQ(b[1][i], b[0][i]);
        }
    }
    // 16 bits: steps of 1/32768.
    auto fine = makeDsp("bitcrusher", kRate, {{"bits", 16}, {"mix", 1}});
    Buffer b = stereoOf({1.4f / 32768.0f, 2.6f / 32768.0f});
    fine->process(b.channels(), 2, 2);
    EXPECT_EQ(b[0][0], 1.0f / 32768.0f);
    EXPECT_EQ(b[0][1], 3.0f / 32768.0f);
}

TEST(BitcrusherDsp, HoldsEveryHthSampleForTheWetSignal) {
    struct Case {
        float downsample;
        int hold;
    };
    // 1.4 rounds to 1 (nothing held), 2.5 to 3.
    const Case cases[] = {{1, 1}, {1.4f, 1}, {2, 2}, {2.5f, 3}, {7, 7}, {50, 50}};
    const int frames = 600;
    std::vector<float> ramp(frames);
    for (int i = 0; i < frames; ++i)
        ramp[i] = -0.9f + 0.003f * static_cast<float>(i);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.downsample);
        for (int block : {frames, 7}) { // the hold counter runs on across blocks
            auto dsp = makeDsp("bitcrusher", kRate, {{"bits", 6}, {"downsample", c.downsample}, {"mix", 1}});
            Buffer b = stereoOf(ramp);
            processInBlocks(*dsp, b, block);
            for (int i = 0; i < frames; ++i)
                ASSERT_EQ(b[0][i], quantised(ramp[i - i % c.hold], 32)) << i << " block " << block;
        }
    }
}

TEST(BitcrusherDsp, DryPartAlwaysUsesTheCurrentInput) {
    auto dsp = makeDsp("bitcrusher", kRate, {{"bits", 3}, {"downsample", 4}, {"mix", 0.25f}});
    const std::vector<float> x = sine(1000, kRate, 256, 0.7f);
    Buffer b = stereoOf(x);
    dsp->process(b.channels(), 2, 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_NEAR(b[0][i], 0.75 * x[i] + 0.25 * quantised(x[i - i % 4], 4), 1e-6) << i;
    // A dry mix passes the input whatever the settings.
    auto dry = makeDsp("bitcrusher", kRate, {{"bits", 2}, {"downsample", 10}, {"mix", 0}});
    Buffer d = stereoOf(x);
    dry->process(d.channels(), 2, 256);
    EXPECT_EQ(d[0], x);
}

// ---- tremolo: gain = 1 - depth * (sin(phase) + 1) / 2, channel 1 at phase + offset

TEST(TremoloDsp, GainFollowsTheSineFromPhaseZero) {
    struct Case {
        float rateHz, depth, stereoDeg;
    };
    const Case cases[] = {{5, 0.5f, 0}, {0.1f, 1, 90}, {20, 0.8f, 180}, {3.3f, 0.25f, 45}};
    const int frames = 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rateHz) + " Hz depth " + std::to_string(c.depth));
        auto dsp = makeDsp("tremolo", kRate,
                           {{"rateHz", c.rateHz}, {"depth", c.depth}, {"stereoPhaseDeg", c.stereoDeg}});
        Buffer b = stereoOf(std::vector<float>(frames, 1.0f));
        processInBlocks(*dsp, b, 512);
        const double offset = c.stereoDeg * kTestTwoPi / 360.0;
        double lowest = 2, highest = -1;
        for (int n = 0; n < frames; ++n) {
            const double phase = kTestTwoPi * c.rateHz * n / kRate;
            ASSERT_NEAR(b[0][n], 1.0 - c.depth * (std::sin(phase) + 1.0) / 2.0, 1e-6) << n;
            ASSERT_NEAR(b[1][n], 1.0 - c.depth * (std::sin(phase + offset) + 1.0) / 2.0, 1e-6) << n;
            lowest = std::min(lowest, static_cast<double>(b[0][n]));
            highest = std::max(highest, static_cast<double>(b[0][n]));
        }
        // A new instance starts at phase 0, where the gain is 1 - depth / 2.
        EXPECT_NEAR(b[0][0], 1.0 - c.depth / 2.0, 1e-7);
        if (c.rateHz >= 1) { // a full period within the second: the gain spans 1 - depth .. 1
            EXPECT_NEAR(lowest, 1.0 - c.depth, 1e-4);
            EXPECT_NEAR(highest, 1.0, 1e-4);
        }
    }
}

TEST(TremoloDsp, OppositePhaseSwingsTheChannelsAgainstEachOther) {
    auto dsp = makeDsp("tremolo", kRate, {{"rateHz", 7}, {"depth", 0.6f}, {"stereoPhaseDeg", 180}});
    Buffer b = stereoOf(std::vector<float>(9600, 1.0f));
    processInBlocks(*dsp, b, 333);
    for (int n = 0; n < 9600; ++n)
        ASSERT_NEAR(b[0][n] + b[1][n], 2.0 - 0.6, 1e-6) << n;
}

TEST(TremoloDsp, ZeroDepthPassesTheInputAndSilentCallsAdvanceTheLfo) {
    auto flat = makeDsp("tremolo", kRate, {{"depth", 0}});
    const std::vector<float> x = sine(440, kRate, 1024, 0.9f);
    Buffer b = stereoOf(x);
    flat->process(b.channels(), 2, 1024);
    EXPECT_EQ(b[0], x);
    EXPECT_EQ(b[1], x);

    // A call without channels moves the phase on by its length: a quarter period
    // (rate 5 Hz, 2400 samples at 48 kHz) brings the gain to its minimum.
    auto dsp = makeDsp("tremolo", kRate, {{"rateHz", 5}, {"depth", 1}});
    dsp->process(nullptr, 0, 2400);
    Buffer one = stereoOf({1.0f});
    dsp->process(one.channels(), 2, 1);
    EXPECT_NEAR(one[0][0], 0.0, 1e-7);
}

} // namespace
} // namespace quenlar::engine::test
