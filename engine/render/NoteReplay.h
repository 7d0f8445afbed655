#pragma once
// Offline jobs' note chase: runs on the job's thread before its first block
// (it allocates; never on the audio thread).

#include "engine/render/TimedMidiEvent.h"

#include <cstdint>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;
struct RenderTrack;

// What a track's instrument replays so that it holds at a read position what
// a play from far earlier holds there: every note whose voice still sounds
// there (held across it, or released so recently that its release still
// rings there, and not taken over by a later note-on), as the instrument
// itself says from its own voice allocation over the notes before it
// (IDsp::notesSoundingAt), each from its own note-on, and nothing else but the
// controllers.
struct NoteReplay {
    // Where the replay starts: the first note-on it plays; the read position
    // itself when no note sounds there.
    std::int64_t origin = 0;
    // In playback order: each controller's last value before `origin` (at
    // `origin`), then from `origin` on the chosen note-ons, every note-off and
    // every controller event before the read position.
    std::vector<TimedMidiEvent> events;
};

// The replay of track t's MIDI up to read position `at` (timeline samples).
NoteReplay noteReplayTo(const RenderTrack& track, std::int64_t at, double sampleRate);

// Offline jobs, before the first block they mix at `position`: plays track t's
// instrument (of a fresh graph, which nothing else plays meanwhile) through
// its noteReplayTo the track's read position at `position`, in blocks of at
// most maxBlock samples (ending maxBlock apart, counting back from the read
// position) into `pair`, whose content is then cleared. The instrument is
// left holding what a play from far earlier leaves it holding there. The
// replay costs what it plays: the notes that sound at the start, from their
// own note-ons.
void replayHeldNotes(const GraphSnapshot& snapshot, int t, std::int64_t position, float* const* pair,
                     std::int64_t maxBlock);

} // namespace quenlar::engine
