// "compressor", "gate" and "limiter": steady states, timing and key input.

#include "DspTestSupport.h"

namespace quenlar::engine::test {
namespace {

double envelopeCoefficient(double ms, double rate) {
    return std::exp(-1.0 / (static_cast<float>(ms) * 0.001f * static_cast<float>(rate)));
}

// Hard-knee static curve: gain in dB for a detector level in dB.
double compressorGainDb(double levelDb, double thresholdDb, double ratio) {
    return levelDb > thresholdDb ? thresholdDb + (levelDb - thresholdDb) / ratio - levelDb : 0.0;
}

double gainReduction(const IDsp& dsp) { return dsp.meter().at("gainReductionDb").get<double>(); }

// Runs `frames` of a constant (per channel) through the processor; returns the last output of channel 0.
float runConstant(IDsp& dsp, float left, float right, int frames, const float* const* key = nullptr,
                  int keyLength = 0) {
    Buffer b(2, 512);
    float last = 0;
    for (int done = 0; done < frames; done += 512) {
        std::fill(b[0].begin(), b[0].end(), left);
        std::fill(b[1].begin(), b[1].end(), right);
        if (key != nullptr)
            dsp.setKeyInput(key, keyLength);
        dsp.process(b.channels(), 2, 512);
        last = b[0][511];
    }
    return last;
}

TEST(CompressorDsp, SteadyStateFollowsTheStaticCurve) {
    struct Case {
        float level, thresholdDb, ratio, makeupDb;
    };
    const Case cases[] = {{0.5f, -18, 4, 0}, {0.5f, -18, 4, 6}, {0.9f, -30, 20, 12},
                          {0.05f, -18, 4, 3},  // below the threshold: make-up only
                          {0.9f, -40, 1, 0}};  // ratio 1 never reduces
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + " thr " + std::to_string(c.thresholdDb) + " ratio " +
                     std::to_string(c.ratio));
        auto dsp = makeDsp("compressor", kRate,
                           {{"thresholdDb", c.thresholdDb}, {"ratio", c.ratio}, {"makeupDb", c.makeupDb}});
        const float out = runConstant(*dsp, c.level, -c.level, 48000); // linked: |L| = |R|
        const double gainDb = compressorGainDb(toDb(c.level), c.thresholdDb, c.ratio);
        EXPECT_NEAR(out, c.level * std::pow(10.0, (gainDb + c.makeupDb) / 20.0), 1e-5);
        EXPECT_NEAR(gainReduction(*dsp), -gainDb, 1e-3);
        EXPECT_GE(gainReduction(*dsp), 0.0);
    }
}

TEST(CompressorDsp, EnvelopeAttacksWithTheAttackTime) {
    // From a silent start the envelope of a constant level L is L(1 - a^n).
    auto dsp = makeDsp("compressor", kRate, {{"thresholdDb", -40}, {"ratio", 2}, {"attackMs", 5}});
    const double a = envelopeCoefficient(5, kRate);
    Buffer b(2, 480);
    std::fill(b[0].begin(), b[0].end(), 1.0f);
    std::fill(b[1].begin(), b[1].end(), 1.0f);
    dsp->process(b.channels(), 2, 480);
    for (int i : {10, 240, 479}) {
        const double env = 1.0 - std::pow(a, i + 1);
        EXPECT_NEAR(b[0][i], std::pow(10.0, compressorGainDb(toDb(env), -40, 2) / 20.0), 1e-4) << i;
    }
}

TEST(CompressorDsp, KeyInputDrivesTheDetectorForOneCall) {
    auto dsp = makeDsp("compressor", kRate, {{"thresholdDb", -18}, {"ratio", 4}, {"releaseMs", 50}});
    std::vector<float> keyLeft(512, 1.0f), keyRight(512, 0.0f);
    const float* key[2] = {keyLeft.data(), keyRight.data()};
    // A quiet signal (below the threshold) is compressed by a loud key.
    const float out = runConstant(*dsp, 0.05f, 0.05f, 48000, key, 512);
    const double keyedGainDb = compressorGainDb(0.0, -18, 4);
    EXPECT_NEAR(out, 0.05 * std::pow(10.0, keyedGainDb / 20.0), 1e-5);
    EXPECT_NEAR(gainReduction(*dsp), -keyedGainDb, 1e-3);

    // A key shorter than the block: past its end the detector hears silence and releases.
    const double r = envelopeCoefficient(50, kRate);
    dsp->setKeyInput(key, 100);
    Buffer b(2, 512);
    std::fill(b[0].begin(), b[0].end(), 0.05f);
    std::fill(b[1].begin(), b[1].end(), 0.05f);
    dsp->process(b.channels(), 2, 512);
    const double envAfterKey = std::pow(r, 512 - 100);
    EXPECT_NEAR(gainReduction(*dsp), -compressorGainDb(toDb(envAfterKey), -18, 4), 2e-3);

    // Without a new key the detector hears the signal itself again: env -> 0.05 + (e - 0.05) r^n.
    std::fill(b[0].begin(), b[0].end(), 0.05f);
    std::fill(b[1].begin(), b[1].end(), 0.05f);
    dsp->process(b.channels(), 2, 512);
    const double envOwn = 0.05 + (envAfterKey - 0.05) * std::pow(r, 512);
    EXPECT_NEAR(gainReduction(*dsp), -compressorGainDb(toDb(envOwn), -18, 4), 2e-3);
}

TEST(CompressorDsp, MeterReportsTheLatestSample) {
    auto dsp = makeDsp("compressor", kRate);
    EXPECT_EQ(dsp->meter().dump(), R"({"gainReductionDb":0.0})");
    runConstant(*dsp, 1.0f, 1.0f, 48000);
    EXPECT_NEAR(gainReduction(*dsp), -compressorGainDb(0.0, -18, 4), 1e-3);
    runConstant(*dsp, 0.0f, 0.0f, 48000); // released below the threshold
    EXPECT_EQ(dsp->meter().dump(), R"({"gainReductionDb":0.0})");
}

TEST(GateDsp, OpensWithTheAttackAndClosesWithTheRelease) {
    // Key-driven so the gain is visible on a constant signal of 1.
    const double attackMs = 2, releaseMs = 20;
    auto dsp = makeDsp("gate", kRate, {{"thresholdDb", -50}, {"attackMs", 2}, {"releaseMs", 20}});
    const double a = envelopeCoefficient(attackMs, kRate), r = envelopeCoefficient(releaseMs, kRate);
    const int openFor = 4800, total = 9600;
    std::vector<float> keyLeft(total, 0.0f), keyRight(total, 0.0f);
    std::fill(keyLeft.begin(), keyLeft.begin() + openFor, 0.5f);
    const float* key[2] = {keyLeft.data(), keyRight.data()};
    Buffer b(2, total);
    std::fill(b[0].begin(), b[0].end(), 1.0f);
    std::fill(b[1].begin(), b[1].end(), 1.0f);
    dsp->setKeyInput(key, total);
    dsp->process(b.channels(), 2, total);

    // A reset gate starts closed: gain(n) = 1 - a^(n+1).
    for (int i : {0, 10, 96, 1000})
        EXPECT_NEAR(b[0][i], 1.0 - std::pow(a, i + 1), 1e-5) << i;
    // After the key stops, the detector decays by 0.99 per sample; the gate closes at the
    // first sample where 0.5 * 0.99^m falls to the threshold, then the gain releases.
    const double threshold = std::pow(10.0, -50.0 / 20.0);
    const int closeAfter = static_cast<int>(std::ceil(std::log(threshold / 0.5) / std::log(0.99)));
    const int closeAt = openFor - 1 + closeAfter;
    EXPECT_NEAR(b[0][closeAt - 1], 1.0, 1e-5);
    for (int m : {0, 1, 100, 2000})
        EXPECT_NEAR(b[1][closeAt + m], std::pow(r, m + 1), 1e-4) << m;
    EXPECT_EQ(b[1][closeAt - 1], b[0][closeAt - 1]); // one gain for both channels
}

TEST(GateDsp, SignalBelowTheThresholdStaysClosed) {
    auto dsp = makeDsp("gate", kRate, {{"thresholdDb", -20}});
    const float out = runConstant(*dsp, 0.05f, 0.05f, 9600); // about -26 dB
    EXPECT_EQ(out, 0.0f);
}

TEST(LimiterDsp, OutputNeverExceedsTheCeiling) {
    for (float ceilingDb : {-6.0f, -0.3f, -30.0f}) {
        SCOPED_TRACE(ceilingDb);
        auto dsp = makeDsp("limiter", kRate, {{"ceilingDb", ceilingDb}, {"releaseMs", 10}});
        const float ceiling = std::pow(10.0f, ceilingDb / 20.0f);
        Buffer b(2, 48000);
        std::uint32_t u = 1;
        for (int i = 0; i < 48000; ++i) { // loud noise with bursts up to 4x full scale
            u = u * 1664525u + 1013904223u;
            const float n = static_cast<float>(u) / 2147483648.0f - 1.0f;
            b[0][i] = n * ((i / 4000) % 2 ? 4.0f : 0.2f);
            b[1][i] = -0.7f * b[0][i];
        }
        processInBlocks(*dsp, b, 512);
        float peak = 0;
        for (int c = 0; c < 2; ++c)
            for (float x : b[c])
                peak = std::max(peak, std::fabs(x));
        EXPECT_LE(peak, ceiling * (1 + 1e-6f));
        EXPECT_GT(peak, ceiling * 0.9f);
    }
}

TEST(LimiterDsp, GainDropsAtOnceAndRecoversWithTheRelease) {
    auto dsp = makeDsp("limiter", kRate, {{"ceilingDb", 0}, {"releaseMs", 40}});
    const double r = envelopeCoefficient(40, kRate);
    Buffer b(2, 4800);
    std::fill(b[0].begin(), b[0].end(), 0.25f);
    std::fill(b[1].begin(), b[1].end(), 0.25f);
    b[1][0] = 2.0f; // one peak on the right: the gain halves for both channels
    dsp->process(b.channels(), 2, 4800);
    EXPECT_FLOAT_EQ(b[1][0], 1.0f);
    EXPECT_FLOAT_EQ(b[0][0], 0.125f);
    for (int n : {1, 100, 1920, 4799}) // gain = 1 - 0.5 r^n
        EXPECT_NEAR(b[0][n], 0.25 * (1.0 - 0.5 * std::pow(r, n)), 1e-6) << n;
}

TEST(LimiterDsp, QuietSignalPassesUnchanged) {
    auto dsp = makeDsp("limiter", kRate);
    Buffer b(2, 4800);
    b[0] = sine(440, kRate, 4800, 0.5f);
    b[1] = sine(550, kRate, 4800, 0.5f);
    const Buffer in = b;
    processInBlocks(*dsp, b, 512);
    EXPECT_EQ(b.data, in.data);
}

} // namespace
} // namespace quenlar::engine::test
