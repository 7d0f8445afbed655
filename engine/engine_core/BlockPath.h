#pragma once
// The audio thread's way into the engine: the published graph (its holder),
// the mix worker pool, the block processor over the graph and the transport,
// and its ways out to the recorder and the MIDI output. Owned by the engine
// core, made once on the main thread (which starts the pool's workers);
// process() runs on the audio thread or the test pump's thread, takes no lock
// and allocates nothing. Publication goes through graph() on the main thread
// with coreMutex held (SnapshotPublisher).

#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/render/BlockProcessor.h"
#include "engine/render/GraphHolder.h"

#include <cstdint>
#include <memory>

namespace quenlar::engine {

class MidiDevices;
class MidiOutputPort;
class Recorder;
class Recording;
class Transport;

class BlockPath {
public:
    // The transport and recording outlive the block path. The graph starts as
    // the graph of an empty session.
    BlockPath(Transport& transport, Recording& recording);
    ~BlockPath();

    BlockPath(const BlockPath&) = delete;
    BlockPath& operator=(const BlockPath&) = delete;

    // Audio thread: one device block.
    void process(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                 const HardwareLayout* layout) noexcept {
        processor.process(ins, numIns, outs, numOuts, numSamples, layout);
    }

    // The device service (after the device stopped calling) and the test pump
    // (after its last block): no block is in flight, so the hazard mark is
    // withdrawn and later publications free replaced graphs at once. Any thread.
    void blocksStopped() noexcept { graph_.withdrawMark(); }

    // Where the main thread publishes graphs (coreMutex held).
    GraphHolder& graph() { return graph_; }
    const GraphHolder& graph() const { return graph_; }
    // The mix workers (for tests and diagnostics).
    const MixWorkerPool& pool() const { return *workers; }

private:
    // First, so it goes last: the processor and the workers read its graphs.
    GraphHolder graph_;
    std::unique_ptr<MixWorkerPool> workers;
    std::unique_ptr<BlockIo> io; // the recorder's capture and the open MIDI output
    BlockProcessor processor;
};

} // namespace quenlar::engine
