// stateAfter is real-time code (audio thread and mix workers): no lock, no allocation.
#include "engine/render/MidiChaseIndex.h"

#include "engine/render/TimedMidiEvent.h"

#include <algorithm>

namespace quenlar::engine {

// A note-on adds to its number's count, so two note-ons need two note-offs before the note is
// closed; a note-off with nothing open changes nothing.
void MidiChaseIndex::State::play(const TimedMidiEvent& e) noexcept {
    if (e.isCc) {
        controller[e.number] = e.value;
    } else if (e.on) {
        ++open[e.number];
        velocity[e.number] = e.value;
    } else if (open[e.number] > 0) {
        --open[e.number];
    }
}

namespace {

void clear(MidiChaseIndex::State& s) noexcept {
    std::fill(std::begin(s.open), std::end(s.open), 0);
    std::fill(std::begin(s.velocity), std::end(s.velocity), std::uint8_t{0});
    // -1 marks a controller that no event has set.
    std::fill(std::begin(s.controller), std::end(s.controller), std::int16_t{-1});
}

} // namespace

void MidiChaseIndex::build(const std::vector<TimedMidiEvent>& events) {
    states_.clear();
    states_.reserve(events.size() / kStride + 1);
    State state;
    clear(state);
    states_.push_back(state);
    for (std::size_t k = 0; k < events.size(); ++k) {
        state.play(events[k]);
        // With kStride 256, the state after events[0, 256) becomes states_[1], so states_[k]
        // always holds the state after k * 256 events.
        if ((k + 1) % kStride == 0)
            states_.push_back(state);
    }
}

void MidiChaseIndex::stateAfter(const std::vector<TimedMidiEvent>& events, std::size_t count,
                                State& out) const noexcept {
    count = std::min(count, events.size());
    std::size_t from = 0;
    if (states_.empty()) {
        clear(out);
    } else {
        // Clamped to the last stored state, so events past what the index was built from are
        // replayed; count 600 gives k 2, starting at event 512 and playing 88.
        const std::size_t k = std::min(count / kStride, states_.size() - 1);
        out = states_[k];
        from = k * kStride;
    }
    for (std::size_t i = from; i < count; ++i)
        out.play(events[i]);
}

} // namespace quenlar::engine
