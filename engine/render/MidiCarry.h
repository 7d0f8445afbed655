#pragma once
// Real-time code: filled and emptied on the processing thread of its track's
// instrument; no lock, no allocation after construction.

#include "engine/dsp/MidiEventCompact.h"

#include <memory>

namespace quenlar::engine {

// The events a live track's instrument is still owed when a block's last
// sample holds more than one call takes (kMaxMidiEventsPerCall): they go at
// the first sample of the next block, ahead of that block's own events,
// exactly where a longer block would have moved them. Allocated with the live
// graph, so the audio thread never allocates; a carry belongs to one instrument
// on one track: live graphs pass it on while that track keeps that instrument
// (see LiveGraphState::midiCarry), so what it owes reaches no other one.
//
// What a block can add beyond its samples' room is bounded: the note-offs of a
// jump and of a loop end (one per note number), a chase (controllers and held
// notes, one per number) and the device events of one block. The capacity
// holds several blocks of that on top of a full sample, so only playback that
// jumps into crowded samples block after block could fill it; events beyond
// it are counted in `overflowed` (the feed then keeps note-offs first).
class MidiCarry {
public:
    static constexpr int kCapacity = 4096;

    MidiCarry();

    int size() const noexcept { return count_; }
    const MidiEventCompact& event(int k) const noexcept { return events_[k]; }
    bool fromDevice(int k) const noexcept { return device_[k]; }
    bool full() const noexcept { return count_ == kCapacity; }

    void clear() noexcept { count_ = 0; }
    // Drops the first `n` events (delivered), keeping the rest in order.
    void dropFront(int n) noexcept;
    // Appends one event at the end (offset 0); false when full.
    bool push(MidiEventCompact event, bool fromDevice) noexcept;
    // The transport stopped (every note was released) or the playhead jumped
    // (the notes held where it was are released): note-ons that playback owed
    // go with them; device events, controllers and note-offs stay owed.
    void dropPlaybackNoteOns() noexcept;

    // True once, at the first block that plays the carry: the instrument's
    // notes from before it (an unfrozen track, a loaded session) are released then.
    bool begin() noexcept {
        const bool first = !begun_;
        begun_ = true;
        return first;
    }

    // Blocks whose leftovers did not fit (the feed then dropped some).
    long overflowed() const noexcept { return overflowed_; }
    void countOverflow() noexcept { ++overflowed_; }

private:
    std::unique_ptr<MidiEventCompact[]> events_;
    std::unique_ptr<bool[]> device_;
    int count_ = 0;
    long overflowed_ = 0;
    bool begun_ = false;
};

} // namespace quenlar::engine
