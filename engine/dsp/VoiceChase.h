#pragma once
// Control side (the offline note chase); allocates.

#include "engine/dsp/IDsp.h"
#include "engine/dsp/NoteSound.h"
#include "engine/dsp/NoteStart.h"
#include "engine/dsp/VoicePool.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlar::engine {

// Which of `notes` (in playback order, all before `at`) still hold a voice at
// `at` on an instrument of N voices: the instrument's own voice pool takes
// each note-on as the instrument does (a free voice, else the oldest note-on's),
// each voice falling free as `sound` says. Where a voice falls free is worked
// out exactly only where it decides something: a note-on that finds every
// other voice taken, or the note's voice at `at`; elsewhere its bounds do.
template <int N>
std::vector<bool> chaseVoices(NoteSound& sound, const std::vector<NoteStart>& notes, std::int64_t at) {
    struct End {
        std::int64_t least;
        std::int64_t most;
    };
    // `from` may lie before 0 (a clip that starts before the timeline).
    const auto after = [](std::int64_t from, std::int64_t samples) {
        if (samples == IDsp::kSoundsOn || (from > 0 && samples >= IDsp::kSoundsOn - from))
            return IDsp::kSoundsOn;
        return from + samples;
    };
    std::vector<End> ends(notes.size());
    const auto settle = [&](std::size_t i) {
        if (ends[i].least != ends[i].most) {
            const std::int64_t end = after(notes[i].sample, sound.exact(notes[i].number, notes[i].held));
            ends[i] = {end, end};
        }
        return ends[i].least;
    };
    VoicePool<N> pool;
    std::array<std::size_t, N> noteOf{};
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const std::int64_t s = notes[i].sample;
        bool full = true;
        for (int v = 0; v < N; ++v) {
            if (pool[v].active && ends[noteOf[v]].most <= s)
                pool[v].active = false;
            full = full && pool[v].active;
        }
        // Every voice may still sound: the voices that may have fallen free decide.
        for (int v = 0; v < N && full; ++v)
            if (ends[noteOf[v]].least <= s && settle(noteOf[v]) <= s) {
                pool[v].active = false;
                full = false;
            }
        const int voice = pool.noteOn(notes[i].number);
        if (full)
            ends[noteOf[voice]] = {s, s}; // its note ends where this one takes its voice
        noteOf[voice] = i;
        const NoteSound::Span span = sound.span(notes[i].number, notes[i].held);
        ends[i] = {after(s, span.least), after(s, span.most)};
    }
    std::vector<bool> sounding(notes.size(), false);
    for (std::size_t i = 0; i < notes.size(); ++i)
        sounding[i] = ends[i].least > at || (ends[i].most > at && settle(i) > at);
    return sounding;
}

} // namespace quenlar::engine
