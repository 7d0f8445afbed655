// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation. prepare (main thread) sizes the string buffers; the
// note chase (noteSound) is control side: an offline job's thread; it allocates.
#include "engine/dsp/PluckDsp.h"

#include <algorithm>

namespace quenlar::engine {

namespace {
enum : std::size_t { GainDb, Damp, Brightness };

// How much more a released string loses per pass.
constexpr float kReleaseDamping = 0.985f;

// Every note sounds for its five seconds, held or released (a release only
// damps the string): the voice ends in the sample its age passes the last one.
class PluckSound final : public NoteSound {
public:
    explicit PluckSound(std::int64_t samples) : samples(samples) {}
    Span span(int, std::int64_t) override { return {samples, samples}; }
    std::int64_t exact(int, std::int64_t) override { return samples; }

private:
    std::int64_t samples;
};
} // namespace

void PluckDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    const std::size_t length = static_cast<std::size_t>(sampleRate / 25.0) + 4;
    for (PluckVoice& voice : voices)
        voice.string.assign(length, 0.0f);
    prepareGain();
    reset();
}

void PluckDsp::reset() {
    pool.clear();
    for (PluckVoice& voice : voices) {
        std::fill(voice.string.begin(), voice.string.end(), 0.0f);
        voice.period = 2;
        voice.index = 0;
        voice.age = 0;
    }
    noise.state = kNoiseSeed;
    snapGain();
}

void PluckDsp::pluck(int v, int note, int velocity) {
    PluckVoice& voice = voices[v];
    const auto length = static_cast<std::uint32_t>(voice.string.size());
    std::uint32_t period = static_cast<std::uint32_t>(sampleRate / noteFrequency(note));
    period = std::min(period, length - 1);
    if (period <= 1)
        period = 2;
    // Noise burst through a one-pole low-pass: brighter plucks keep more highs.
    const float a = std::exp(static_cast<float>(static_cast<double>(param(Brightness)) * -kTwoPi / sampleRate));
    const float level = velocityLevel(velocity);
    float lp = 0.0f;
    for (std::uint32_t k = 0; k < period; ++k) {
        const float n = noise.next();
        lp = std::fma(a, lp, (1.0f - a) * n);
        voice.string[k] = level * 2.0f * lp;
    }
    voice.period = period;
    voice.index = 0;
    voice.age = 0;
}

// One block's constants and the string of each voice.
struct PluckDsp::Renderer {
    PluckDsp& self;
    float heldDamping;
    float releasedDamping;
    std::uint32_t maxAge; // a note lasts at most 5 s
    bool prepared;        // before prepare there are no strings: notes are ignored, the gain still glides

    void noteEvent(const MidiEventCompact& e) {
        if (!NoteEventCursor::isNoteOn(e)) {
            self.pool.noteOff(e.number);
            return;
        }
        if (prepared)
            self.pluck(self.pool.noteOn(e.number), e.number, e.value);
    }
    void beginSample() {}
    void addVoice(Slot& slot, PluckVoice& voice, float& sum) const {
        float* string = voice.string.data();
        const float g = slot.releasing ? releasedDamping : heldDamping;
        const float y = string[voice.index];
        const std::uint32_t next = (voice.index + 1) % voice.period;
        string[voice.index] = flushDenormal(g * (y + string[next]) * 0.5f);
        voice.index = next;
        sum += y;
        if (++voice.age > maxAge)
            slot.active = false;
    }
};

std::uint32_t PluckDsp::lastAge() const { return static_cast<std::uint32_t>(sampleRate * 5.0); }

std::unique_ptr<NoteSound> PluckDsp::noteSound() const {
    return std::make_unique<PluckSound>(static_cast<std::int64_t>(lastAge()) + 1);
}

QUENLAR_KERNEL_BODY void PluckDsp::processBlock(float* const* channels, int numChannels, int numSamples,
                                                const MidiEventCompact* events, int numEvents) {
    const float heldDamping = param(Damp);
    const Renderer renderer{*this, heldDamping, heldDamping * kReleaseDamping,
                            lastAge(), !voices[0].string.empty()};
    renderVoices(renderer, channels, numChannels, numSamples, events, numEvents);
}

QUENLAR_DEFINE_PROCESS_MIDI(PluckDsp)

} // namespace quenlar::engine
