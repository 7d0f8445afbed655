#pragma once
// Real-time code (audio thread and mix workers): no lock, no allocation.

#include "engine/dsp/MidiEventCompact.h"
#include "engine/render/NoteChase.h"
#include "engine/render/TimedMidiEvent.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlar::engine {

class IDsp;
class MidiCarry;
struct GraphSnapshot;
struct RenderTrack;

// What one block asks of a track's instrument.
struct InstrumentBlock {
    const GraphSnapshot* snapshot = nullptr;
    std::int64_t position = 0;   // the block's first sample (the mix position; MIDI is read the read-ahead on)
    std::int64_t numSamples = 0;
    const MidiEventCompact* deviceEvents = nullptr; // the block's device MIDI (armed tracks take it)
    int numDeviceEvents = 0;
    bool clipsPlay = true;     // the clips' events play (not while clips are skipped or fade out)
    bool wrapsAfter = false;   // the block ends at the loop end: held clip notes are released
    std::int64_t releaseHeldAt = -1; // >= 0: the playhead jumped from there; notes held there are released first
    bool chase = false;        // playback starts here: what the clips hold at the block's start goes first
    // The clip events to play in place of the track's own (an offline replay's selection), or null.
    const std::vector<TimedMidiEvent>* clipEvents = nullptr;
};

// Feeds a track's instrument its events for one block, in calls of at most
// kMaxMidiEventsPerCall events: when more fall into the block, it is cut before
// the first event that does not fit and the rest follows in further calls, so
// no event (note-offs above all) is ever dropped. Events at one offset beyond
// that many go one sample late; on the block's last sample, into the track's
// MidiCarry, which the next block plays first at its first sample. The events
// of a block, in order: those carried from the block before, note-offs of the
// notes held where the playhead jumped from, what the clips hold where
// playback starts (controllers, then held notes), device MIDI, the clips'
// events, and at a loop end note-offs of the notes held there.
class InstrumentFeed {
public:
    InstrumentFeed(const RenderTrack& track, const InstrumentBlock& block) noexcept;
    // Plays the block into `pair` (added to it).
    void run(float* const* pair) noexcept;

private:
    // The chased events: controllers 0..255 (their last values) first, then
    // the held notes 256..511; kChaseEnd when none is left.
    static constexpr int kChaseEnd = 512;

    void lastSample(IDsp& instrument, float* const* pair, MidiEventCompact* buffer, int count) noexcept;
    bool carryRest() noexcept;
    bool hasNext() const noexcept;
    int chaseNext() const noexcept;
    static int nextOf(const HeldNotes& notes, int from) noexcept;
    int heldNext() const noexcept { return nextOf(held, heldCursor); }
    int releasedNext() const noexcept { return nextOf(released, releasedCursor); }
    std::int64_t peekOffset() const noexcept;
    MidiEventCompact take(std::int64_t pieceStart) noexcept;
    void process(IDsp& instrument, float* const* pair, std::int64_t from, std::int64_t to,
                 const MidiEventCompact* events, int count) const noexcept;

    const RenderTrack& track;
    const InstrumentBlock& block;
    const std::vector<TimedMidiEvent>& clipEvents;
    MidiCarry* carry = nullptr;
    int carryNext = 0;  // the next carried event to play
    int carryCount = 0; // carried events this block plays before its own
    std::int64_t n = 0;
    std::int64_t readPos = 0;
    int deviceCount = 0;
    int deviceNext = 0;
    std::size_t clipNext = 0;
    std::size_t clipEnd = 0;
    HeldNotes held;
    int heldCursor = 0;
    HeldNotes released;
    int releasedCursor = 0;
    ChasedMidi chased; // filled only when chasing
    int chaseCursor = kChaseEnd;
};

// Track t's instrument alone over one block at mix position `position`, fed
// `events` (clip events in playback order, read the track's read-ahead further
// on) into `pair` (cleared first, numSamples long). No clips, input, device
// events or chain. For replays before an offline job (replayHeldNotes); any
// thread that may play the instrument.
void playInstrumentBlock(const GraphSnapshot& snapshot, int t, std::int64_t position, float* const* pair,
                         std::int64_t numSamples, const std::vector<TimedMidiEvent>& events) noexcept;

} // namespace quenlar::engine
