/*
 * Default note chase: each note sounds from its note-on until two seconds after its note-off, with
 * no voice limit, so each note is judged on its own.
 */
#include "engine/dsp/IDsp.h"

#include <cmath>

namespace quenlar::engine {

std::vector<bool> IDsp::notesSoundingAt(const std::vector<NoteStart>& notes, std::int64_t at,
                                        double sampleRate) const {
    std::vector<bool> sounding(notes.size(), false);
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const std::int64_t sound = noteSoundSamples(notes[i].number, notes[i].held, sampleRate);
        // True while fewer than `sound` samples have passed since the note-on.
        sounding[i] = sound > at - notes[i].sample;
    }
    return sounding;
}

std::int64_t IDsp::noteSoundSamples(int, std::int64_t heldSamples, double sampleRate) const {
    const double rate = std::isfinite(sampleRate) && sampleRate > 0.0 ? sampleRate : 48000.0;
    const auto release = static_cast<std::int64_t>(std::ceil(2.0 * rate));
    // Saturates instead of overflowing.
    return heldSamples >= kSoundsOn - release ? kSoundsOn : heldSamples + release;
}

} // namespace quenlar::engine
