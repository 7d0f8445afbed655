// Real-time code (audio thread): no lock, no allocation.
#include "engine/render/Metronome.h"

#include "engine/render/TempoTable.h"

#include <cmath>

namespace quenlar::engine {

namespace {

// A fixed hash of the sample index, so a click's noise is the same each time it sounds: the top 32
// bits of the mixed product, read as a signed integer and divided by 2^31, give a value in [-1,
// 1).
float noise(std::int64_t n) noexcept {
    const std::uint64_t h = static_cast<std::uint64_t>(n) * 0x5851f42d4c957f2dULL + 0x14057b7ef767814fULL;
    const std::uint64_t m = (h ^ (h >> 33)) * 0xff51afd7ed558ccdULL;
    return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(m >> 32))) / 2147483648.0f;
}

// NaN and infinities fail isfinite, and a zero or negative length would make the beat count
// infinite or run backwards, so callers click nothing then.
bool validBeat(double samplesPerBeat) noexcept { return std::isfinite(samplesPerBeat) && samplesPerBeat > 0.0; }

// Adds one click sample at index i of the output.
void addClick(const ClickOut& out, std::int64_t i, float v) noexcept {
    // Each side is optional: a null side is skipped, so the click still sounds on the one that is
    // present.
    const float s = v * out.level;
    if (out.left != nullptr)
        out.left[i] += s;
    if (out.right != nullptr)
        out.right[i] += s;
}

} // namespace

// Sounds 1 to 3 last a fixed time, so their length scales with the rate; at 48000 Hz sound 2 lasts
// 2880 samples. The default beep is 1400 samples at any rate, matching its envelope in clickVoice,
// which reaches zero at n = 1400.
std::int64_t clickLength(int sound, double sampleRate) noexcept {
    switch (sound) {
    case 1:
        return static_cast<std::int64_t>(sampleRate * 0.03);
    case 2:
        return static_cast<std::int64_t>(sampleRate * 0.06);
    case 3:
        return static_cast<std::int64_t>(sampleRate * 0.18);
    default:
        return 1400;
    }
}

// t is seconds since the click began; each voice is a decaying mix of sines (plus noise for sounds
// 1 and 2), and the accent only raises the frequencies, and for sound 3 lengthens the decay.
float clickVoice(int sound, bool accent, std::int64_t n, double sampleRate) noexcept {
    const float t = static_cast<float>(n) / static_cast<float>(sampleRate);
    switch (sound) {
    case 1: {
        const float w = accent ? 16336.282f : 11938.053f;
        // The difference of two neighbouring noise values gives a sharp, high-pitched transient.
        const float transient = 0.75f * 0.5f * (noise(n) - noise(n - 1));
        return std::exp(-t / 0.0035f) * 0.9f * (transient + 0.35f * std::sin(w * t));
    }
    case 2: {
        const float w = accent ? 7853.982f : 5654.8667f;
        const float w27 = 2.7f * w;
        return 0.6f * std::exp(-t / 0.011f) * (std::sin(w * t) + 0.45f * std::sin(w27 * t)) +
               0.35f * std::exp(-t / 0.0012f) * noise(n);
    }
    case 3: {
        const float w1 = accent ? 3688.23f : 3103.8936f;
        const float w2 = accent ? 5309.2915f : 4467.3447f;
        const float decay = accent ? 0.055f : 0.035f;
        const float w1x3 = 3.0f * w1;
        const float w2x3 = 3.0f * w2;
        return 0.55f * std::exp(-t / decay) *
               ((std::sin(w1 * t) + 0.33f * std::sin(w1x3 * t)) + (std::sin(w2 * t) + 0.33f * std::sin(w2x3 * t))) *
               0.5f;
    }
    default: {
        const float w = accent ? 9424.778f : 6283.1855f;
        // Falls from 1 at n = 0 to 0 at n = 1400 and is squared, so the beep ends silent exactly
        // where clickLength says it stops.
        const float env = 1.0f - static_cast<float>(n) / 1400.0f;
        return std::sin(w * t) * (env * env);
    }
    }
}

bool accentedBeat(std::int64_t beatIndex, int numerator) noexcept {
    if (numerator < 1)
        return beatIndex == 0;
    return beatIndex % numerator == 0;
}

void addBeatClicks(const TempoGrid& grid, int sound, std::int64_t p, std::int64_t n, const ClickOut& out) noexcept {
    const double rate = grid.sampleRate;
    if (!(rate > 0.0) || !std::isfinite(rate))
        return;
    const std::int64_t len = clickLength(sound, rate);
    const int c = grid.count;
    int cursor = 0;
    // Finds the segment holding p once per block: from the last segment back to the first that
    // starts at or before p; positions before start[1] use segment 0. Inside the loop the cursor
    // then only moves forward.
    if (c >= 2 && p >= grid.start[1]) {
        cursor = c - 1;
        while (cursor > 0 && grid.start[cursor] > p)
            --cursor;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t s = p + i;
        while (cursor + 1 < c && grid.start[cursor + 1] <= s)
            ++cursor;
        const double spb = grid.samplesPerBeat[cursor];
        if (!validBeat(spb))
            continue;
        const double since = static_cast<double>(s - grid.start[cursor]);
        // For example, a segment starting at 1000 with 500 samples per beat and 4 beats at its
        // start: s = 2250 gives since 1250, beats 6.5, whole 6 and offset 1250 - 2 * 500 = 250, so
        // sample 250 of beat 6's click.
        const double beats = since / spb + grid.beatsAtStart[cursor];
        const double whole = std::trunc(beats);
        // Samples since the beat, from the segment's own sample count: the fraction
        // of `beats` times the beat length would lose a sample to rounding here and
        // there, repeating or skipping click samples.
        const std::int64_t offset = static_cast<std::int64_t>(since - (whole - grid.beatsAtStart[cursor]) * spb);
        // Before the first tempo point the fraction is negative: no click there.
        if (offset < 0 || offset >= len)
            continue;
        // The accent uses the whole beat index counted across segments, not within the segment.
        addClick(out, i, clickVoice(sound, accentedBeat(static_cast<std::int64_t>(whole), grid.numerator), offset, rate));
    }
}

void addCountInClicks(int sound, double sampleRate, int numerator, double samplesPerBeat, std::int64_t elapsed,
                      std::int64_t m, const ClickOut& out) noexcept {
    if (!validBeat(samplesPerBeat) || !(sampleRate > 0.0) || !std::isfinite(sampleRate))
        return;
    const std::int64_t len = clickLength(sound, sampleRate);
    for (std::int64_t i = 0; i < m; ++i) {
        // For example, 24000 samples per beat, elapsed 23990 and i = 20: e = 24010, whole 1,
        // offset 10, the tenth sample of beat 1's click, unaccented with numerator 4.
        const double e = static_cast<double>(elapsed + i);
        const double whole = std::trunc(e / samplesPerBeat);
        const std::int64_t offset = static_cast<std::int64_t>(e - whole * samplesPerBeat);
        if (offset < 0 || offset >= len)
            continue;
        addClick(out, i, clickVoice(sound, accentedBeat(static_cast<std::int64_t>(whole), numerator), offset, sampleRate));
    }
}

} // namespace quenlar::engine
