// "delay", "chorus" and "phaser": echo positions and decay, modulation bounds, steady-state gain;
// the LFOs of "chorus", "phaser" and "tremolo" follow the timeline.

#include "DspTestSupport.h"

#include <complex>

namespace quenlar::engine::test {
namespace {

// ---- delay: echo k of an impulse sits at k * D samples with height mix * feedback^(k - 1),
// D = timeMs * 0.001 * rate; the dry signal stays at full level.

TEST(DelayDsp, EchoesSitAtMultiplesOfTheDelayAndDecayByTheFeedback) {
    struct Case {
        double rate;
        float timeMs;
        int delay; // samples
    };
    const Case cases[] = {{44100, 250, 11025}, {48000, 250, 12000}, {44100, 100, 4410}, {48000, 500, 24000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.timeMs) + " ms");
        // Powers of two keep every echo exact.
        auto dsp = makeDsp("delay", c.rate, {{"timeMs", c.timeMs}, {"feedback", 0.5f}, {"mix", 0.5f}});
        const int frames = c.delay * 5 + 10;
        Buffer b(2, frames);
        b[0] = impulse(frames);
        b[1] = impulse(frames, -0.25f);
        processInBlocks(*dsp, b, 512);
        EXPECT_EQ(b[0][0], 1.0f);
        EXPECT_EQ(b[1][0], -0.25f);
        for (int n = 1; n < frames; ++n) {
            float expected = 0.0f;
            if (n % c.delay == 0)
                expected = 0.5f * std::pow(0.5f, static_cast<float>(n / c.delay - 1));
            ASSERT_EQ(b[0][n], expected) << n;
            ASSERT_EQ(b[1][n], -0.25f * expected) << n;
        }
    }
}

TEST(DelayDsp, LongestDelayAndHighFeedbackDieAway) {
    for (double rate : {44100.0, 48000.0}) {
        SCOPED_TRACE(rate);
        // 2000 ms is 2 s of samples; feedback at its top of 0.95.
        const int d = static_cast<int>(2.0 * rate);
        auto dsp = makeDsp("delay", rate, {{"timeMs", 2000}, {"feedback", 0.95f}, {"mix", 1}});
        const int frames = d * 4 + 2;
        Buffer b = stereoOf(impulse(frames));
        processInBlocks(*dsp, b, 8192);
        for (int k = 1; k <= 4; ++k) {
            EXPECT_NEAR(b[0][k * d], std::pow(0.95, k - 1), 1e-6) << k;
            EXPECT_EQ(b[0][k * d - 1], 0.0f);
            EXPECT_EQ(b[0][k * d + 1], 0.0f);
        }
    }
}

// The lines are cleared by giving their pages back: after a reset nothing of
// what was written before is heard, and the echo works as on a fresh line.
TEST(DelayDsp, ResetForgetsEverythingWritten) {
    const double rate = 48000;
    const int d = 4800; // 100 ms
    auto dsp = makeDsp("delay", rate, {{"timeMs", 100}, {"feedback", 0.5f}, {"mix", 1}});
    Buffer noise(2, 3 * d);
    for (int n = 0; n < 3 * d; ++n)
        noise[0][n] = noise[1][n] = (n % 7) * 0.125f - 0.375f;
    processInBlocks(*dsp, noise, 512);
    dsp->reset();
    Buffer silence(2, 3 * d);
    processInBlocks(*dsp, silence, 512);
    for (int n = 0; n < 3 * d; ++n)
        ASSERT_EQ(silence[0][n], 0.0f) << n;
    Buffer b = stereoOf(impulse(2 * d + 1));
    processInBlocks(*dsp, b, 512);
    EXPECT_EQ(b[0][d], 1.0f);
    EXPECT_EQ(b[0][2 * d], 0.5f);
}

TEST(DelayDsp, DryMixStillFillsTheLines) {
    const double rate = 44100;
    const int d = 11025; // 250 ms
    auto dsp = makeDsp("delay", rate, {{"timeMs", 250}, {"feedback", 0}, {"mix", 0}});
    Buffer b = stereoOf(impulse(2 * d));
    float* first[2] = {b[0].data(), b[1].data()};
    dsp->process(first, 2, d / 2);
    EXPECT_EQ(b[0][0], 1.0f);
    for (int n = 1; n < d / 2; ++n)
        ASSERT_EQ(b[0][n], 0.0f);
    // Raising the mix brings the echo in at once; the mix has glided over the
    // 15 ms time constant for d - d/2 samples by the time the echo arrives.
    dsp->setParam("mix", 1.0f);
    float* rest[2] = {b[0].data() + d / 2, b[1].data() + d / 2};
    dsp->process(rest, 2, 2 * d - d / 2);
    const double c = std::exp(-1.0 / (rate * 0.015));
    EXPECT_NEAR(b[0][d], 1.0 - std::pow(c, d - d / 2 + 1), 2e-6);
}

// ---- chorus: delay(n) = rate * (1 + depth/2 * (sin(phase) + 1)) ms, channel 1 a quarter period
// ahead; linear interpolation reads a ramp exactly, so a ramp shows the delay itself.

TEST(ChorusDsp, DelaySweepsBetweenOneMillisecondAndOnePlusTheDepth) {
    struct Case {
        double rate;
        float rateHz, depthMs;
    };
    const Case cases[] = {{48000, 0.8f, 5}, {44100, 2, 15}, {48000, 8, 0.5f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " rate " + std::to_string(c.rateHz) + " depth " + std::to_string(c.depthMs));
        auto dsp = makeDsp("chorus", c.rate, {{"rateHz", c.rateHz}, {"depthMs", c.depthMs}, {"mix", 1}});
        const int frames = static_cast<int>(c.rate * 1.5);
        std::vector<float> ramp(frames);
        for (int n = 0; n < frames; ++n)
            ramp[n] = static_cast<float>(n) * 0.001f;
        Buffer b = stereoOf(ramp);
        processInBlocks(*dsp, b, 512);
        const int settled = static_cast<int>(c.rate * 0.02); // the line holds 20 ms of the ramp
        double lowest = 1e9, highest = 0;
        for (int n = settled; n < frames; ++n) {
            const double phase = kTestTwoPi * c.rateHz * n / c.rate;
            const double half = c.depthMs * 0.5;
            const double left = c.rate * (1.0 + half * (std::sin(phase) + 1.0)) * 0.001;
            const double right = c.rate * (1.0 + half * (std::sin(phase + kTestTwoPi / 4) + 1.0)) * 0.001;
            const double seenLeft = n - b[0][n] / 0.001;
            const double seenRight = n - b[1][n] / 0.001;
            ASSERT_NEAR(seenLeft, left, 0.05) << n;
            ASSERT_NEAR(seenRight, right, 0.05) << n;
            lowest = std::min(lowest, seenLeft);
            highest = std::max(highest, seenLeft);
        }
        EXPECT_NEAR(lowest, c.rate * 0.001, 0.05);
        EXPECT_NEAR(highest, c.rate * (1.0 + c.depthMs) * 0.001, 0.05);
    }
}

TEST(ChorusDsp, SteadyGainStaysWithinTheMixOfTwoUnitPaths) {
    const double rate = 48000;
    // DC: the delayed copy equals the input, so the output is the input.
    auto dc = makeDsp("chorus", rate, {{"depthMs", 15}, {"rateHz", 3}, {"mix", 0.5f}});
    Buffer b = stereoOf(std::vector<float>(48000, 0.5f));
    processInBlocks(*dc, b, 512);
    for (int n = 1000; n < 48000; ++n)
        ASSERT_NEAR(b[0][n], 0.5f, 1e-6f) << n;

    // A tone: the output is x*(1-m) + m*x(t - d), whose amplitude is |1 - m + m e^(-j w d)| for
    // d between 1 and 1 + depth ms, so its envelope stays between those bounds.
    const double freq = 100, m = 0.5, depthMs = 4;
    auto tone = makeDsp("chorus", rate, {{"depthMs", static_cast<float>(depthMs)}, {"rateHz", 1}, {"mix", 0.5f}});
    Buffer t = stereoOf(sine(freq, rate, 96000));
    processInBlocks(*tone, t, 512);
    auto gainFor = [&](double delayMs) {
        return std::abs(std::complex<double>(1 - m) + m * std::polar(1.0, -kTestTwoPi * freq * delayMs * 0.001));
    };
    const double lo = gainFor(1.0 + depthMs), hi = gainFor(1.0);
    ASSERT_LT(lo, hi);
    for (int n = 1000; n < 96000; ++n)
        ASSERT_LE(std::fabs(t[0][n]), hi + 1e-5) << n;
    // Each 10 ms window (one period) has its peak within the bounds.
    for (int w = 2000; w + 480 <= 96000; w += 480) {
        float peak = 0;
        for (int n = w; n < w + 480; ++n)
            peak = std::max(peak, std::fabs(t[0][n]));
        ASSERT_GE(peak, lo - 1e-3) << w;
    }
}

// ---- phaser: four first-order allpasses A(z) = (a + z^-1) / (1 + a z^-1) with
// a = (t - 1) / (t + 1), t = tan(pi f / rate), f = 350 * 2^(depth * 2.5 * (0.5 + 0.5 s)),
// fixed for a whole call; the feedback takes the previous output, so
// H = (1 - m) + m A^4 / (1 - fb z^-1 A^4).

double phaserMagnitude(double sweepHz, double feedback, double mix, double freq, double rate) {
    const double t = std::tan(kTestTwoPi / 2 * sweepHz / rate);
    const double a = (t - 1) / (t + 1);
    const std::complex<double> z1 = std::polar(1.0, -kTestTwoPi * freq / rate);
    const std::complex<double> stage = (a + z1) / (1.0 + a * z1);
    const std::complex<double> four = stage * stage * stage * stage;
    return std::abs((1 - mix) + mix * four / (1.0 - feedback * z1 * four));
}

double sweepFrequency(double depth, double s, double rate) {
    return std::min(0.45 * rate, 350.0 * std::exp2(depth * 2.5 * (0.5 + 0.5 * s)));
}

// Steady-state amplitude of each channel for a unit tone given to one long call.
std::pair<double, double> oneCallResponse(IDsp& dsp, double freq, double rate, int frames) {
    Buffer b = stereoOf(sine(freq, rate, frames));
    dsp.process(b.channels(), 2, frames);
    return {toneAmplitude(b[0], freq, rate, frames / 2, frames / 2),
            toneAmplitude(b[1], freq, rate, frames / 2, frames / 2)};
}

TEST(PhaserDsp, OneCallIsTheAllpassChainAtTheSweepFrequency) {
    // At phase 0 the left channel sits at sin 0 (mid sweep), the right at sin(pi/2) = 1 (top).
    struct Case {
        float depth, feedback, mix;
    };
    const Case cases[] = {{0, 0, 0.5f}, {0.7f, 0.2f, 0.5f}, {1, 0, 1}, {1, 0.9f, 0.5f}, {0.3f, 0.6f, 0.8f}};
    const double rate = 48000;
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + " fb " + std::to_string(c.feedback) + " mix " +
                     std::to_string(c.mix));
        for (double freq : {200.0, 700.0, 2500.0}) {
            auto dsp = makeDsp("phaser", rate, {{"depth", c.depth}, {"feedback", c.feedback}, {"mix", c.mix}});
            const auto [left, right] = oneCallResponse(*dsp, freq, rate, 48000);
            EXPECT_NEAR(left, phaserMagnitude(sweepFrequency(c.depth, 0, rate), c.feedback, c.mix, freq, rate), 1e-4)
                << freq;
            EXPECT_NEAR(right, phaserMagnitude(sweepFrequency(c.depth, 1, rate), c.feedback, c.mix, freq, rate),
                        1e-4)
                << freq;
            if (c.mix == 1 && c.feedback == 0) { // allpasses alone pass every tone at unit gain
                EXPECT_NEAR(left, 1.0, 1e-4);
                EXPECT_NEAR(right, 1.0, 1e-4);
            }
        }
    }
}

TEST(PhaserDsp, SweepReachesItsBottomAt350HzAndItsTopAt350TimesTwoToTheTwoPointFive) {
    // 4800 samples at 7.5 Hz move the LFO by three quarters of a turn: the left channel is
    // then at sin(3pi/2) = -1 (the bottom, 350 Hz), the right at sin(2pi) = 0 (mid sweep).
    // Depth 1 puts the top at 350 * 2^2.5 Hz, which the right channel reaches at phase 0.
    const double rate = 48000;
    for (double freq : {350.0, 1000.0, 3000.0}) {
        SCOPED_TRACE(freq);
        auto atStart = makeDsp("phaser", rate, {{"rateHz", 7.5f}, {"depth", 1}, {"feedback", 0}, {"mix", 0.5f}});
        EXPECT_NEAR(oneCallResponse(*atStart, freq, rate, 48000).second,
                    phaserMagnitude(350.0 * std::exp2(2.5), 0, 0.5, freq, rate), 1e-4);

        auto later = makeDsp("phaser", rate, {{"rateHz", 7.5f}, {"depth", 1}, {"feedback", 0}, {"mix", 0.5f}});
        Buffer silence(2, 4800);
        later->process(silence.channels(), 2, 4800);
        const auto [left, right] = oneCallResponse(*later, freq, rate, 48000);
        EXPECT_NEAR(left, phaserMagnitude(350.0, 0, 0.5, freq, rate), 1e-4);
        EXPECT_NEAR(right, phaserMagnitude(350.0 * std::exp2(1.25), 0, 0.5, freq, rate), 1e-4);
    }
}

TEST(PhaserDsp, DepthStepsOncePerCallWithABlockRateCoefficient) {
    // Prepared for blocks of 8192 at 48 kHz the depth follows a 60 ms time constant at
    // 48000 / 8192 steps per second, one step per call whatever its length.
    const double rate = 48000;
    const double c = std::exp(-1.0 / (rate / 8192 * 0.06));
    auto dsp = makeDsp("phaser", rate, {{"depth", 0}, {"rateHz", 0.05f}, {"feedback", 0}, {"mix", 0.5f}});
    dsp->setParam("depth", 1.0f);
    const double freq = 1500;
    double phase = 0;
    for (int call = 1; call <= 3; ++call) {
        SCOPED_TRACE(call);
        const int frames = 24000;
        const auto [left, right] = oneCallResponse(*dsp, freq, rate, frames);
        const double depth = 1.0 - std::pow(c, call);
        const double sLeft = std::sin(phase), sRight = std::sin(phase + kTestTwoPi / 4);
        EXPECT_NEAR(left, phaserMagnitude(sweepFrequency(depth, sLeft, rate), 0, 0.5, freq, rate), 1e-4);
        EXPECT_NEAR(right, phaserMagnitude(sweepFrequency(depth, sRight, rate), 0, 0.5, freq, rate), 1e-4);
        phase += 0.05f * kTestTwoPi * frames / rate;
    }
    // A call without samples still steps the depth.
    auto a = makeDsp("phaser", rate, {{"depth", 0}, {"feedback", 0}, {"mix", 0.5f}});
    auto b = makeDsp("phaser", rate, {{"depth", 0}, {"feedback", 0}, {"mix", 0.5f}});
    a->setParam("depth", 1.0f);
    b->setParam("depth", 1.0f);
    a->process(nullptr, 0, 0);
    const auto stepped = oneCallResponse(*a, freq, rate, 24000);
    const auto once = oneCallResponse(*b, freq, rate, 24000);
    EXPECT_NEAR(stepped.second,
                phaserMagnitude(sweepFrequency(1.0 - c * c, 1, rate), 0, 0.5, freq, rate), 1e-4);
    EXPECT_NEAR(once.second, phaserMagnitude(sweepFrequency(1.0 - c, 1, rate), 0, 0.5, freq, rate), 1e-4);
}


// ---- LFOs on the timeline: a processor that starts at timeline sample S, in
// blocks given their positions, gives there what one that ran from 0 gives:
// tremolo from its first sample, chorus once its line has filled, the phaser
// once its filters have forgotten the start. The stereo offset shows the sine.
void processAt(IDsp& dsp, Buffer& buffer, std::int64_t position, int block, bool playing = true) {
    std::vector<float*> ptrs(2);
    for (int start = 0; start < buffer.frames(); start += block) {
        const int n = std::min(block, buffer.frames() - start);
        PlayContext context;
        context.positionSamples = position + start;
        context.playing = playing;
        dsp.setPlayContext(context);
        for (int c = 0; c < 2; ++c)
            ptrs[c] = buffer.data[c].data() + start;
        dsp.process(ptrs.data(), 2, n);
    }
}

TEST(TimelineLfo, AProcessorStartingLateHearsWhatOneFromZeroHears) {
    const double rate = 44100.0;
    const int frames = 3 * 44100;
    const std::int64_t late = 40 * 512 + 2048; // on both block grids below
    struct Case {
        const char* type;
        std::vector<std::pair<const char*, float>> params;
        int block;
        int settle;      // samples after the late start before the two agree
        double tolerance;
    };
    const Case cases[] = {
        {"tremolo", {{"rateHz", 7.0f}, {"depth", 0.9f}, {"stereoPhaseDeg", 90.0f}}, 512, 0, 0.0},
        {"tremolo", {{"rateHz", 0.37f}, {"depth", 1.0f}}, 4096, 0, 0.0},
        {"chorus", {{"rateHz", 3.0f}, {"depthMs", 12.0f}, {"mix", 0.5f}}, 512, 44100 * 14 / 1000, 0.0},
        {"phaser", {{"rateHz", 2.0f}, {"depth", 0.9f}, {"feedback", 0.5f}, {"mix", 0.5f}}, 512, 44100 / 4, 1e-5},
    };
    for (const Case& c : cases) {
        Buffer whole(2, frames);
        whole[0] = sine(220.0, rate, frames, 0.5f);
        whole[1] = sine(331.0, rate, frames, 0.5f);
        Buffer part(2, frames - static_cast<int>(late));
        for (int ch = 0; ch < 2; ++ch)
            std::copy(whole[ch].begin() + late, whole[ch].end(), part[ch].begin());
        auto fromZero = makeDsp(c.type, rate);
        auto fromLate = makeDsp(c.type, rate);
        for (IDsp* dsp : {fromZero.get(), fromLate.get()}) {
            for (const auto& [name, value] : c.params)
                dsp->setParam(name, value);
            dsp->reset();
        }
        processAt(*fromZero, whole, 0, c.block);
        processAt(*fromLate, part, late, c.block);
        double worst = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = c.settle; i < part.frames(); ++i)
                worst = std::max(worst, std::fabs(static_cast<double>(part[ch][i]) - whole[ch][late + i]));
        EXPECT_LE(worst, c.tolerance) << c.type << " in blocks of " << c.block;
    }
}

TEST(TimelineLfo, TremoloGainIsTheSineOfTheTimelinePosition) {
    // 1 - depth (sin(2 pi f s / rate) + 1) / 2 on a DC input, s the timeline sample;
    // a stopped transport runs on from where the phase was.
    const double rate = 48000.0;
    const std::int64_t at = 123456789;
    auto dsp = makeDsp("tremolo", rate, {{"rateHz", 5.0f}, {"depth", 0.5f}});
    Buffer played(2, 1024);
    std::fill(played[0].begin(), played[0].end(), 1.0f);
    std::fill(played[1].begin(), played[1].end(), 1.0f);
    processAt(*dsp, played, at, 256);
    Buffer stopped(2, 512);
    std::fill(stopped[0].begin(), stopped[0].end(), 1.0f);
    processAt(*dsp, stopped, 0, 256, false);
    for (int i = 0; i < 1024 + 512; ++i) {
        const double cycles = static_cast<double>(at + i) * (5.0 / rate);
        const double want = 1.0 - 0.5 * (std::sin(kTestTwoPi * (cycles - std::floor(cycles))) + 1.0) / 2.0;
        const float got = i < 1024 ? played[0][i] : stopped[0][i - 1024];
        EXPECT_NEAR(got, want, 1e-6) << i;
    }
}

} // namespace
} // namespace quenlar::engine::test
