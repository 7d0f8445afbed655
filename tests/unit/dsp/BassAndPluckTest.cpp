// "bass" and "pluck": pitch, level at 0 dB, envelopes, legato, string decay and
// the five-second limit.

#include "InstrumentTestSupport.h"

#include <cmath>

namespace quenlar::engine::test {
namespace {

// ---- bass ------------------------------------------------------------------

// Fundamental amplitude of tanh(drive * sin): (1/pi) * integral of tanh(drive sin t) sin t over a period.
double tanhSineFundamental(double drive) {
    constexpr int kSteps = 200000;
    double sum = 0;
    for (int i = 0; i < kSteps; ++i) {
        const double t = kTestTwoPi * (i + 0.5) / kSteps;
        sum += std::tanh(drive * std::sin(t)) * std::sin(t);
    }
    return sum * (kTestTwoPi / kSteps) / M_PI;
}

// A bass voice reduced to its sub oscillator: the sawtooth of a very high note
// through the low-pass at its floor (60 Hz once the filter envelope is gone)
// is about -70 dB, so the output is tanh(1.6 * sin) of the sub at half the
// note's frequency.
std::shared_ptr<IDsp> subOnlyBass() {
    return makeDsp("bass", kRate,
                   {{"gainDb", 0.0f}, {"sub", 1.0f}, {"cutoffHz", 100.0f}, {"envDecayMs", 30.0f}, {"resonance", 0.5f}});
}

TEST(BassSynthDsp, SubOscillatorAtHalfTheNoteThroughTheTanhStage) {
    auto dsp = subOnlyBass();
    const Rendering r = render(*dsp, 48000, {noteOn(0, 108)});
    const double sub = midiFrequency(108) / 2.0;
    const double expected = tanhSineFundamental(1.6);
    EXPECT_NEAR(toneAmplitude(r.left, sub, kRate, 14400, 24000), expected, expected * 2e-3);
    EXPECT_NEAR(zeroCrossingFrequency(r.left, kRate, 14400, 24000), sub, sub * 1e-4);
    EXPECT_EQ(r.left, r.right);
}

TEST(BassSynthDsp, SawtoothPitchFollowsTheNote) {
    for (int note : {28, 40, 52}) {
        // A short filter envelope, so the filter (and its phase shift) has settled when measured.
        auto dsp = makeDsp("bass", kRate, {{"gainDb", 0.0f}, {"sub", 0.0f}, {"envDecayMs", 30.0f}});
        const Rendering r = render(*dsp, 38400, {noteOn(0, note)});
        const double f = midiFrequency(note);
        EXPECT_NEAR(measuredPitch(r.left, kRate, f, 14400, 24000), f, f * 1e-4) << note;
    }
}

TEST(BassSynthDsp, ThreeMillisecondAttackAndEightyMillisecondRelease) {
    auto dsp = subOnlyBass();
    constexpr int kOff = 24000;
    const Rendering r = render(*dsp, 72000, {noteOn(0, 108), noteOff(kOff, 108)});
    const double sub = midiFrequency(108) / 2.0;
    const double held = toneAmplitude(r.left, sub, kRate, kOff - 4800, 4800);
    // The linear 3 ms attack (144 samples) averages one half over its span.
    EXPECT_NEAR(toneAmplitude(r.left, sub, kRate, 0, 144) / held, 0.5, 0.03);
    EXPECT_NEAR(toneAmplitude(r.left, sub, kRate, 144, 480) / held, 1.0, 0.01);
    // 80 ms after the note-off: 1/e.
    EXPECT_NEAR(toneAmplitude(r.left, sub, kRate, kOff + 3840 - 240, 480) / held, std::exp(-1.0), 0.01);
    // Below 1e-4 the voice outputs exact zeros: ln(1e4) * 80 ms after the note-off.
    const double silentAfter = std::log(1e4) * 0.08 * kRate;
    EXPECT_NEAR(lastNonZero(r.left), kOff + silentAfter, 3);
}

TEST(BassSynthDsp, LegatoNotesGlideWithoutRestartingTheAmplitude) {
    auto dsp = subOnlyBass();
    const Rendering r = render(*dsp, 38400,
                               {noteOn(0, 108), noteOn(9600, 106), noteOff(14400, 108), noteOff(19200, 106)});
    const double held = peak(r.left, 4800, 4800);
    // The pitch changes at the second note-on...
    EXPECT_NEAR(zeroCrossingFrequency(r.left, kRate, 4800, 4800), midiFrequency(108) / 2, 0.5);
    EXPECT_NEAR(zeroCrossingFrequency(r.left, kRate, 10080, 4080), midiFrequency(106) / 2, 0.5);
    // ...while the level holds across it (no new attack from zero).
    for (int start = 9600 - 96; start < 9600 + 480; start += 48)
        EXPECT_GT(peak(r.left, start, 48), 0.95 * held) << start;
    // Releasing the first note does nothing; releasing the second starts the release.
    EXPECT_NEAR(peak(r.left, 16800, 2400), held, 0.01);
    EXPECT_NEAR(peak(r.left, 19200 + 3840 - 24, 48) / held, std::exp(-1.0), 0.02);
}

TEST(BassSynthDsp, SquareSwitchesOnlyAboveOneHalf) {
    const auto play = [](float square) {
        auto dsp = makeDsp("bass", kRate, {{"square", square}, {"cutoffHz", 8000.0f}});
        return render(*dsp, 9600, {noteOn(0, 45)}).left;
    };
    const std::vector<float> saw = play(0.0f);
    EXPECT_EQ(play(0.5f), saw);
    EXPECT_NE(play(0.51f), saw);
}

// ---- pluck -----------------------------------------------------------------

// The first pass over the string: a noise burst (linear congruence from
// 0x2545F491) through a one-pole low-pass with a = exp(-2 pi brightness / rate),
// times 2 v / 127.
std::vector<float> expectedBurst(int period, float brightness, int velocity) {
    std::uint32_t u = 0x2545F491u;
    const float a = std::exp(static_cast<float>(brightness * -kTestTwoPi / kRate));
    float lp = 0.0f;
    std::vector<float> out;
    for (int k = 0; k < period; ++k) {
        u = u * 1664525u + 1013904223u;
        const float n = static_cast<float>(u) / 2147483648.0f - 1.0f;
        lp = (1.0f - a) * n + a * lp;
        out.push_back(velocity / 127.0f * 2.0f * lp);
    }
    return out;
}

TEST(PluckDsp, FirstPassPlaysTheFilteredNoiseBurstAtGainZero) {
    for (int velocity : {127, 50}) {
        for (float brightness : {4000.0f, 800.0f}) {
            auto dsp = makeDsp("pluck", kRate, {{"gainDb", 0.0f}, {"brightness", brightness}});
            const Rendering r = render(*dsp, 200, {noteOn(0, 69, velocity)});
            // 48000 / 440 = 109.09: a loop of 109 samples.
            const std::vector<float> burst = expectedBurst(109, brightness, velocity);
            for (int k = 0; k < 109; ++k)
                ASSERT_NEAR(r.left[k], burst[k], 2e-6) << k;
            // The second pass is the averaged, damped first: g (y[k] + y[k+1]) / 2.
            EXPECT_NEAR(r.left[109], 0.995f * (burst[0] + burst[1]) * 0.5f, 2e-6);
        }
    }
}

TEST(PluckDsp, PitchIsTheLoopLengthLessHalfASample) {
    // Each sample read is written back P samples later as the average of itself
    // and the next one, x[n + P] = g (x[n] + x[n + 1]) / 2: an average centred
    // half a sample later, so the loop is P - 0.5 samples long at every frequency.
    struct Case {
        double rate;
        int note;
        int period;
    };
    for (const Case c : {Case{44100.0, 69, 100}, Case{48000.0, 69, 109}, Case{48000.0, 57, 218}}) {
        auto dsp = makeDsp("pluck", c.rate, {{"damp", 0.999f}});
        const Rendering r = render(*dsp, 24000, {noteOn(0, c.note)});
        const double f0 = c.rate / (c.period - 0.5);
        EXPECT_NEAR(measuredPitch(r.left, c.rate, f0, 2400, 9600), f0, f0 * 1e-4) << c.note << " at " << c.rate;
    }
}

TEST(PluckDsp, FundamentalDecaysByTheLoopGainPerPass) {
    // Each pass (P - 0.5 samples) scales the fundamental by about g cos(pi / (P - 0.5)),
    // the gain of the damped two-point average at its frequency; a released
    // string has g * 0.985.
    struct Case {
        float damp;
        bool released;
    };
    constexpr int kPeriod = 109;
    const double pass = kPeriod - 0.5;
    const double f0 = kRate / pass;
    for (const Case c : {Case{0.995f, false}, Case{0.999f, false}, Case{0.995f, true}}) {
        SCOPED_TRACE(std::to_string(c.damp) + (c.released ? " released" : " held"));
        auto dsp = makeDsp("pluck", kRate, {{"damp", c.damp}});
        std::vector<TimedNote> notes{noteOn(0, 69)};
        if (c.released)
            notes.push_back(noteOff(0, 69));
        const Rendering r = render(*dsp, 36000, notes);
        const double g = c.released ? c.damp * 0.985f : c.damp;
        constexpr int kWindow = 2 * kPeriod - 1; // two whole passes
        constexpr int kApart = 24000;
        const double expected = std::pow(g * std::cos(M_PI / pass), kApart / pass);
        const double first = toneAmplitude(r.left, f0, kRate, 2400, 5 * kWindow);
        const double second = toneAmplitude(r.left, f0, kRate, 2400 + kApart, 5 * kWindow);
        EXPECT_NEAR(second / first, expected, expected * 0.02);
    }
}

TEST(PluckDsp, AHeldNoteStopsAfterFiveSeconds) {
    auto dsp = makeDsp("pluck", kRate, {{"damp", 0.999f}});
    const Rendering r = render(*dsp, 5 * 48000 + 4800, {noteOn(0, 69)});
    EXPECT_GT(rms(r.left, 5 * 48000 - 4800, 4800), 1e-3);
    EXPECT_EQ(lastNonZero(r.left), 5 * 48000);
}

TEST(PluckDsp, NotesAboveHalfTheRateKeepALoopOfTwo) {
    // At 8 kHz note 120 (8372 Hz) would get a loop under one sample.
    auto dsp = makeDsp("pluck", 8000.0, {{"gainDb", 0.0f}});
    const Rendering r = render(*dsp, 8000, {noteOn(0, 120)});
    const float a = std::exp(static_cast<float>(4000.0 * -kTestTwoPi / 8000.0));
    std::uint32_t u = 0x2545F491u;
    float lp = 0.0f, burst[2];
    for (float& b : burst) {
        u = u * 1664525u + 1013904223u;
        lp = (1.0f - a) * (static_cast<float>(u) / 2147483648.0f - 1.0f) + a * lp;
        b = 2.0f * lp;
    }
    EXPECT_NEAR(r.left[0], burst[0], 1e-6);
    EXPECT_NEAR(r.left[1], burst[1], 1e-6);
    EXPECT_NEAR(r.left[2], 0.995f * (burst[0] + burst[1]) * 0.5f, 1e-6);
    for (float x : r.left)
        ASSERT_TRUE(std::isfinite(x));
}

TEST(PluckDsp, NinthNoteStealsTheOldestString) {
    // A low string under eight high ones: once a ninth note comes, its
    // fundamental is gone.
    const auto lowStringLevel = [](int notes) {
        auto dsp = makeDsp("pluck", kRate, {{"damp", 0.999f}});
        std::vector<TimedNote> seq{noteOn(0, 36)};
        for (int k = 1; k < notes; ++k)
            seq.push_back(noteOn(100 * k, 83 + k));
        const Rendering r = render(*dsp, 24000, seq);
        const double f0 = kRate / (static_cast<int>(kRate / midiFrequency(36)) - 0.5);
        return toneAmplitude(r.left, f0, kRate, 4800, 14650); // 20 passes of the low string (732.5 samples each)
    };
    const double kept = lowStringLevel(8);
    EXPECT_GT(kept, 0.01);
    EXPECT_LT(lowStringLevel(9), 0.02 * kept);
}

} // namespace
} // namespace quenlar::engine::test
