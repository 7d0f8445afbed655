#pragma once
// Turns the MIDI input captured during a recording into notes and controller
// events: note-ons pair with note-offs per note number, notes still held at the
// end last until it. Main thread, on a copy of the captured events.

#include "engine/model/CapturedMidiEvent.h"

#include <cstdint>
#include <vector>

namespace quenlar::engine {

struct RecordedNote {
    std::int64_t onSample = 0; // transport position of the note-on
    std::int64_t lengthSamples = 1;
    int pitch = 0;    // 0..127
    int velocity = 1; // 1..127
    bool held = false; // still held at the end
};

struct RecordedController {
    std::int64_t sample = 0;
    int controller = 0; // 0..127
    int value = 0;      // 0..127
};

struct RecordedMidi {
    // Completed notes in the order their note-offs arrived, then the held notes
    // by pitch ascending and, within one pitch, in capture order.
    std::vector<RecordedNote> notes;
    std::vector<RecordedController> controllers; // capture order
};

// Pairs `events` (capture order). Numbers and values outside 0..127 are held to
// that range first, and a note-on with velocity 0 counts as a note-off, so every
// note is one a MIDI file can hold. Lengths are at least 1; held notes end at `endSample`.
RecordedMidi pairRecordedMidi(const std::vector<CapturedMidiEvent>& events, std::int64_t endSample);

// Keeps what of `midi` falls inside the take's range [from, to): each note that
// sounds there, cut to it (a note held across `from` starts there, one held
// across `to` ends there), and the controllers before `to` (those before
// `from` set the state the take starts with). An empty range keeps nothing.
void keepRange(RecordedMidi& midi, std::int64_t from, std::int64_t to);

// A note start moved to the nearest multiple of `grid` (halves go up); `grid` 0
// or less leaves it. `start` is not negative (a time after the punch-in). Saturates instead of overflowing.
std::int64_t quantizeNoteStart(std::int64_t start, std::int64_t grid);

} // namespace quenlar::engine
