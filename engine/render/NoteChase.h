#pragma once
// Real-time code (audio thread and mix workers): no lock, no allocation.
// replayHeldNotes is the offline exception: it runs on the offline job's thread.

#include <cstdint>

namespace quenlar::engine {

struct GraphSnapshot;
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
// there are the block's own). Every field of `out` is written.
void chasedMidiAt(const RenderTrack& track, std::int64_t at, ChasedMidi& out) noexcept;

// Where a replay of the track's MIDI must start so that its instrument holds
// at `at` what it holds there in a play from far earlier: the first note-on of
// the stretch of notes that sounds at `at`, or ended less than `quietSamples`
// before it (its release may still ring). Stretches apart by less than
// `quietSamples` count as one, so the tails of the one before are replayed as
// well. `at` itself when no note sounds or ended that recently.
std::int64_t replayOrigin(const RenderTrack& track, std::int64_t at, std::int64_t quietSamples) noexcept;

// Offline jobs, before the first block they mix at `position`: plays track t's
// instrument (of a fresh graph, which nothing else plays meanwhile) over its
// MIDI from replayOrigin up to the track's read position at `position`, in
// blocks of at most maxBlock samples (ending maxBlock apart, counting back
// from the read position) into `pair`, whose content is then
// cleared. The instrument is left as a play from far earlier leaves it there,
// so a render from `position` is what a render from earlier holds from there
// on. The controllers' values before the origin go first. A release is taken
// to end within two seconds.
void replayHeldNotes(const GraphSnapshot& snapshot, int t, std::int64_t position, float* const* pair,
                     std::int64_t maxBlock) noexcept;

} // namespace quenlar::engine
