#pragma once
// The mix of a fresh graph, block by block, for renders and exports off the audio thread.

#include <cstdint>
#include <memory>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;
class MixWorkerPool;

// Owns the per-strip work buffers for one graph and mixes blocks of up to
// maxBlock samples of it into a stereo pair. The summing order of the mixer is
// fixed, so the result does not depend on whether a pool spreads the per-track
// passes. The caller's thread (the main thread) runs it; the graph must be a
// fresh one that no live graph shares processors with.
class OfflineMixer {
public:
    // pool may be null: the mix then runs on the calling thread alone. With a
    // pool, the pool decides from the measured cost which passes to spread.
    OfflineMixer(std::shared_ptr<const GraphSnapshot> graph, int maxBlock, MixWorkerPool* pool);

    // Clears left and right and mixes numSamples (1..maxBlock) of the graph at
    // timeline position `position` into them.
    void mix(std::int64_t position, int numSamples, float* left, float* right);

private:
    std::shared_ptr<const GraphSnapshot> graph_;
    MixWorkerPool* pool_;
    std::vector<float> storage_;
    std::vector<float*> pairs_; // left, right per strip
    std::vector<float* const*> slots_;
};

} // namespace quenlar::engine
