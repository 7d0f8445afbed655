// "drumkit": the note map, pitches, tune, decay times, one-shot hits and voice stealing.

#include "InstrumentTestSupport.h"

#include <cmath>

namespace quenlar::engine::test {
namespace {

std::shared_ptr<IDsp> drums(float tune = 0.0f, float decay = 1.0f) {
    return makeDsp("drumkit", kRate, {{"gainDb", 0.0f}, {"tune", tune}, {"decay", decay}});
}

TEST(DrumKitDsp, EveryHitEndsAtItsKindsFixedLength) {
    // A hit sounds while t = n / rate has not passed its end: its last sample
    // is n = end * rate (the first with t > end, after which it stops).
    struct Case {
        int note;
        double endSeconds;        // at decay 1
        bool scalesWithDecay;     // the hi-hats' lengths follow `decay`
    };
    const Case cases[] = {
        {0, 1.2, false},  {36, 1.2, false},  {37, 0.1, false},  {38, 0.5, false},  {40, 0.5, false},
        {39, 0.45, false}, {41, 0.9, false}, {48, 0.9, false},  {50, 0.9, false},  {42, 0.27, true},
        {44, 0.27, true}, {46, 1.68, true},  {49, 3.0, false},  {51, 3.0, false},  {57, 3.0, false},
        {59, 3.0, false}, {52, 0.3, false},  {58, 0.3, false},  {60, 0.3, false},  {127, 0.3, false},
    };
    for (float decay : {1.0f, 2.0f}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("note " + std::to_string(c.note) + " decay " + std::to_string(decay));
            auto dsp = drums(0.0f, decay);
            const Rendering r = render(*dsp, 7 * 48000, {noteOn(0, c.note)});
            const double end = c.endSeconds * (c.scalesWithDecay ? decay : 1.0);
            EXPECT_NEAR(lastNonZero(r.left), end * kRate, 2.0);
            EXPECT_EQ(r.left, r.right);
        }
    }
}

TEST(DrumKitDsp, PitchedHitsFollowTheNoteMapAndTune) {
    struct Case {
        int note;
        float tune;
        double hz;      // the pitch once the hit's sweep has settled
        double from, to; // measured between these times (s)
    };
    const Case cases[] = {
        {60, 0.0f, 400.0, 0.002, 0.1},   // plain tone: 400 + 60 (note mod 12)
        {71, 0.0f, 1060.0, 0.002, 0.1},
        {53, 0.0f, 700.0, 0.002, 0.1},
        {60, 12.0f, 800.0, 0.002, 0.1},  // tune 12 doubles every pitch
        {60, -12.0f, 200.0, 0.002, 0.1},
        {48, 0.0f, 168.0, 0.3, 0.6},     // tom: 70 + 14 (note - 41), after its 30 ms sweep
        {41, 0.0f, 70.0, 0.3, 0.6},
        {48, 12.0f, 336.0, 0.3, 0.6},
        {36, 0.0f, 48.0, 0.5, 1.0},      // kick: sweeps down to 48 Hz
        {0, 0.0f, 48.0, 0.5, 1.0},
        {36, 12.0f, 96.0, 0.5, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("note " + std::to_string(c.note) + " tune " + std::to_string(c.tune));
        auto dsp = drums(c.tune);
        const Rendering r = render(*dsp, 48000, {noteOn(0, c.note)});
        const int from = static_cast<int>(c.from * kRate), count = static_cast<int>((c.to - c.from) * kRate);
        EXPECT_NEAR(zeroCrossingFrequency(r.left, kRate, from, count), c.hz, c.hz * 2e-3);
    }
}

TEST(DrumKitDsp, KickStartsItsSweepAt158HzTimesTheTune) {
    // The pitch is k (48 + 110 exp(-t / 50 ms)), from 158 k Hz down to 48 k Hz:
    // the output's sign follows the sine of that pitch's running phase.
    for (float tune : {0.0f, 12.0f}) {
        auto dsp = drums(tune);
        const Rendering r = render(*dsp, 4800, {noteOn(0, 36)});
        const double k = std::pow(2.0, tune / 12.0);
        double phase = 0.0;
        int agreeing = 0, counted = 0;
        for (int n = 0; n < 2400; ++n) {
            const double t = n / kRate;
            phase += kTestTwoPi * k * (48.0 + 110.0 * std::exp(-t / 0.05)) / kRate;
            if (n > 200 && std::fabs(std::sin(phase)) > 0.2) {
                ++counted;
                agreeing += (std::sin(phase) > 0) == (r.left[n] > 0);
            }
        }
        EXPECT_EQ(agreeing, counted) << tune;
    }
}

TEST(DrumKitDsp, PlainToneStartsAtTheVelocityAndDecaysWithDecay) {
    for (float decay : {1.0f, 0.5f, 2.0f}) {
        SCOPED_TRACE(decay);
        auto dsp = drums(0.0f, decay);
        const Rendering r = render(*dsp, 14400, {noteOn(0, 60, 127)});
        // exp(-t / (decay * 50 ms)) * sin, over whole periods of 400 Hz (120 samples).
        const auto expected = [&](int start, int count) {
            double sum = 0;
            for (int i = start; i < start + count; ++i)
                sum += std::exp(-(i / kRate) / (decay * 0.05));
            return sum / count;
        };
        for (int start : {0, 2400, 4800}) {
            const double e = expected(start, 480);
            EXPECT_NEAR(toneAmplitude(r.left, 400.0, kRate, start, 480), e, e * 3e-3) << start;
        }
    }
}

TEST(DrumKitDsp, OpenHiHatNoiseDecaysWith280MillisecondsTimesDecay) {
    for (float decay : {1.0f, 2.0f}) {
        auto dsp = drums(0.0f, decay);
        const Rendering r = render(*dsp, 48000, {noteOn(0, 46)});
        const int tau = static_cast<int>(0.28 * decay * kRate);
        // Level ratio one time constant apart, over 20 ms windows of the noise.
        const double ratio = rms(r.left, 2400 + tau, 960) / rms(r.left, 2400, 960);
        EXPECT_NEAR(ratio, std::exp(-1.0), 0.04) << decay;
    }
}

TEST(DrumKitDsp, HitsAreOneShotsThatRepeatExactly) {
    const std::vector<TimedNote> hits{noteOn(0, 38), noteOn(48000, 38)};
    auto plain = drums();
    const Rendering a = render(*plain, 96000, hits);
    // The same note at the same velocity gives the same samples again (noise seeded from the note).
    EXPECT_TRUE(std::equal(a.left.begin(), a.left.begin() + 48000, a.left.begin() + 48000));
    EXPECT_GT(rms(a.left, 0, 4800), 0.01);

    // Note-offs, zero-velocity note-ons and all-notes-off never shorten a hit.
    auto other = drums();
    std::vector<TimedNote> withOffs = hits;
    withOffs.push_back(noteOff(100, 38));
    withOffs.push_back(noteOn(200, 38, 0));
    const Rendering b = renderWith(*other, 96000, withOffs, 256, [&](int start) {
        if (start == 256 || start == 48128)
            other->allNotesOff();
    });
    EXPECT_EQ(b.left, a.left);
}

TEST(DrumKitDsp, NinthHitReplacesTheOldest) {
    // Eight cymbals (3 s each) fill the voices; a ninth hit at 1 s takes the first one's voice.
    std::vector<TimedNote> eight;
    for (int k = 0; k < 8; ++k)
        eight.push_back(noteOn(100 * k, k % 2 == 0 ? 49 : 57));
    const TimedNote ninth = noteOn(48000, 60);

    std::vector<TimedNote> all = eight;
    all.push_back(ninth);
    std::vector<TimedNote> withoutFirst(eight.begin() + 1, eight.end());
    withoutFirst.push_back(ninth);

    auto a = drums();
    auto b = drums();
    const Rendering ra = render(*a, 72000, all);
    const Rendering rb = render(*b, 72000, withoutFirst);
    // From the ninth hit on, the first cymbal is gone: the same as never having played it
    // (up to the order in which the voices are summed).
    for (int i = 48000; i < 72000; ++i)
        ASSERT_NEAR(ra.left[i], rb.left[i], 1e-6) << i;
    // Before it, the first cymbal was sounding.
    double difference = 0;
    for (int i = 24000; i < 28800; ++i)
        difference += std::fabs(ra.left[i] - rb.left[i]);
    EXPECT_GT(difference / 4800, 1e-3);
}

} // namespace
} // namespace quenlar::engine::test
