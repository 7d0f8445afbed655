/*
 * Turns captured MIDI into paired notes and controller events, trims them to a take's range, and
 * snaps note starts to a grid. pairRecordedMidi keeps one stack of open note-ons per pitch, so
 * repeated note-ons of one pitch pair last-in, first-out. Every length goes through lengthBetween,
 * which saturates and never returns less than 1. keepRange and quantizeNoteStart work on the
 * result afterwards and do not depend on each other.
 */
#include "engine/recorder/RecordedMidi.h"

#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>
#include <array>
#include <limits>

namespace quenlar::engine {

namespace {

int toMidiRange(int v) { return std::clamp(v, 0, 127); }

// Saturates instead of wrapping and floors at 1. A reversed or equal pair, such as 100 to 100,
// gives a length of 1.
std::int64_t lengthBetween(std::int64_t from, std::int64_t to) {
    std::int64_t d = 0;
    if (__builtin_sub_overflow(to, from, &d))
        d = to > from ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return std::max<std::int64_t>(1, d);
}

} // namespace

RecordedMidi pairRecordedMidi(const std::vector<CapturedMidiEvent>& events, std::int64_t endSample) {
    RecordedMidi out;
    // The stacks hold pointers into `events`, so they are valid only while this call runs.
    std::array<std::vector<const CapturedMidiEvent*>, 128> pending;
    for (const CapturedMidiEvent& e : events) {
        const int number = toMidiRange(e.number);
        const int value = toMidiRange(e.value);
        if (e.controller) {
            out.controllers.push_back({e.sample, number, value});
            continue;
        }
        std::vector<const CapturedMidiEvent*>& stack = pending[static_cast<std::size_t>(number)];
        // The value is clamped first, so a note-on with velocity 0 or below falls through and
        // closes a note as a note-off would.
        if (e.on && value > 0) {
            stack.push_back(&e);
            continue;
        }
        if (stack.empty())
            continue; // a note-off without its note-on
        const CapturedMidiEvent* on = stack.back();
        stack.pop_back();
        // The velocity comes from the note-on, which is at least 1 here; the note-off's own value
        // is dropped.
        out.notes.push_back({on->sample, lengthBetween(on->sample, e.sample), number, toMidiRange(on->value), false});
    }
    // Walking the pitches in order gives the held notes pitch-ascending; each stack's vector order
    // keeps capture order within a pitch.
    for (int number = 0; number < 128; ++number)
        for (const CapturedMidiEvent* on : pending[static_cast<std::size_t>(number)])
            out.notes.push_back({on->sample, lengthBetween(on->sample, endSample), number, toMidiRange(on->value), true});
    return out;
}

void keepRange(RecordedMidi& midi, std::int64_t from, std::int64_t to) {
    if (to <= from) {
        midi.notes.clear();
        midi.controllers.clear();
        return;
    }
    std::vector<RecordedNote> kept;
    kept.reserve(midi.notes.size());
    for (RecordedNote note : midi.notes) {
        // Example: a note at 50 of length 100 in the range [80, 120) ends at 150 and is kept as
        // start 80, length 40.
        const std::int64_t end = saturatingAdd(note.onSample, note.lengthSamples);
        if (note.onSample >= to || end <= from)
            continue;
        const std::int64_t start = std::max(note.onSample, from);
        note.onSample = start;
        note.lengthSamples = lengthBetween(start, std::min(end, to));
        kept.push_back(note);
    }
    midi.notes = std::move(kept);
    // Controllers before `from` are kept on purpose; only those at or after `to` go.
    std::erase_if(midi.controllers, [to](const RecordedController& c) { return c.sample >= to; });
}

std::int64_t quantizeNoteStart(std::int64_t start, std::int64_t grid) {
    if (grid <= 0)
        return start;
    std::int64_t shifted = 0;
    // Adds half a grid, then floors to the grid. With grid 480, start 240 gives 480 and start 239
    // gives 0.
    if (__builtin_add_overflow(start, grid / 2, &shifted))
        shifted = std::numeric_limits<std::int64_t>::max();
    const std::int64_t q = (shifted / grid) * grid;
    return q;
}

} // namespace quenlar::engine
