// "reverb", "loudness_meter" and "latency".

#include "DspTestSupport.h"

#include <algorithm>

namespace quenlar::engine::test {
namespace {

// ---- reverb

// Line length for a 44.1 kHz length L: the integer part of (rate / 44100 * L), plus one.
int lineLength(double rate, int length44k) { return static_cast<int>(rate / 44100.0 * length44k) + 1; }

struct ReverbLines {
    std::vector<int> combs;
    int allpass1, allpass2;
};

ReverbLines linesFor(double rate, bool right) {
    const int combs[2][4] = {{1116, 1188, 1277, 1356}, {1139, 1211, 1300, 1379}};
    const int allpasses[2][2] = {{556, 441}, {579, 464}};
    const int side = right ? 1 : 0;
    ReverbLines l;
    for (int k = 0; k < 4; ++k)
        l.combs.push_back(lineLength(rate, combs[side][k]));
    l.allpass1 = lineLength(rate, allpasses[side][0]);
    l.allpass2 = lineLength(rate, allpasses[side][1]);
    return l;
}

TEST(ReverbDsp, LineLengthsFollowTheRate) {
    const ReverbLines at44 = linesFor(44100, false), at48 = linesFor(48000, false);
    EXPECT_EQ(at44.combs, (std::vector<int>{1117, 1189, 1278, 1357}));
    EXPECT_EQ(std::make_pair(at44.allpass1, at44.allpass2), std::make_pair(557, 442));
    EXPECT_EQ(at48.combs, (std::vector<int>{1215, 1294, 1390, 1476}));
    EXPECT_EQ(std::make_pair(at48.allpass1, at48.allpass2), std::make_pair(606, 481));
}

// A unit impulse through a comb comes back once the comb's line has gone round; the
// average of four combs makes it 0.25; the first allpass gives -s on the direct path and
// the second turns it back, so each comb's first return shows as +0.25. The first
// value the allpass lines add is the second allpass's delayed -0.25 after the shortest comb.
TEST(ReverbDsp, ImpulseResponseStartsWithTheFourCombTaps) {
    for (double rate : {44100.0, 48000.0}) {
        for (bool right : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (right ? " right" : " left"));
            for (float room : {0.0f, 0.5f, 1.0f}) { // the first returns do not depend on the settings
                auto dsp = makeDsp("reverb", rate, {{"roomSize", room}, {"damping", 0.4f}, {"mix", 1}});
                const ReverbLines l = linesFor(rate, right);
                const int shortest = *std::min_element(l.combs.begin(), l.combs.end());
                const int end = shortest + l.allpass2;
                Buffer b(2, end + 1);
                b[right ? 1 : 0] = impulse(end + 1);
                processInBlocks(*dsp, b, 512);
                const std::vector<float>& out = b[right ? 1 : 0];
                for (int n = 0; n < end; ++n) {
                    const bool tap = std::find(l.combs.begin(), l.combs.end(), n) != l.combs.end();
                    ASSERT_EQ(out[n], tap ? 0.25f : 0.0f) << n;
                }
                EXPECT_EQ(out[end], -0.25f);
                // The other channel was silent and stays so.
                for (float x : b[right ? 0 : 1])
                    ASSERT_EQ(x, 0.0f);
            }
        }
    }
}

// Impulse response of one allpass of line length L: b - s with the line fed s + 0.5 b,
// so -1 at 0 and 0.5^(j - 1) at j L.
std::vector<double> allpassResponse(int length, int frames) {
    std::vector<double> h(frames, 0.0);
    h[0] = -1.0;
    for (int j = 1; j * length < frames; ++j)
        h[j * length] = std::pow(0.5, j - 1);
    return h;
}

// Until the shortest comb comes round a second time, the output is the four first comb
// returns (0.25 each) through the two allpasses in series.
TEST(ReverbDsp, EarlyResponseIsTheCombReturnsThroughBothAllpasses) {
    for (double rate : {44100.0, 48000.0}) {
        for (bool right : {false, true}) {
            SCOPED_TRACE(std::to_string(rate) + (right ? " right" : " left"));
            const ReverbLines l = linesFor(rate, right);
            const int frames = 2 * *std::min_element(l.combs.begin(), l.combs.end());
            const std::vector<double> h1 = allpassResponse(l.allpass1, frames), h2 = allpassResponse(l.allpass2, frames);
            std::vector<double> cascade(frames, 0.0);
            for (int i = 0; i < frames; ++i)
                for (int j = 0; i + j < frames; ++j)
                    if (h1[i] != 0.0 && h2[j] != 0.0)
                        cascade[i + j] += h1[i] * h2[j];
            std::vector<double> expected(frames, 0.0);
            for (int c : l.combs)
                for (int n = c; n < frames; ++n)
                    expected[n] += 0.25 * cascade[n - c];
            auto dsp = makeDsp("reverb", rate, {{"roomSize", 0.7f}, {"damping", 0.3f}, {"mix", 1}});
            Buffer b(2, frames);
            b[right ? 1 : 0] = impulse(frames);
            dsp->process(b.channels(), 2, frames);
            for (int n = 0; n < frames; ++n)
                ASSERT_NEAR(b[right ? 1 : 0][n], expected[n], 1e-7) << n;
        }
    }
}

double energy(const std::vector<float>& x, int start, int count) {
    double sum = 0;
    for (int i = start; i < start + count; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

TEST(ReverbDsp, TailDecaysWithTheCombFeedback) {
    // Without damping each comb is a plain feedback loop: an impulse returns every L
    // samples, scaled by fb = room * 0.28 + 0.7 per further trip. The allpasses keep the
    // energy, so one second of tail holds the sum over the four combs of (0.25 fb^(k-1))^2
    // for the returns k L that fall into it (up to the allpasses' smearing across the
    // window edges, which matters most when few returns fall into a second).
    const double rate = 44100;
    const int second = static_cast<int>(rate);
    const ReverbLines l = linesFor(rate, false);
    for (float room : {0.5f, 1.0f}) {
        SCOPED_TRACE(room);
        const double fb = room * 0.28 + 0.7;
        auto combEnergy = [&](int s) {
            double sum = 0;
            for (int length : l.combs)
                for (long k = 1; k * length < static_cast<long>(s + 1) * second; ++k)
                    if (k * length >= static_cast<long>(s) * second)
                        sum += std::pow(0.25 * std::pow(fb, k - 1), 2);
            return sum;
        };
        auto dsp = makeDsp("reverb", rate, {{"roomSize", room}, {"damping", 0}, {"mix", 1}});
        const int seconds = 6;
        Buffer b(2, second * seconds);
        b[0] = impulse(b.frames());
        processInBlocks(*dsp, b, 512);
        for (int s = 1; s < seconds; ++s) {
            const double ratio = energy(b[0], s * second, second) / energy(b[0], (s - 1) * second, second);
            EXPECT_LT(ratio, 1.0) << s;
            if (s >= 2)
                EXPECT_NEAR(ratio, combEnergy(s) / combEnergy(s - 1), 0.15 * ratio) << s;
        }
    }
    // Damping lowers the loop gain for everything but DC, so the tail dies sooner.
    auto damped = makeDsp("reverb", rate, {{"roomSize", 1}, {"damping", 0.9f}, {"mix", 1}});
    auto open = makeDsp("reverb", rate, {{"roomSize", 1}, {"damping", 0}, {"mix", 1}});
    Buffer x(2, 88200), y(2, 88200);
    x[0] = y[0] = sine(3000, rate, 88200);
    std::fill(x[0].begin() + 4410, x[0].end(), 0.0f);
    y[0] = x[0];
    processInBlocks(*damped, x, 512);
    processInBlocks(*open, y, 512);
    EXPECT_LT(energy(x[0], 44100, 44100), 0.1 * energy(y[0], 44100, 44100));
}

TEST(ReverbDsp, DryMixPassesTheInputWhileTheTankKeepsRunning) {
    const double rate = 48000;
    auto dsp = makeDsp("reverb", rate, {{"mix", 0}});
    Buffer b(2, 4800);
    b[0] = sine(440, rate, 4800, 0.5f);
    b[1] = sine(660, rate, 4800, 0.5f);
    const Buffer in = b;
    dsp->process(b.channels(), 2, 4800);
    EXPECT_EQ(b.data, in.data);
    // The tank was filled meanwhile: with the mix up, silence comes back as a tail.
    dsp->setParam("mix", 1.0f);
    dsp->reset(); // snaps the mix but clears the tank: nothing comes back
    Buffer quiet(2, 4800);
    dsp->process(quiet.channels(), 2, 4800);
    EXPECT_EQ(energy(quiet[0], 0, 4800), 0.0);

    auto running = makeDsp("reverb", rate, {{"mix", 0}});
    Buffer c = in;
    running->process(c.channels(), 2, 4800);
    running->setParam("mix", 1.0f);
    Buffer tail(2, 4800);
    running->process(tail.channels(), 2, 4800);
    EXPECT_GT(energy(tail[0], 2400, 2400), 1e-3);
    EXPECT_GT(energy(tail[1], 2400, 2400), 1e-3);
}

TEST(ReverbDsp, RightChannelDiffersFromTheLeft) {
    auto dsp = makeDsp("reverb", 44100, {{"mix", 1}});
    Buffer b(2, 8820);
    b[0] = b[1] = impulse(8820);
    dsp->process(b.channels(), 2, 8820);
    EXPECT_NE(b[0], b[1]);
    EXPECT_EQ(b[0][1117], 0.25f);
    EXPECT_EQ(b[1][1117], 0.0f);
    EXPECT_EQ(b[1][1140], 0.25f);
}

// ---- loudness meter: peak and rms of the latest block, dB = 20 log10(max(v, 1e-6))

struct Reading {
    double peak, rms, peakDb, rmsDb;
};

Reading read(const IDsp& dsp) {
    const json m = dsp.meter();
    EXPECT_EQ(m.size(), 4u) << m.dump();
    return {m.at("peak").get<double>(), m.at("rms").get<double>(), m.at("peakDb").get<double>(),
            m.at("rmsDb").get<double>()};
}

TEST(LoudnessMeterDsp, ReadsPeakAndRmsOfTheLatestBlock) {
    auto dsp = makeDsp("loudness_meter", 48000);
    Reading r = read(*dsp);
    EXPECT_EQ(r.peak, 0.0);
    EXPECT_EQ(r.rms, 0.0);
    EXPECT_EQ(r.peakDb, -120.0);
    EXPECT_EQ(r.rmsDb, -120.0);

    // Constant 0.5 on both channels.
    Buffer half(2, 512);
    std::fill(half[0].begin(), half[0].end(), 0.5f);
    std::fill(half[1].begin(), half[1].end(), 0.5f);
    dsp->process(half.channels(), 2, 512);
    r = read(*dsp);
    EXPECT_EQ(r.peak, 0.5);
    EXPECT_NEAR(r.rms, 0.5, 1e-7);
    EXPECT_NEAR(r.peakDb, -6.0206, 1e-4);
    EXPECT_NEAR(r.rmsDb, -6.0206, 1e-4);

    // A sine of amplitude A over whole periods (1 kHz at 48 kHz: 48 samples, a sample on
    // each crest): peak A, rms A / sqrt 2; the buffers are left as they were.
    struct Case {
        float amplitude;
        int channels;
        bool rightSilent;
        double rms;
    };
    const Case cases[] = {{0.8f, 2, false, 0.8 / std::sqrt(2.0)},
                          {0.25f, 2, false, 0.25 / std::sqrt(2.0)},
                          {0.8f, 2, true, 0.8 / 2.0}, // silence on the right halves the mean square
                          {0.6f, 1, false, 0.6 / std::sqrt(2.0)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amplitude);
        Buffer b(2, 480);
        b[0] = sine(1000, 48000, 480, c.amplitude);
        b[1] = c.rightSilent ? std::vector<float>(480, 0.0f) : sine(1000, 48000, 480, c.amplitude, 1.0);
        const Buffer in = b;
        dsp->process(b.channels(), c.channels, 480);
        EXPECT_EQ(b.data, in.data);
        r = read(*dsp);
        EXPECT_NEAR(r.peak, c.amplitude, 1e-6);
        EXPECT_NEAR(r.rms, c.rms, 1e-6);
        EXPECT_NEAR(r.peakDb, 20 * std::log10(c.amplitude), 1e-4);
        EXPECT_NEAR(r.rmsDb, 20 * std::log10(c.rms), 1e-4);
    }

    // A block without channels (or samples) reads silence.
    dsp->process(nullptr, 0, 512);
    r = read(*dsp);
    EXPECT_EQ(r.peak, 0.0);
    EXPECT_EQ(r.rmsDb, -120.0);
}

TEST(LoudnessMeterDsp, OneChannelIsMeasuredAlone) {
    auto dsp = makeDsp("loudness_meter", 48000);
    Buffer b(2, 256);
    std::fill(b[0].begin(), b[0].end(), 0.1f);
    std::fill(b[1].begin(), b[1].end(), 0.9f);
    dsp->process(b.channels(), 1, 256);
    const Reading r = read(*dsp);
    EXPECT_NEAR(r.peak, 0.1, 1e-7);
    EXPECT_NEAR(r.rms, 0.1, 1e-7);
    float* onlyRight[2] = {nullptr, b[1].data()};
    dsp->process(onlyRight, 2, 256);
    EXPECT_NEAR(read(*dsp).rms, 0.9, 1e-6);
}

// ---- latency: delays channels 0 and 1 by the parameter cut toward zero

TEST(LatencyDsp, DelaysByTheWholeNumberOfSamplesItReports) {
    struct Case {
        float samples;
        int delay;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {99.9f, 99}, {100, 100}, {511, 511}, {512, 512}, {4097.5f, 4097}, {8192, 8192}};
    const int frames = 20000;
    std::vector<float> ramp(frames);
    for (int n = 0; n < frames; ++n)
        ramp[n] = static_cast<float>(n + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        auto dsp = makeDsp("latency", 48000, {{"samples", c.samples}});
        EXPECT_EQ(dsp->latencySamples(), c.delay);
        Buffer b(3, frames);
        b[0] = ramp;
        for (int n = 0; n < frames; ++n)
            b[1][n] = -ramp[n];
        b[2] = ramp;
        processInBlocks(*dsp, b, 512);
        for (int n = 0; n < frames; ++n) {
            const float expected = n >= c.delay ? ramp[n - c.delay] : 0.0f;
            ASSERT_EQ(b[0][n], expected) << n;
            ASSERT_EQ(b[1][n], -expected) << n;
        }
        EXPECT_EQ(b[2], ramp); // a third channel is left alone
    }
}

TEST(LatencyDsp, ChangesTakeEffectAtTheNextBlockFromTheFilledRing) {
    auto dsp = makeDsp("latency", 44100);
    std::vector<float> ramp(3000);
    for (int n = 0; n < 3000; ++n)
        ramp[n] = static_cast<float>(n + 1);
    Buffer b(2, 3000);
    b[0] = b[1] = ramp;
    float* first[2] = {b[0].data(), b[1].data()};
    dsp->process(first, 2, 1000); // no delay: passed unchanged, the ring still fills
    EXPECT_TRUE(std::equal(b[0].begin(), b[0].begin() + 1000, ramp.begin()));
    dsp->setParam("samples", 250.0f);
    EXPECT_EQ(dsp->latencySamples(), 250);
    dsp->process(nullptr, 0, 500); // without channels the write position still moves on
    float* rest[2] = {b[0].data() + 1500, b[1].data() + 1500};
    dsp->process(rest, 2, 1500);
    // Position 1500 reads what was written 250 samples before: the skipped stretch, as zeros
    // except what the first block left there (positions 0..999).
    for (int n = 1500; n < 3000; ++n) {
        const int source = n - 250;
        const float expected = source < 1000 ? ramp[source] : source < 1500 ? 0.0f : ramp[source];
        ASSERT_EQ(b[0][n], expected) << n;
    }
}

} // namespace
} // namespace quenlar::engine::test
