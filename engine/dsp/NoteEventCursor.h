#pragma once
// Applies a block's note events at their sample offsets, for the built-in
// instruments. Real-time safe: no allocation, no locks.

#include "engine/dsp/MidiEventCompact.h"

namespace quenlar::engine {

// Walks the events handed to processMidi. Before sample i is computed, every
// event not applied yet whose offset is at most i is applied, in array order,
// stopping at the first event whose offset is greater: events with equal
// offsets take effect in array order, a negative offset means sample 0, and
// an event at or past the block's end is dropped with the block. Controller
// events are skipped. Lives on the processing thread for one call.
class NoteEventCursor {
public:
    NoteEventCursor(const MidiEventCompact* events, int count)
        : events_(events), count_(events == nullptr || count < 0 ? 0 : count) {}

    // Calls handle(event) for every note event due at `sample`.
    template <class Handler>
    void applyDue(int sample, Handler&& handle) {
        while (next_ < count_ && events_[next_].offset <= sample) {
            const MidiEventCompact& event = events_[next_++];
            if (event.isCc == 0)
                handle(event);
        }
    }

    // A note-on: flag set and a velocity above 0. Everything else is a note-off.
    static bool isNoteOn(const MidiEventCompact& event) { return event.on != 0 && event.value > 0; }

    // The polyphonic instruments' handling of one event: a note-off releases the
    // note's voices; a note-on takes a voice of the pool and hands its index to
    // start(voice).
    template <class Pool, class Start>
    static void playNote(Pool& pool, const MidiEventCompact& event, Start&& start) {
        if (isNoteOn(event))
            start(pool.noteOn(event.number));
        else
            pool.noteOff(event.number);
    }

private:
    const MidiEventCompact* events_;
    int count_;
    int next_ = 0;
};

} // namespace quenlar::engine
