#pragma once
// Real-time code (audio thread and mix workers): no lock, no allocation.

#include "engine/dsp/BlockRun.h"
#include "engine/dsp/MidiEventCompact.h"
#include "engine/render/NoteChase.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quenlar::engine {

struct GraphSnapshot;
struct RenderTrack;
class MixWorkerPool;

// The eight hardware output pairs of a device block; pair k is device channels
// 2k and 2k+1. A pointer is null where the device has no such channel.
struct HardwareOuts {
    struct Pair {
        float* left = nullptr;
        float* right = nullptr;
    };
    Pair pairs[8];
};

// A linear gain ramp across a block, applied to clip audio only (the stop tail's clip fade-out).
struct ClipFade {
    float from = 1.0f;
    float to = 1.0f;
};

struct LoopRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool enabled = false;
};

// Mixes one block of `snapshot` at timeline `position` into `outs`: clips, input
// monitoring and instruments per track (pass 1), track effect chains (pass 2a),
// faders, pans, sends and routing into buses, bus chains, the master chain and
// fader, the listen-solo modes and peak meters. `slots` holds one stereo pair per
// track and bus, at least numSamples long; the main pair outs[0], outs[1] is added
// to (the caller clears it), channels 2 and up receive copies of it. `meters`
// (left, right per track, bus and the master) may be null, as may `events`,
// `hardwareOuts` (hardware-routed strips are then silent), `pool` (passes run on
// the caller), `clipFade` and `ins`. The calling thread runs everything but the
// two passes' jobs; offline jobs call it with a fresh snapshot and no pool.
void mixBlock(const GraphSnapshot& snapshot, std::int64_t position, float* const* const* slots,
              float* const* outs, int numOuts, std::int64_t numSamples, std::atomic<float>* meters,
              const MidiEventCompact* events, int numEvents, bool skipClips, const HardwareOuts* hardwareOuts,
              MixWorkerPool* pool, const ClipFade* clipFade, const float* const* ins, int numIns) noexcept;

// mixBlock for a block that may cross the loop end: the part before the end is
// mixed at `position` (with the meters and device events), the rest from the
// loop start on, repeating when the loop is shorter than the rest. When a part
// ends at the loop end, instruments get note-offs for the notes their MIDI clips
// hold there, so nothing sounds on across the wrap. A loop whose start is not
// before its end is treated as no loop. `releaseHeldAt` >= 0 says the playhead
// jumped there from that timeline sample: instruments first get note-offs, at
// offset 0, for the notes their MIDI clips held at it. `chaseHeld` says playback
// starts at `position` (a jump, the start of playback): instruments then get,
// at offset 0, what their MIDI clips hold there (ChasedMidi: controllers' last
// values, note-ons of the held notes with their velocities), as every part
// that starts at the loop start after a wrap does.
void mixBlockLooped(const GraphSnapshot& snapshot, const LoopRange& loop, std::int64_t position,
                    float* const* const* slots, float* const* outs, int numOuts, std::int64_t numSamples,
                    std::atomic<float>* meters, const MidiEventCompact* events, int numEvents, bool skipClips,
                    const HardwareOuts* hardwareOuts, MixWorkerPool* pool, const ClipFade* clipFade,
                    const float* const* ins, int numIns, std::int64_t releaseHeldAt = -1,
                    bool chaseHeld = false) noexcept;

// Offline mixing with tracks rendered ahead (see OfflineMixer): each track is
// rendered over several consecutive blocks before those blocks are mixed out one
// by one. Every processor still sees the same blocks in the same order and the
// summing order is unchanged, so the result is that of mixBlock block by block.

// True when no insert of a track or a bus takes its key input from a track:
// a track's rendered blocks then depend on nothing but the track itself.
bool tracksRenderAhead(const GraphSnapshot& snapshot) noexcept;

// Track t's part of mixBlock for one block: its processors' automation entries
// (`automation`: indices in snapshot.insertAutomation, in order) at the block's
// first sample, then clips, instrument and effect chain into slots[t]. Offline
// renders only (no device input, events or meters). Any thread.
void renderTrackBlock(const GraphSnapshot& snapshot, int t, std::int64_t position, float* const* const* slots,
                      std::int64_t numSamples, const std::int32_t* automation, int automationCount) noexcept;

// Consecutive blocks of one track for renderTrackRun, and its scratch.
struct TrackRun {
    const std::int64_t* positions;            // each block's first timeline sample
    const int* lengths;                       // each block's length
    float* const* const* const* slots;        // each block's slot table
    int count;                                // blocks
    BlockRunBlock* blocks;                    // scratch: `count` entries
    BlockRunParam* params;                    // scratch: `count` times the automation entries
};

// renderTrackBlock over every block of `run`, in order, except that an insert
// that takes runs of blocks (IDsp::runBlocks) gets them in runs: the track's
// chain is rendered in stages, each processor over all the blocks before the
// next, each block with its automation at its first sample. Every processor
// sees the blocks, changes and transport it would see block by block. For
// tracks rendered ahead (no key inputs).
void renderTrackRun(const GraphSnapshot& snapshot, int t, const TrackRun& run, const std::int32_t* automation,
                    int automationCount) noexcept;

// renderTrackRun in two steps, so that one thread can start the runs of
// several tracks before it waits for any: startTrackRun goes as far as the
// first insert that takes runs, whose last part it leaves started
// (IDsp::startRun), and returns that insert's index (kTrackRunDone when the
// track was rendered whole); finishTrackRun, with that index and the same run,
// does the rest. The run's scratch must stay untouched in between.
inline constexpr std::size_t kTrackRunDone = static_cast<std::size_t>(-1);
std::size_t startTrackRun(const GraphSnapshot& snapshot, int t, const TrackRun& run, const std::int32_t* automation,
                          int automationCount) noexcept;
void finishTrackRun(const GraphSnapshot& snapshot, int t, const TrackRun& run, const std::int32_t* automation,
                    int automationCount, std::size_t started) noexcept;

// The most blocks of blockSamples that an insert of a track takes per run; 0 when none takes runs.
int tracksRunBlocks(const GraphSnapshot& snapshot, int blockSamples) noexcept;

// The rest of mixBlock for a block whose track slots hold what renderTrackBlock
// made: the automation entries of processors outside the tracks, bus slots
// cleared, then tracks into their destinations, buses, master chain and fader
// and listen solo, added to outs (no hardware outputs, no meters).
void mixRenderedBlock(const GraphSnapshot& snapshot, std::int64_t position, float* const* const* slots,
                      float* const* outs, int numOuts, std::int64_t numSamples, const std::int32_t* automation,
                      int automationCount) noexcept;

// True when a block's mix depends on nothing but its position, once every
// fader ramp holds its strip's level (as after any block): no processor
// anywhere (track inserts, instruments, bus inserts, master chain, processor
// automation) and no bus fader automation (a bus's ramp follows it from block
// to block). Offline ranges then mix the blocks of a run apart, in parallel.
bool blocksIndependent(const GraphSnapshot& snapshot) noexcept;

// Kind of MixWorkerPool pass that offline render-ahead sets use; the block passes use the lower ones.
constexpr int kRenderAheadPassKind = 4;

} // namespace quenlar::engine
