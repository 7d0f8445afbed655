// Real-time code (audio thread, or the test pump's thread): the block entry,
// handed on to the block path. No lock, no allocation.
#include "engine/engine_core/EngineCore.h"

namespace quenlar::engine {

void EngineCore::processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                              const HardwareLayout* layout) {
    blockPath.process(ins, numIns, outs, numOuts, numSamples, layout);
}

void EngineCore::blocksStopped() noexcept { blockPath.blocksStopped(); }

} // namespace quenlar::engine
