#pragma once
// Real-time code (audio thread and mix workers): no lock, no allocation.

#include "engine/dsp/PlayContext.h"

#include <cstdint>

namespace quenlar::engine {

struct GraphSnapshot;

// The transport's state at timeline sample `position` as processors get it: a
// live graph reads the transport's run state and loop; an offline render plays,
// without a loop.
PlayContext playContextAt(const GraphSnapshot& g, std::int64_t position) noexcept;

} // namespace quenlar::engine
