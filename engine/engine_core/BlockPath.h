#pragma once
// The audio thread's way into the engine: the mix worker pool, the block
// processor over the published graph and the transport, and its ways out to
// the recorder and the MIDI output. Owned by the engine core, made once on the
// main thread (which starts the pool's workers); process() runs on the audio
// thread or the test pump's thread, takes no lock and allocates nothing.

#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/render/BlockProcessor.h"

#include <cstdint>
#include <memory>

namespace quenlar::engine {

class GraphHolder;
class MidiDevices;
class MidiOutputPort;
class Recorder;
class Recording;
class Transport;

class BlockPath {
public:
    // The transport, graph holder and recording outlive the block path.
    BlockPath(Transport& transport, GraphHolder& graphHolder, Recording& recording);
    ~BlockPath();

    BlockPath(const BlockPath&) = delete;
    BlockPath& operator=(const BlockPath&) = delete;

    // Audio thread: one device block.
    void process(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                 const HardwareLayout* layout) noexcept {
        processor.process(ins, numIns, outs, numOuts, numSamples, layout);
    }

    // The mix workers (for tests and diagnostics).
    const MixWorkerPool& pool() const { return *workers; }

private:
    std::unique_ptr<MixWorkerPool> workers;
    std::unique_ptr<BlockIo> io; // the recorder's capture and the open MIDI output
    BlockProcessor processor;
};

} // namespace quenlar::engine
