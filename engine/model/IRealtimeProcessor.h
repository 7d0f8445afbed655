#pragma once
// The audio thread's entry into the engine: one call per device block.

#include <cstdint>

namespace quenlar::engine {

// Where the main output pair and the eight hardware output pairs sit among a
// block's output channels: index of each pair's first channel, or -1.
struct HardwareLayout {
    std::int32_t mainPair = 0;
    std::int32_t pairs[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
};

class IRealtimeProcessor {
public:
    virtual ~IRealtimeProcessor() = default;
    // Audio thread (or the test pump on the main thread). Takes no lock, allocates nothing.
    // ins may be null; layout may be null (main pair at 0, no hardware pairs).
    virtual void processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts,
                              int numSamples, const HardwareLayout* layout) = 0;
    // Called once no block can be in flight any more: after the device has stopped
    // calling processBlock (stop, failure, detached callback) and at the end of a
    // test pump, on the thread that knows it. Lets replaced graphs be freed at once.
    virtual void blocksStopped() noexcept {}
};

} // namespace quenlar::engine
