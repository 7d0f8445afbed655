// What the instruments say about how long their notes sound, against what
// they play: the offline note chase decides from these lengths which notes
// a job that starts late replays.

#include "InstrumentTestSupport.h"

#include "engine/dsp/DecayCount.h"

#include <random>

namespace quenlar::engine::test {
namespace {

// noteSoundSamples counts from the note-on to the first sample at which a
// note-on finds the voice free. A synth, keys or pad voice adds nothing in the
// sample it ends in, so it last sounds two samples before that; a drum hit or
// a plucked string sounds in its last sample, one before.
struct SoundCase {
    const char* type;
    std::initializer_list<std::pair<const char*, float>> params;
    int note;
    std::int64_t held; // IDsp::kSoundsOn: never released
    int lastBeforeFree;
};

TEST(NoteSound, EachInstrumentSaysToTheSampleWhenItsVoiceFallsFree) {
    const SoundCase cases[] = {
        {"synth", {}, 69, 0, 2},
        {"synth", {}, 69, 1, 2},
        {"synth", {}, 69, 100, 2},            // released inside its 5 ms attack
        {"synth", {}, 69, 5000, 2},           // released at full level
        {"synth", {{"attackMs", 200.0f}, {"releaseMs", 900.0f}}, 50, 7001, 2},
        {"pad", {}, 48, 3000, 2},             // inside its 800 ms attack
        {"pad", {{"attackMs", 5.0f}, {"releaseMs", 300.0f}}, 57, 2000, 2},
        {"pad", {{"releaseMs", 2500.0f}}, 60, 50000, 2},
        {"keys", {}, 60, 0, 2},
        {"keys", {}, 60, 7000, 2},
        {"keys", {{"decayMs", 150.0f}, {"releaseMs", 2000.0f}}, 72, 9000, 2},
        {"keys", {{"decayMs", 150.0f}}, 72, IDsp::kSoundsOn, 2}, // decays while held
        {"drumkit", {}, 37, 10, 1},
        {"drumkit", {}, 42, 10, 1},
        {"drumkit", {{"decay", 0.7f}}, 46, 10, 1},
        {"drumkit", {}, 49, 10, 1},
        {"drumkit", {}, 60, 10, 1},
        {"pluck", {}, 45, 300, 1},
    };
    for (const SoundCase& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " note " + std::to_string(c.note) + " held " + std::to_string(c.held));
        auto dsp = makeDsp(c.type, kRate, c.params);
        const std::int64_t sound = dsp->noteSoundSamples(c.note, c.held, kRate);
        ASSERT_LT(sound, 40 * static_cast<std::int64_t>(kRate));
        std::vector<TimedNote> notes{noteOn(0, c.note, 100)};
        if (c.held != IDsp::kSoundsOn)
            notes.push_back(noteOff(c.held, c.note));
        const Rendering r = render(*dsp, static_cast<int>(sound) + 2000, notes, 512);
        EXPECT_EQ(lastNonZero(r.left) + c.lastBeforeFree, sound);
    }
}

TEST(NoteSound, DecayBoundsHoldTheCountedDecay) {
    // Any factor and start level: the count of x <- x * factor (single
    // precision) until x < 1e-4 lies within the bounds, and is what stepping gives.
    std::mt19937 rng(81);
    std::uniform_real_distribution<double> seconds(0.0005, 3.0);
    std::uniform_real_distribution<float> level(0.0f, 1.0f);
    for (int k = 0; k < 200; ++k) {
        const float factor = static_cast<float>(std::exp(-1.0 / (seconds(rng) * kRate)));
        const float from = k % 5 == 0 ? 1.0f : level(rng);
        DecayCount count(factor, 1e-4f);
        const NoteSound::Span bounds = count.bounds(from);
        std::int64_t steps = 0;
        for (float x = from; steps == 0 || !(x < 1e-4f);) {
            x *= factor;
            ++steps;
        }
        EXPECT_EQ(count.exact(from), steps) << factor << " " << from;
        EXPECT_LE(bounds.least, steps) << factor << " " << from;
        EXPECT_GE(bounds.most, steps) << factor << " " << from;
        EXPECT_LT(bounds.most - bounds.least, steps / 50 + 8) << factor << " " << from;
    }
}

} // namespace
} // namespace quenlar::engine::test
