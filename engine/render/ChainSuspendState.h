#pragma once
// Real-time state: written by the mixer during blocks, created and dropped by the control thread.

#include <atomic>
#include <cstdint>

namespace quenlar::engine {

// How long one owner's effect chain has received silence, shared by every live
// snapshot. The mixer (audio thread or a mix worker) counts and resets it and
// skips the chain once it reaches the snapshot's chainSuspendSamples.
struct ChainSuspendState {
    std::atomic<std::int64_t> silentSamples{0};
};

} // namespace quenlar::engine
