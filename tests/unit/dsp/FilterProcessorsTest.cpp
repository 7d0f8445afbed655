// "eq" and "filter": steady-state responses against the cookbook transfer functions.

#include "DspTestSupport.h"

namespace quenlar::engine::test {
namespace {

constexpr int kFrames = 48000;

// Steady-state amplitude of a unit sine of `freq` after the processor.
double responseAt(IDsp& dsp, double freq, double rate = kRate) {
    Buffer b(2, kFrames);
    b[0] = b[1] = sine(freq, rate, kFrames);
    processInBlocks(dsp, b, 512);
    const double left = toneAmplitude(b[0], freq, rate, kFrames / 2, kFrames / 2);
    const double right = toneAmplitude(b[1], freq, rate, kFrames / 2, kFrames / 2);
    EXPECT_NEAR(left, right, 1e-9);
    return left;
}

// Cookbook shelves (slope 1), unnormalised, evaluated in double.
double shelfMagnitude(bool low, double f0, double gainDb, double freq, double rate) {
    const double A = std::pow(10.0, gainDb / 40.0), w0 = kTestTwoPi * f0 / rate;
    const double cs = std::cos(w0), alpha = std::sin(w0) / 2.0 * std::sqrt(2.0), k = 2.0 * std::sqrt(A) * alpha;
    if (low)
        return biquadMagnitude(A * ((A + 1) - (A - 1) * cs + k), 2 * A * ((A - 1) - (A + 1) * cs),
                               A * ((A + 1) - (A - 1) * cs - k), (A + 1) + (A - 1) * cs + k,
                               -2 * ((A - 1) + (A + 1) * cs), (A + 1) + (A - 1) * cs - k, freq, rate);
    return biquadMagnitude(A * ((A + 1) + (A - 1) * cs + k), -2 * A * ((A - 1) + (A + 1) * cs),
                           A * ((A + 1) + (A - 1) * cs - k), (A + 1) - (A - 1) * cs + k,
                           2 * ((A - 1) - (A + 1) * cs), (A + 1) - (A - 1) * cs - k, freq, rate);
}

TEST(EqDsp, FlatSettingsPassTheSignal) {
    auto dsp = makeDsp("eq", kRate);
    Buffer b(2, 4096);
    b[0] = sine(440, kRate, 4096, 0.9f);
    b[1] = sine(5000, kRate, 4096, 0.9f);
    const Buffer in = b;
    processInBlocks(*dsp, b, 512);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 4096; ++i)
            // Rounding in the recursive memories is lifted by the low shelf's poles near z = 1.
            ASSERT_NEAR(b[c][i], in.data[c][i], 1e-4f);
}

TEST(EqDsp, PeakingBandHasItsGainAtTheCentreFrequency) {
    struct Case {
        float gainDb, freq, q;
    };
    for (const Case& c : {Case{6, 1000, 0.9f}, Case{-12, 2500, 2.0f}, Case{24, 300, 8.0f}, Case{-24, 9000, 0.2f}}) {
        SCOPED_TRACE(c.freq);
        auto dsp = makeDsp("eq", kRate, {{"midGainDb", c.gainDb}, {"midFreq", c.freq}, {"midQ", c.q}});
        // The shelves sit at 0 dB, so the band alone shapes the response.
        EXPECT_NEAR(toDb(responseAt(*dsp, c.freq)), c.gainDb, 0.01);
    }
}

TEST(EqDsp, ShelvesFollowTheCookbookResponse) {
    struct Case {
        bool low;
        float gainDb, shelfFreq;
        double probe;
    };
    const Case cases[] = {{true, 9, 120, 40},     {true, 9, 120, 120},      {true, -15, 500, 1000},
                          {false, 6, 8000, 16000}, {false, -18, 3000, 3000}, {false, 12, 1000, 400}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.low ? "low " : "high ") + std::to_string(c.probe));
        auto dsp = c.low ? makeDsp("eq", kRate, {{"lowGainDb", c.gainDb}, {"lowFreq", c.shelfFreq}})
                         : makeDsp("eq", kRate, {{"highGainDb", c.gainDb}, {"highFreq", c.shelfFreq}});
        const double expected = shelfMagnitude(c.low, c.shelfFreq, c.gainDb, c.probe, kRate);
        EXPECT_NEAR(toDb(responseAt(*dsp, c.probe)), toDb(expected), 0.01);
    }
}

TEST(EqDsp, BandsAboveTheNyquistFrequencyStayStable) {
    // At low session rates the top of the band ranges lies past the Nyquist frequency.
    struct Case {
        double rate;
        std::vector<std::pair<const char*, float>> params;
    };
    const Case cases[] = {{22050, {{"highFreq", 20000}, {"highGainDb", 24}}},
                          {22050, {{"highFreq", 20000}, {"highGainDb", -24}}},
                          {16000, {{"midFreq", 10000}, {"midGainDb", 24}, {"midQ", 8}}},
                          {8000, {{"midFreq", 6000}, {"midGainDb", -24}, {"midQ", 0.2f}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        std::shared_ptr<IDsp> dsp = createDsp("eq");
        dsp->prepare(c.rate, 8192);
        for (const auto& [name, value] : c.params)
            dsp->setParam(name, value);
        dsp->reset();
        Buffer b(2, 48000);
        b[0] = b[1] = sine(1000, c.rate, 48000, 0.5f);
        b[0][100] = 1.0f; // a click excites every pole
        processInBlocks(*dsp, b, 512);
        float peak = 0;
        for (int i = 0; i < 48000; ++i) {
            ASSERT_TRUE(std::isfinite(b[0][i])) << i;
            peak = std::max(peak, std::fabs(b[0][i]));
        }
        EXPECT_LT(peak, 1.5f * 16.0f); // at most the 24 dB of boost
    }
}

TEST(FilterDsp, ResponseAtTheCutoffFollowsTheMode) {
    // At w0 the cookbook low-pass and high-pass have magnitude Q; the band-pass
    // (constant 0 dB peak) has magnitude 1. The mode is rounded, halves away from zero.
    struct Case {
        float mode, q;
        double expected;
    };
    const Case cases[] = {{0.0f, 0.7f, 0.7}, {0.0f, 4.0f, 4.0}, {0.5f, 0.7f, 0.7}, {1.0f, 2.0f, 2.0},
                          {1.4f, 10.0f, 10.0}, {1.5f, 0.7f, 1.0}, {2.0f, 5.0f, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " q " + std::to_string(c.q));
        auto dsp = makeDsp("filter", kRate, {{"mode", c.mode}, {"cutoffHz", 1500}, {"resonance", c.q}});
        EXPECT_NEAR(responseAt(*dsp, 1500) / c.expected, 1.0, 2e-4);
    }
}

TEST(FilterDsp, ModesShapeTheResponseAwayFromTheCutoff) {
    struct Case {
        float mode;
        double probe;
    };
    // Q of 1/sqrt(2) gives a Butterworth response: |H| = 1/sqrt(1 + (f/fc)^4) for the
    // low-pass and 1/sqrt(1 + (fc/f)^4) for the high-pass (bilinear warping aside,
    // so both are checked against the exact cookbook transfer function).
    const double q = 1.0 / std::sqrt(2.0);
    for (const Case& c : {Case{0, 250}, Case{0, 8000}, Case{1, 250}, Case{1, 8000}, Case{2, 250}, Case{2, 8000}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " at " + std::to_string(c.probe));
        auto dsp = makeDsp("filter", kRate, {{"mode", c.mode}, {"cutoffHz", 1000}, {"resonance", static_cast<float>(q)}});
        const double w0 = kTestTwoPi * 1000 / kRate, cs = std::cos(w0), alpha = std::sin(w0) / (2 * q);
        double expected;
        if (c.mode == 0)
            expected = biquadMagnitude((1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha, c.probe, kRate);
        else if (c.mode == 1)
            expected = biquadMagnitude((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha, c.probe, kRate);
        else
            expected = biquadMagnitude(alpha, 0, -alpha, 1 + alpha, -2 * cs, 1 - alpha, c.probe, kRate);
        EXPECT_NEAR(toDb(responseAt(*dsp, c.probe)), toDb(expected), 0.01);
    }
}

TEST(FilterDsp, CutoffIsLimitedTo45PercentOfTheRate) {
    auto high = makeDsp("filter", 44100, {{"cutoffHz", 20000}, {"resonance", 3}});
    auto limit = makeDsp("filter", 44100, {{"cutoffHz", 19845}, {"resonance", 3}});
    Buffer a(2, 2048), b(2, 2048);
    a[0] = a[1] = b[0] = b[1] = sine(15000, 44100, 2048, 0.5f);
    processInBlocks(*high, a, 512);
    processInBlocks(*limit, b, 512);
    EXPECT_EQ(a.data, b.data);
}

TEST(FilterDsp, ModeSwitchTakesEffectWithoutClearingTheMemories) {
    const double q = 0.7;
    const double w0 = kTestTwoPi * 800 / kRate, cs = std::cos(w0), alpha = std::sin(w0) / (2 * q);
    const double highPassAt100 = biquadMagnitude((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha,
                                                 100, kRate);
    auto switched = makeDsp("filter", kRate, {{"cutoffHz", 800}});
    auto fresh = makeDsp("filter", kRate, {{"mode", 1}, {"cutoffHz", 800}});
    Buffer a(2, kFrames), b(2, kFrames);
    a[0] = a[1] = sine(100, kRate, kFrames);
    b = a;
    switched->process(a.channels(), 2, 4800); // low-pass: the memories fill
    switched->setParam("mode", 1);
    float* rest[2] = {a[0].data() + 4800, a[1].data() + 4800};
    switched->process(rest, 2, kFrames - 4800);
    float* same[2] = {b[0].data() + 4800, b[1].data() + 4800};
    fresh->process(same, 2, kFrames - 4800);
    EXPECT_NE(a[0][4800], b[0][4800]); // the switched filter carries its low-pass memories over
    EXPECT_NEAR(toneAmplitude(a[0], 100, kRate, kFrames / 2, kFrames / 2), highPassAt100, 1e-5);
}

} // namespace
} // namespace quenlar::engine::test
