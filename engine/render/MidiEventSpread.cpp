/*
 * Walks the events once, tracking a current sample and how many events it holds; an event at or
 * before that sample joins it, and once it is full the events move on to the next sample.
 */
#include "engine/render/MidiEventSpread.h"

#include "engine/dsp/MidiEventCompact.h"

#include <limits>

namespace quenlar::engine {

void spreadCrowdedSamples(std::vector<TimedMidiEvent>& events) noexcept {
    std::int64_t slot = std::numeric_limits<std::int64_t>::min();
    int used = 0;
    for (TimedMidiEvent& e : events) {
        if (e.sample > slot) {
            slot = e.sample;
            used = 0;
        } else if (used == kMaxMidiEventsPerCall && slot < std::numeric_limits<std::int64_t>::max()) {
            ++slot;
            used = 0;
        }
        e.sample = slot;
        ++used;
    }
}

} // namespace quenlar::engine
