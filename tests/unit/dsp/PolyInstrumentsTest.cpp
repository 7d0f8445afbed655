// "synth", "keys" and "pad": pitch, level at 0 dB, envelopes, voice limits and
// stealing, and release tails after all-notes-off.

#include "InstrumentTestSupport.h"

#include <cmath>
#include <complex>

namespace quenlar::engine::test {
namespace {

// exp(-1 / (rate * ms / 1000)): the per-sample factor of a decay with time constant ms.
double decayPerSample(double ms, double rate = kRate) { return std::exp(-1.0 / (rate * ms * 0.001)); }

// Samples a release takes to fall from 1 below 1e-4, the level at which a voice stops.
int releaseSamples(double ms) { return static_cast<int>(std::ceil(std::log(1e-4) / std::log(decayPerSample(ms)))); }

TEST(SynthDsp, PlaysASineAtTheNotesPitchWithTheVelocityAsAmplitude) {
    struct Case {
        int note;
        int velocity;
        float gainDb;
    };
    for (const Case c : {Case{69, 127, 0.0f}, Case{45, 127, 0.0f}, Case{81, 64, 0.0f}, Case{60, 127, -6.0f}}) {
        SCOPED_TRACE(c.note);
        auto dsp = makeDsp("synth", kRate, {{"gainDb", c.gainDb}});
        const Rendering r = render(*dsp, 24000, {noteOn(0, c.note, c.velocity)});
        const double f = midiFrequency(c.note);
        EXPECT_NEAR(zeroCrossingFrequency(r.left, kRate, 2400, 21600), f, f * 1e-5);
        const double expected = c.velocity / 127.0 * std::pow(10.0, c.gainDb / 20.0);
        EXPECT_NEAR(toneAmplitude(r.left, f, kRate, 2400, 21600), expected, expected * 1e-4);
        EXPECT_EQ(r.left, r.right);
    }
}

TEST(SynthDsp, AttackRisesLinearlyOverAttackMs) {
    for (float attackMs : {5.0f, 20.0f}) {
        SCOPED_TRACE(attackMs);
        auto dsp = makeDsp("synth", kRate, {{"gainDb", 0.0f}, {"attackMs", attackMs}});
        const Rendering r = render(*dsp, 4800, {noteOn(0, 69)});
        const double attackSamples = attackMs * 0.001 * kRate;
        const double w = kTestTwoPi * 440.0 / kRate;
        for (int i = 1; i < 4800; ++i) {
            // Sample i carries the envelope after i + 1 steps and the phase after i.
            const double envelope = std::min((i + 1) / attackSamples, 1.0);
            // The envelope is a float sum of steps: allow its rounding to build up.
            ASSERT_NEAR(r.left[i], envelope * std::sin(w * i), 1e-5) << i;
        }
    }
}

TEST(SynthAndPad, ReleaseDecaysExponentiallyAndStopsBelowMinus80Db) {
    struct Case {
        const char* type;
        float releaseMs;
    };
    for (const Case c : {Case{"synth", 80.0f}, Case{"synth", 300.0f}, Case{"pad", 50.0f}}) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.releaseMs));
        auto dsp = makeDsp(c.type, kRate, {{"gainDb", 0.0f}, {"attackMs", 1.0f}, {"releaseMs", c.releaseMs}});
        dsp->setParam("detune", 0.0f); // the pad's saws in tune, so its level does not beat
        constexpr int kOff = 9600;
        const int tail = releaseSamples(c.releaseMs);
        const Rendering r = render(*dsp, kOff + tail + 4800, {noteOn(0, 69), noteOff(kOff, 69)});
        // The voice's last sound is the sample before its envelope drops below
        // 1e-4 (within the rounding of that many float multiplications).
        EXPECT_NEAR(lastNonZero(r.left), kOff + tail - 2, 2 + tail * 1e-3);
        // One time constant after the note-off the level is 1/e of the held level
        // (windows of 11 whole periods of 440 Hz).
        const int tau = static_cast<int>(c.releaseMs * 0.001 * kRate);
        const double held = toneAmplitude(r.left, 440.0, kRate, kOff - 1200, 1200);
        const double later = toneAmplitude(r.left, 440.0, kRate, kOff + tau - 600, 1200);
        EXPECT_NEAR(later / held, std::exp(-1.0), 0.01);
    }
}

// exp(i 2 pi x)
std::complex<double> turn(double x) { return std::polar(1.0, kTestTwoPi * x); }

TEST(PadDsp, FundamentalFollowsTheSawsAndTheOnePoleLowPass) {
    // Without detune the three saws (phases 0, 0.33 and 0.61) run at the note's
    // frequency. A saw 2*phase - 1 has a fundamental of amplitude 2/pi; the three
    // fundamentals add as phasors and are divided by 3; then the one-pole low-pass
    // y = (1 - p) s + p y' with p = exp(-2 pi cutoff / rate) scales it by
    // (1 - p) / |1 - p exp(-i w)|.
    for (float cutoff : {1800.0f, 600.0f, 12000.0f}) {
        SCOPED_TRACE(cutoff);
        auto dsp = makeDsp("pad", kRate,
                           {{"gainDb", 0.0f}, {"attackMs", 1.0f}, {"detune", 0.0f}, {"cutoffHz", cutoff}});
        const Rendering r = render(*dsp, 36000, {noteOn(0, 69)});
        const double p = std::exp(-kTestTwoPi * cutoff / kRate);
        const double w = kTestTwoPi * 440.0 / kRate;
        const double lowPass = (1.0 - p) / std::abs(1.0 - p * std::polar(1.0, -w));
        const double saws = std::abs(turn(0.0) + turn(0.33) + turn(0.61)) / 3.0 * (2.0 / M_PI);
        // 110 whole periods of 440 Hz.
        EXPECT_NEAR(toneAmplitude(r.left, 440.0, kRate, 12000, 12000), saws * lowPass, saws * lowPass * 5e-3);
        EXPECT_NEAR(measuredPitch(r.left, kRate, 440.0, 12000, 12000), 440.0, 440.0 * 1e-4);
        EXPECT_EQ(r.left, r.right);
    }
}

TEST(PadDsp, AttackRampsLinearlyOverAttackMs) {
    auto dsp = makeDsp("pad", kRate, {{"gainDb", 0.0f}, {"detune", 0.0f}}); // default attack 800 ms
    const Rendering r = render(*dsp, 57600, {noteOn(0, 69)});
    const double steady = toneAmplitude(r.left, 440.0, kRate, 45600, 12000);
    // Windows of 11 periods centred at 200 ms and 400 ms: a quarter and half of the ramp.
    EXPECT_NEAR(toneAmplitude(r.left, 440.0, kRate, 9600 - 600, 1200) / steady, 0.25, 0.01);
    EXPECT_NEAR(toneAmplitude(r.left, 440.0, kRate, 19200 - 600, 1200) / steady, 0.5, 0.01);
}

TEST(PadDsp, DetuneSpreadsTheOuterSawsAroundThePitch) {
    // With detune d the outer saws run at (1 - d) f and (1 + d) f: the three
    // fundamentals beat, so the level of the sum swings with period 1 / (d f).
    auto dsp = makeDsp("pad", kRate, {{"gainDb", 0.0f}, {"attackMs", 1.0f}, {"detune", 0.02f}});
    const Rendering r = render(*dsp, 62400, {noteOn(0, 69)});
    const double f = 440.0, d = 0.02;
    for (double spread : {1.0 - d, 1.0 + d}) {
        // Each outer saw's fundamental alone: a third of 2/pi, low-passed. Over
        // 1.25 s the three fundamentals (8.8 Hz apart) are orthogonal.
        const double p = std::exp(-kTestTwoPi * 1800.0 / kRate);
        const double w = kTestTwoPi * f * spread / kRate;
        const double expected = (2.0 / M_PI) / 3.0 * (1.0 - p) / std::abs(1.0 - p * std::polar(1.0, -w));
        EXPECT_NEAR(toneAmplitude(r.left, f * spread, kRate, 2400, 60000), expected, expected * 0.01) << spread;
    }
}

// Fundamental of the FM tone sin(c + I sin c): by the Jacobi-Anger expansion,
// J0(I) - J2(I) (the n = 0 and n = -2 sidebands land on the carrier).
double fmFundamental(double index) { return std::cyl_bessel_j(0.0, index) - std::cyl_bessel_j(2.0, index); }

TEST(KeysDsp, StartsAtFullLevelAndDecaysWithDecayMsThenReleaseMs) {
    // Per sample the tone envelope is multiplied by exp(-1/(rate decayMs)) while
    // held and exp(-1/(rate releaseMs)) once released; the FM index
    // (modulation * brightness * velocity) decays with 0.35 decayMs.
    constexpr double kDecayMs = 4000.0, kReleaseMs = 150.0, kBrightness = 0.5;
    constexpr int kOff = 48000;
    auto dsp = makeDsp("keys", kRate,
                       {{"gainDb", 0.0f}, {"brightness", static_cast<float>(kBrightness)},
                        {"decayMs", static_cast<float>(kDecayMs)}, {"releaseMs", static_cast<float>(kReleaseMs)}});
    const Rendering r = render(*dsp, 60000, {noteOn(0, 69), noteOff(kOff, 69)});

    const auto expectedFundamental = [&](int start, int count) {
        double sum = 0;
        for (int i = start; i < start + count; ++i) {
            const int steps = i + 1;
            const double amplitude = i < kOff ? std::pow(decayPerSample(kDecayMs), steps)
                                              : std::pow(decayPerSample(kDecayMs), kOff) *
                                                    std::pow(decayPerSample(kReleaseMs), steps - kOff);
            const double modulation = std::pow(decayPerSample(kDecayMs * 0.35), steps);
            sum += amplitude * fmFundamental(modulation * kBrightness);
        }
        return sum / count;
    };
    // Windows of 11 whole periods: the start (no attack), a second later, and
    // 100 ms into the release.
    for (int start : {0, 46800, kOff + 4800 - 600}) {
        const double expected = expectedFundamental(start, 1200);
        EXPECT_NEAR(toneAmplitude(r.left, 440.0, kRate, start, 1200), expected, expected * 2e-3) << start;
    }
    EXPECT_NEAR(measuredPitch(r.left, kRate, 440.0, 0, 9600), 440.0, 440.0 * 1e-4);
    EXPECT_EQ(r.left, r.right);
}

TEST(KeysDsp, PitchFollowsTheNote) {
    for (int note : {48, 60, 72}) {
        auto dsp = makeDsp("keys", kRate, {{"gainDb", 0.0f}});
        const Rendering r = render(*dsp, 24000, {noteOn(0, note)});
        const double f = midiFrequency(note);
        EXPECT_NEAR(measuredPitch(r.left, kRate, f, 0, 12000), f, f * 1e-4) << note;
    }
}

struct PoolCase {
    const char* type;
    int voices;
    std::initializer_list<std::pair<const char*, float>> params;
};

const PoolCase kPoolCases[] = {
    {"synth", 16, {{"gainDb", 0.0f}, {"releaseMs", 5.0f}}},
    {"keys", 16, {{"gainDb", 0.0f}, {"decayMs", 4000.0f}, {"releaseMs", 5.0f}}},
    {"pad", 8, {{"gainDb", 0.0f}, {"attackMs", 1.0f}, {"releaseMs", 10.0f}, {"detune", 0.0f}}},
};

TEST(PolyInstruments, OneNoteMoreThanTheVoicesStealsTheOldestEvenWhileHeld) {
    for (const PoolCase& c : kPoolCases) {
        SCOPED_TRACE(c.type);
        // voices + 1 notes, each 10 samples after the previous, all held.
        std::vector<TimedNote> chord;
        for (int k = 0; k <= c.voices; ++k)
            chord.push_back(noteOn(10 * k, 40 + k));
        constexpr int kOff = 4800;

        // Releasing every note but the first leaves silence: the first note lost its voice.
        std::vector<TimedNote> allButFirst = chord;
        for (int k = 1; k <= c.voices; ++k)
            allButFirst.push_back(noteOff(kOff, 40 + k));
        auto a = makeDsp(c.type, kRate, c.params);
        const Rendering ra = render(*a, 24000, allButFirst);
        EXPECT_GT(rms(ra.left, 0, kOff), 0.1);
        EXPECT_LT(lastNonZero(ra.left), 12000);

        // Releasing every note but the last leaves the last one sounding alone, at its pitch.
        std::vector<TimedNote> allButLast = chord;
        for (int k = 0; k < c.voices; ++k)
            allButLast.push_back(noteOff(kOff, 40 + k));
        auto b = makeDsp(c.type, kRate, c.params);
        const Rendering rb = render(*b, 24000, allButLast);
        const double f = midiFrequency(40 + c.voices);
        EXPECT_NEAR(measuredPitch(rb.left, kRate, f, 12000, 9600), f, f * 1e-4);
        if (std::string(c.type) == "synth")
            EXPECT_NEAR(toneAmplitude(rb.left, midiFrequency(40 + c.voices), kRate, 12000, 9600), 1.0, 1e-3);
    }
}

TEST(PolyInstruments, TheSameNoteTwiceTakesTwoVoicesAndOneNoteOffReleasesBoth) {
    auto dsp = makeDsp("synth", kRate, {{"gainDb", 0.0f}, {"releaseMs", 5.0f}});
    // Both voices start in phase, so the level doubles until the one note-off.
    const Rendering r = render(*dsp, 9600, {noteOn(0, 69), noteOn(0, 69), noteOff(4800, 69)});
    EXPECT_NEAR(toneAmplitude(r.left, 440.0, kRate, 1200, 1200), 2.0, 2e-3);
    EXPECT_LT(lastNonZero(r.left), 4800 + releaseSamples(5.0));
}

TEST(PolyInstruments, NoteOffOfANoteNotSoundingChangesNothing) {
    for (const PoolCase& c : kPoolCases) {
        SCOPED_TRACE(c.type);
        auto a = makeDsp(c.type, kRate, c.params);
        auto b = makeDsp(c.type, kRate, c.params);
        const Rendering ra = render(*a, 4800, {noteOn(0, 60)});
        const Rendering rb = render(*b, 4800, {noteOn(0, 60), noteOff(100, 61), noteOff(200, 72)});
        EXPECT_EQ(ra.left, rb.left);
    }
}

TEST(PolyInstruments, NoteOnAndNoteOffAtTheSameOffsetStartAndReleaseInOneSample) {
    auto dsp = makeDsp("synth", kRate, {{"gainDb", 0.0f}, {"attackMs", 1.0f}, {"releaseMs", 5.0f}});
    // Released at once, the voice's envelope (0 after the note-on) falls below 1e-4
    // in its first sample: nothing sounds.
    const Rendering r = render(*dsp, 2400, {noteOn(100, 69), noteOff(100, 69)});
    EXPECT_EQ(lastNonZero(r.left), -1);
}

} // namespace
} // namespace quenlar::engine::test
