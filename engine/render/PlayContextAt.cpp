// Real-time code (audio thread and mix workers): no lock, no allocation.
#include "engine/render/PlayContextAt.h"

#include "engine/render/GraphSnapshot.h"
#include "engine/render/Transport.h"

namespace quenlar::engine {

// Starts from the timeline's tempo, signature and positions, then sets only the transport flags
// and loop on top.
PlayContext playContextAt(const GraphSnapshot& g, std::int64_t position) noexcept {
    PlayContext c = g.timeline.at(position);
    // With no transport, as in an offline render, the context reports playing and sets no loop
    // here.
    if (g.transport == nullptr) {
        c.playing = true;
        return c;
    }
    c.playing = g.transport->run.playing();
    // Recording is reported only while playing.
    c.recording = c.playing && g.recording;
    const std::int64_t loopStart = g.transport->loop.start.load(std::memory_order_acquire);
    const std::int64_t loopEnd = g.transport->loop.end.load(std::memory_order_acquire);
    // The loop counts only when it is enabled and its start comes before its end; bounds 1000 and
    // 1000 give no loop.
    if (g.transport->loop.enabled.load(std::memory_order_acquire) && loopStart < loopEnd) {
        c.looping = true;
        c.loopStartQuarters = g.timeline.quartersAt(loopStart);
        c.loopEndQuarters = g.timeline.quartersAt(loopEnd);
    }
    return c;
}

} // namespace quenlar::engine
