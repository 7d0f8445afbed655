#pragma once
// Part of the immutable playback graph, read by the mixer and the mix workers.

#include <cstdint>

namespace quenlar::engine {

// One event of a track's MIDI clips at an absolute timeline sample. Its last
// four bytes have the layout of the tail of MidiEventCompact.
struct TimedMidiEvent {
    std::int64_t sample = 0;
    bool on = true;          // controllers are on; a note-off is off with value 0
    std::uint8_t number = 0; // note or controller number
    std::uint8_t value = 0;  // velocity or controller value
    bool isCc = false;

    // Playback order: by sample; at one sample, note-offs before the rest.
    static bool before(const TimedMidiEvent& a, const TimedMidiEvent& b) noexcept {
        if (a.sample != b.sample)
            return a.sample < b.sample;
        return !a.on && b.on;
    }
};

} // namespace quenlar::engine
