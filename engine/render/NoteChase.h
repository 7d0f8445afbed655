#pragma once
// Real-time code (audio thread and mix workers): no lock, no allocation.

#include <cstdint>

namespace quenlar::engine {

struct RenderTrack;

// What a track's MIDI clips hold at one timeline position: the notes sounding
// there, each with the velocity it started with, and each controller's last
// value. Playback that starts at that position (a locate, a loop wrap, the
// start of playback) hands these to the instrument first, so the notes held
// across the start sound from it.
struct ChasedMidi {
    // Per controller number: its last value before the position, or -1.
    std::int16_t controller[256];
    // Per note number: the velocity of the note held there (the latest note-on
    // of that number not yet matched by a note-off), or 0 when none is held.
    std::uint8_t velocity[256];
};

// The track's MIDI state at timeline sample `at`: every event before `at` and
// the note-offs at `at` (a note that ends there is not held; events that begin
// there are the block's own). Every field of `out` is written. Reads the
// track's MIDI index: the cost does not grow with the track's length.
void chasedMidiAt(const RenderTrack& track, std::int64_t at, ChasedMidi& out) noexcept;

// Pitches (bit per note number) whose MIDI-clip notes are held at timeline
// sample `at`: note-ons before `at` not yet matched by a note-off before `at`.
// Used at loop wraps and playhead jumps; reads the track's MIDI index.
struct HeldNotes {
    std::uint64_t bits[4] = {0, 0, 0, 0}; // note numbers are 8 bits wide in the graph
    bool test(int note) const noexcept { return (bits[note >> 6] >> (note & 63)) & 1u; }
    void set(int note) noexcept { bits[note >> 6] |= std::uint64_t{1} << (note & 63); }
    bool any() const noexcept { return (bits[0] | bits[1] | bits[2] | bits[3]) != 0; }
};
HeldNotes heldNotesAt(const RenderTrack& track, std::int64_t at) noexcept;

} // namespace quenlar::engine
