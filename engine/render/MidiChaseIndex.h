#pragma once
// Part of the immutable playback graph: built by the snapshot builder, read by
// the audio thread and the mix workers (no lock, no allocation there).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlar::engine {

struct TimedMidiEvent;

// A track's MIDI state after every kStride-th of its clip events (notes open
// per number, each note's last velocity, each controller's last value), so
// that what the clips hold at any position is found from the nearest such
// point with at most kStride - 1 events read, however long the track: a start,
// a locate or a loop wrap costs the same at 9:30 as at 0:00.
class MidiChaseIndex {
public:
    static constexpr std::size_t kStride = 256;

    // The state after some count of events, from the start of the track.
    struct State {
        std::int32_t open[256];       // note-ons not yet matched by a note-off, per note number
        std::uint8_t velocity[256];   // the velocity of each number's last note-on
        std::int16_t controller[256]; // each controller's last value, or -1

        // Plays one event into the state.
        void play(const TimedMidiEvent& e) noexcept;
    };

    // Snapshot builder (main thread): the states of `events`, in playback order.
    void build(const std::vector<TimedMidiEvent>& events);

    // Any thread: `out` becomes the state after events[0, count) of the events
    // the index was built from (an index built from fewer, or none, reads the rest).
    void stateAfter(const std::vector<TimedMidiEvent>& events, std::size_t count, State& out) const noexcept;

private:
    std::vector<State> states_; // states_[k]: after events[0, k * kStride)
};

} // namespace quenlar::engine
