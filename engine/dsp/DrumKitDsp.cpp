// Real-time code: process and processMidi run on the audio thread or a mix worker;
// no locks, no allocation. The note chase (noteSound, notesSoundingAt) is control
// side: an offline job's thread, before its first block; it allocates.
#include "engine/dsp/DrumKitDsp.h"

#include "engine/dsp/NoteEventCursor.h"
#include "engine/dsp/NoteSound.h"
#include "engine/dsp/StereoChannels.h"
#include "engine/dsp/VoiceChase.h"

namespace quenlar::engine {

namespace {
// Indices into kParams, in table order.
enum : std::size_t { GainDb, Tune, Decay };

// XORed with note * 256 to seed a hit's noise, so each note number gets a fixed, distinct noise
// sequence.
constexpr std::uint32_t kNoiseKey = 0x9E3779B9u;

// Samples from a hit until a note-on finds its voice free: the voice renders
// t = counter / rate from 0 and ends after the first sample whose t exceeds
// the hit's length, as render() compares them.
std::int64_t hitSamples(float seconds, double sampleRate) {
    const float rate = static_cast<float>(sampleRate);
    // Starts 4 samples below floor(seconds * rate), never below 0, then climbs until the same
    // float comparison render uses succeeds. Example: 0.1 s at 48000 starts at 4796; 4800 / 48000
    // equals 0.1f and is not greater, so the scan stops at 4801. That gives 4802 samples, because
    // render still plays the sample whose t first exceeds the length.
    auto counter = static_cast<std::uint32_t>(std::max(0.0, std::floor(static_cast<double>(seconds) * rate) - 4.0));
    while (!(static_cast<float>(counter) / rate > seconds) && counter < 0xFFFFFFFFu)
        ++counter;
    return static_cast<std::int64_t>(counter) + 1;
}

// Every hit plays to its end, whatever its note-off.
class HitSound final : public NoteSound {
public:
    // Precomputes the length of every Kind at one decay scale and rate, indexed by Kind (Tone + 1
    // = 9 entries).
    HitSound(float decayScale, double sampleRate) {
        for (int kind = 0; kind < static_cast<int>(samples.size()); ++kind)
            samples[static_cast<std::size_t>(kind)] =
                hitSamples(DrumKitDsp::hitSeconds(static_cast<DrumKitDsp::Kind>(kind), decayScale), sampleRate);
    }
    // Both bounds are the exact length, since a hit's length never depends on how long the note
    // was held.
    Span span(int note, std::int64_t held) override {
        const std::int64_t n = exact(note, held);
        return {n, n};
    }
    std::int64_t exact(int note, std::int64_t) override {
        return samples[static_cast<std::size_t>(DrumKitDsp::kindOf(note))];
    }

private:
    std::array<std::int64_t, DrumKitDsp::Tone + 1> samples{};
};
} // namespace

// Notes up to 36 (35 included) are all kicks. Any note not listed, such as 60, plays a plain tone.
DrumKitDsp::Kind DrumKitDsp::kindOf(int note) {
    if (note <= 36)
        return Kick;
    switch (note) {
    case 37: return Rim;
    case 38:
    case 40: return Snare;
    case 39: return Clap;
    case 41:
    case 43:
    case 45:
    case 47:
    case 48:
    case 50: return Tom;
    case 42:
    case 44: return ClosedHat;
    case 46: return OpenHat;
    case 49:
    case 51:
    case 57:
    case 59: return Cymbal;
    default: return Tone;
    }
}

// Toms rise 14 Hz per note from 70 Hz at note 41, so note 50 gives 196 Hz. Tones take 400 + 60 Hz
// per pitch class, so note 60 gives 400 Hz and note 71 gives 1060 Hz.
float DrumKitDsp::toneOf(int note) {
    switch (kindOf(note)) {
    case Tom: return static_cast<float>(70 + 14 * (note - 41));
    case Tone: return static_cast<float>(400 + 60 * (note % 12));
    default: return 100.0f;
    }
}

// Only the hats' lengths scale with the decay: six of their time constants. For example, the
// closed hat at scale 1 lasts 6 * 0.045 = 0.27 s. Every other kind ends at a fixed time.
float DrumKitDsp::hitSeconds(Kind kind, float D) {
    switch (kind) {
    case Kick: return 1.2f;
    case Rim: return 0.1f;
    case Snare: return 0.5f;
    case Clap: return 0.45f;
    case Tom: return 0.9f;
    case ClosedHat: return 6.0f * kClosedHatSeconds * D;
    case OpenHat: return 6.0f * kOpenHatSeconds * D;
    case Cymbal: return 3.0f;
    case Tone: return 0.3f;
    }
    return 0.0f;
}

// Builds the hit lengths from the stored rate rather than the argument, so the chase uses the same
// rate render plays at.
std::vector<bool> DrumKitDsp::notesSoundingAt(const std::vector<NoteStart>& notes, std::int64_t at, double) const {
    HitSound sound(param(Decay), sampleRate);
    return chaseVoices<kVoices>(sound, notes, at);
}

std::int64_t DrumKitDsp::noteSoundSamples(int note, std::int64_t heldSamples, double) const {
    return HitSound(param(Decay), sampleRate).exact(note, heldSamples);
}

void DrumKitDsp::prepare(double rate, int) {
    storeSampleRate(rate);
    // The 15 ms coefficient needs the stored rate, so it is computed after storeSampleRate.
    gain.coefficient = smoothingCoefficient(msToSeconds(15.0f), sampleRate);
    reset();
}

void DrumKitDsp::reset() {
    pool.clear();
    voices.fill(Voice{});
    // Snapping puts the gain straight at its target, so playback after a reset does not ramp from
    // an older gain.
    gain.snap(dbToGain(param(GainDb)));
}

// t is taken before the counter advances, so a hit's first sample renders at t = 0.
QUENLAR_KERNEL_BODY float DrumKitDsp::render(Voice& v, bool& active, float k, float D) {
    const float t = static_cast<float>(v.counter) / static_cast<float>(sampleRate);
    ++v.counter;
    const auto sine = [&](float frequency) {
        // The phase advances before the sine is taken, so the first sample is one step into the
        // wave, not sin(0).
        v.phase += kTwoPi * frequency / sampleRate;
        return static_cast<float>(std::sin(v.phase));
    };

    float x = 0.0f;
    switch (v.kind) {
    case Kick: {
        // The kick's pitch falls from 158 Hz (110 + 48) toward 48 Hz with a 50 ms constant, all
        // scaled by the tune factor.
        const float s = sine(k * std::fma(110.0f, std::exp(-t / 0.05f), 48.0f));
        x = std::tanh(s * 1.8f) * std::exp(-t / (D * 0.35f));
        if (t < 0.003f)
            x += (1.0f - t / 0.003f) * v.noise.next() * 0.4f;
        break;
    }
    case Rim: {
        const float s = sine(k * 1720.0f);
        const float n = v.noise.next();
        x = std::exp(-t / (D * 0.002f)) * n * 0.5f + std::exp(-t / (D * 0.006f)) * s;
        break;
    }
    case Snare: {
        const float s = sine(k * 185.0f);
        const float n = v.noise.next();
        // A one-pole low-pass of the noise; n minus it is the high-passed noise used below.
        v.noiseFilter = std::fma(n, 0.3f, v.noiseFilter * 0.7f);
        x = std::exp(-t / (D * 0.11f)) * (n - v.noiseFilter) * 1.4f + std::exp(-t / (D * 0.05f)) * s * 0.5f;
        break;
    }
    case Clap: {
        const float n = v.noise.next();
        v.noiseFilter = std::fma(n, 0.15f, v.noiseFilter * 0.85f);
        // A decaying body under three quick claps 12 ms apart.
        float env = 0.6f * std::exp(-t / (D * 0.1f)) + std::exp(-t / 0.007f);
        if (t >= 0.012f)
            env += std::exp(-(t - 0.012f) / 0.007f);
        if (t >= 0.024f)
            env += std::exp(-(t - 0.024f) / 0.007f);
        x = (n - v.noiseFilter) * env * 0.9f;
        break;
    }
    case Tom: {
        // Starts at 1.6 times the tom's tone and glides down to it with a 30 ms constant.
        const float s = sine(k * v.tone * std::fma(0.6f, std::exp(-t / 0.03f), 1.0f));
        x = std::exp(-t / (D * 0.25f)) * s;
        break;
    }
    case ClosedHat:
    case OpenHat: {
        const float length = v.kind == ClosedHat ? kClosedHatSeconds : kOpenHatSeconds;
        const float n = v.noise.next();
        v.noiseFilter = std::fma(n, 0.5f, v.noiseFilter * 0.5f);
        // The time constant here is the same length * D that hitSeconds multiplies by six, so a
        // hat stops once it has fallen to about exp(-6) of its start.
        x = std::exp(-t / (length * D)) * (n - v.noiseFilter) * 0.8f;
        break;
    }
    case Cymbal: {
        const float n = v.noise.next();
        v.noiseFilter = std::fma(n, 0.6f, v.noiseFilter * 0.4f);
        const float s = sine(k * 2060.0f);
        x = std::exp(-t / (D * 0.3f)) * s * 0.25f + std::exp(-t / (D * 0.7f)) * (n - v.noiseFilter) * 0.6f;
        break;
    }
    case Tone: {
        const float s = sine(v.tone * k);
        x = std::exp(-t / (D * 0.05f)) * s;
        break;
    }
    }
    // The flag is cleared after this sample is computed, so the sample that crosses the length
    // still sounds. This is the count hitSamples reproduces.
    if (t > hitSeconds(v.kind, D))
        active = false;
    return x * v.velocity;
}

QUENLAR_KERNEL_BODY void DrumKitDsp::processBlock(float* const* channels, int numChannels, int numSamples,
                                                const MidiEventCompact* events, int numEvents) {
    if (numSamples <= 0)
        return;
    const StereoChannels io(channels, numChannels);
    const float gainTarget = dbToGain(param(GainDb));
    // Tune is in semitones: +12 doubles every pitch, -12 halves it.
    const float tuneFactor = ::exp2f(param(Tune) / 12.0f);
    const float decayScale = param(Decay);

    NoteEventCursor cursor(events, numEvents);
    const auto apply = [&](const MidiEventCompact& e) {
        if (!NoteEventCursor::isNoteOn(e))
            return; // hits always play to their end
        // A retriggered or stolen slot gets a fresh Voice, so its counter, phase and filter all
        // restart from zero.
        const int slot = pool.noteOn(e.number);
        Voice& voice = voices[slot];
        voice = Voice{};
        voice.kind = kindOf(e.number);
        voice.velocity = velocityLevel(e.value);
        voice.tone = toneOf(e.number);
        voice.noise.state = (static_cast<std::uint32_t>(e.number) * 256u) ^ kNoiseKey;
    };

    for (int i = 0; i < numSamples; ++i) {
        // Events due at sample i are applied before sample i renders, so a hit starts exactly on
        // its event's sample.
        cursor.applyDue(i, apply);
        float sum = 0.0f;
        for (int v = 0; v < kVoices; ++v) {
            auto& slot = pool[v];
            if (slot.active)
                sum += render(voices[v], slot.active, tuneFactor, decayScale);
        }
        // The mono sum is added into every present channel, on top of what the buffers already
        // hold.
        const float out = sum * gain.step(gainTarget);
        for (float* ch : io.ch)
            if (ch != nullptr)
                ch[i] += out;
    }
}

QUENLAR_DEFINE_PROCESS_MIDI(DrumKitDsp)

} // namespace quenlar::engine
