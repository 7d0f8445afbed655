#pragma once
// One MIDI input event captured while a MIDI take records: written by the MIDI
// input thread under the capture mutex, turned into notes when the take ends.

#include <cstdint>

namespace quenlar::engine {

struct CapturedMidiEvent {
    std::int64_t sample = 0; // transport position when the event arrived
    bool on = true;          // false for a note-off
    int number = 0;          // note or controller number, as received
    int value = 0;           // velocity or controller value, as received
    bool controller = false;
};

} // namespace quenlar::engine
