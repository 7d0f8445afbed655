#pragma once
// The 8-byte MIDI event the engine hands to IDsp::processMidi.

#include <cstdint>

namespace quenlar::engine {

// One note or controller event at a sample offset within the block being processed.
// A default event is a note-on of note 60, velocity 100, at offset 0: callers fill
// fixed arrays of these and overwrite the ones they use.
struct MidiEventCompact {
    std::int32_t offset = 0;  // sample index within the block; negative means sample 0
    std::uint8_t on = 1;      // note-on flag (ignored for controllers)
    std::uint8_t number = 60; // note number, or controller number when isCc is set
    std::uint8_t value = 100; // velocity (0 means note-off), or controller value
    std::uint8_t isCc = 0;    // controller event
};

static_assert(sizeof(MidiEventCompact) == 8, "MidiEventCompact must stay 8 bytes");

// The most events the mixer hands one IDsp::processMidi call (a block with more
// is played in pieces): what an instrument's own event buffer must hold, on
// top of any events the instrument adds itself.
inline constexpr int kMaxMidiEventsPerCall = 256;

} // namespace quenlar::engine
