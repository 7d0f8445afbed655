// Real-time code (audio thread and mix workers): no lock, no allocation.
#include "engine/render/NoteChase.h"

#include "engine/render/RenderTrack.h"

#include <algorithm>

namespace quenlar::engine {

void chasedMidiAt(const RenderTrack& track, std::int64_t at, ChasedMidi& out) noexcept {
    // Events at `at` that a play from `at` plays itself: everything from the first
    // event at `at` that is not a note-off (a sample opens with its note-offs, or
    // with events moved onto it from a crowded sample before).
    const auto& ev = track.midiEvents;
    const auto before = [at](const TimedMidiEvent& e) { return e.sample < at; };
    auto count = static_cast<std::size_t>(std::partition_point(ev.begin(), ev.end(), before) - ev.begin());
    while (count < ev.size() && ev[count].sample == at && !ev[count].on)
        ++count;
    MidiChaseIndex::State state;
    track.midiIndex.stateAfter(ev, count, state);
    std::copy(std::begin(state.controller), std::end(state.controller), std::begin(out.controller));
    for (int note = 0; note < 256; ++note)
        out.velocity[note] = state.open[note] > 0 ? state.velocity[note] : std::uint8_t{0};
}

HeldNotes heldNotesAt(const RenderTrack& track, std::int64_t at) noexcept {
    const auto& ev = track.midiEvents;
    const auto before = [at](const TimedMidiEvent& e) { return e.sample < at; };
    const auto count = static_cast<std::size_t>(std::partition_point(ev.begin(), ev.end(), before) - ev.begin());
    MidiChaseIndex::State state;
    track.midiIndex.stateAfter(ev, count, state);
    HeldNotes held;
    for (int note = 0; note < 256; ++note)
        if (state.open[note] > 0)
            held.set(note);
    return held;
}

} // namespace quenlar::engine
