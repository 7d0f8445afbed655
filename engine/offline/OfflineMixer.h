#pragma once
// The mix of a fresh graph, block by block, for renders and exports off the audio thread.

#include "engine/dsp/BlockRun.h"
#include "engine/offline/PluginWatch.h"
#include "engine/offline/PrerollStages.h"
#include "engine/render/Mixer.h"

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
//
// A range played with startRange()/next() can go further with a pool, in runs
// of several blocks. Where a block's mix depends on nothing but its position
// (no processor anywhere, no bus fader automation), the blocks of a run are
// mixed apart, each whole on one thread. Otherwise, when no track's signal
// depends on another track, each job renders one track over a run while the
// caller mixes the run before. Jobs are then long enough to pay for waking the
// workers, which one block's per-track work is not. Every processor still sees
// the same blocks in the same order and every sample is summed in the same
// order, so the output is the same, sample for sample. Without a pool, tracks
// are rendered ahead when an insert takes runs of blocks (a sandboxed plugin,
// which then trades a run per exchange instead of a block). With a pool or
// without, a track's runs lie in such an insert's own run audio where it
// takes them whole; a run is then mixed before the next one renders.
class OfflineMixer {
public:
    // A run is about this many samples: long enough for its jobs to hide a
    // worker's late start behind the mix of the run before.
    static constexpr std::int64_t kRunSamples = 16384;

    // pool may be null: the mix then runs on the calling thread alone. With a
    // pool, the pool decides from the measured cost which passes to spread.
    // `runSamples` sets the length of a run (at least one block).
    OfflineMixer(std::shared_ptr<const GraphSnapshot> graph, int maxBlock, MixWorkerPool* pool,
                 std::int64_t runSamples = kRunSamples);
    ~OfflineMixer();

    // Clears left and right and mixes numSamples (1..maxBlock) of the graph at
    // timeline position `position` into them. Not while a range is played.
    // The first block, and one that does not follow the block before, starts
    // playback there: the instruments first replay their MIDI up to it, so the
    // notes held across it sound (replayHeldNotes).
    void mix(std::int64_t position, int numSamples, float* left, float* right);

    // Makes the pre-roll that of track `track` of `whole`, a graph this one
    // (a freeze's chain alone, its one track) was cut from: its processors
    // then start where they start in a render of the whole. Before startRange.
    void prerollAs(const GraphSnapshot& whole, std::size_t track);

    // Plays [start, start + length): next() then mixes its blocks in order.
    // Each strip runs from before `start` by its own pre-roll (PathPreroll),
    // in whole blocks, which are mixed here and dropped (PrerollStages), so
    // that every latent path is full at `start`, as in playback from earlier.
    // Each instrument first replays its MIDI up to where its track starts, so
    // the notes held across it sound (replayHeldNotes).
    void startRange(std::int64_t start, std::int64_t length);
    // Clears left and right and mixes the range's next block (maxBlock samples,
    // the last one what is left) into them; returns its length, 0 after the end.
    int next(float* left, float* right);

    // The first plugin of the graph that stopped working (its host ended, it
    // missed a block's deadline, it did not load or prepare), or null. Its
    // blocks since passed through, so a job that sees one after a block stops
    // and keeps nothing it rendered.
    const PluginOrigin* failedPlugin() const { return watch_.failed(); }

    int maxBlock() const { return maxBlock_; }
    // Blocks per run when a range is mixed in runs, 0 when it plays block by block.
    int blocksPerRun() const { return ahead_ == Ahead::none ? 0 : runBlocks_; }
    // True when the runs' blocks are mixed apart (rather than tracks rendered ahead).
    bool mixesBlocksApart() const { return ahead_ == Ahead::blocks; }

private:
    // How a range is mixed: block by block; tracks rendered ahead over a run
    // while the run before is mixed; or the blocks of a run mixed apart, each
    // whole on one thread, where a block depends on nothing but its position.
    enum class Ahead { none, tracks, blocks };
    struct RunSet;
    static void trackJob(void* context, int index);
    static void mixJob(void* context, int);
    static void blockJob(void* context, int index);
    void renderRun(int run, int t);
    // Every track of run `run` on the calling thread, the tracks' runs started side by side.
    void renderRunAlone(int run);
    // Track t's blocks of run `run`, in its scratch.
    TrackRun trackRun(int run, int t);
    void mixRun(int run);
    // Block k of run `run`: where it starts, its slot table, its part of mixed_ (cleared).
    std::int64_t blockStart(int run, int k) const;
    float* const* const* blockSlots(int run, int k) const;
    void mixedBlock(int k, float** outs);
    int blockLength(std::int64_t at) const;
    // Playback starts at `position`: each track's instrument (with `startsHere`,
    // each one it marks) replays its MIDI up to it.
    void startAt(std::int64_t position, const std::vector<bool>* startsHere = nullptr);
    void startSet(int renderRun, int mixRun);
    // startRange without the pre-roll: plays [start, start + length) from its
    // first sample, the tracks `startsHere` marks (all without it) starting there.
    void playRange(std::int64_t start, std::int64_t length, const std::vector<bool>* startsHere = nullptr);
    // Mixes the rest of the range and drops it.
    void dropRest();
    // Each track whose chain holds an insert that takes a whole run in one
    // exchange keeps its runs in that insert's run audio (IDsp::runAudio), so
    // the track renders there, the insert processes it in place and the mix
    // reads it there, with no copy each way. A run is then mixed before the
    // next one renders, rather than while it does.
    void layRunsInInserts();

    std::shared_ptr<const GraphSnapshot> graph_;
    PluginWatch watch_;
    MixWorkerPool* pool_;
    int maxBlock_;
    std::vector<float> storage_;
    std::vector<float*> pairs_; // left, right per strip
    std::vector<float* const*> slots_;

    // Where the next block of mix() follows on, once a block started playback.
    std::int64_t expected_ = 0;
    bool started_ = false;
    // The stages of a range's pre-roll (made by the first startRange unless
    // prerollAs set them), and where their blocks are dropped.
    bool staged_ = false;
    PrerollStages stages_;
    std::vector<float> dropped_;

    // The range being played.
    std::int64_t rangeStart_ = 0;
    std::int64_t rangeEnd_ = 0;
    std::int64_t rangeNext_ = 0;

    // Runs of the range: per block of a run, a pair per strip; rendering
    // tracks ahead, two such buffers (run r in buffer r % 2). mixed_ holds the
    // mix of run mixedRun_.
    Ahead ahead_ = Ahead::none;
    int runBlocks_ = 1;
    int runCount_ = 0;
    int mixedRun_ = -1;
    std::vector<float> runStorage_[2];
    std::vector<float*> runPairs_[2];
    std::vector<float* const*> runSlots_[2];
    std::vector<float> mixed_; // left then right, a run long
    std::vector<std::vector<std::int32_t>> trackAutomation_;
    // Per track, the block list of the run it renders and the scratch of its inserts' runs.
    struct TrackRunScratch {
        std::vector<std::int64_t> positions;
        std::vector<int> lengths;
        std::vector<float* const* const*> slots;
        std::vector<BlockRunBlock> blocks;
        std::vector<BlockRunParam> params;
        std::size_t started = 0; // what startTrackRun returned, until finishTrackRun
    };
    std::vector<TrackRunScratch> trackRuns_;
    std::vector<std::int32_t> otherAutomation_;
    bool runsInInserts_ = false; // some track keeps its runs in an insert's run audio
};

} // namespace quenlar::engine
