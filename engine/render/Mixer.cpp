// Real-time code (audio thread and mix workers): no lock, no allocation.
#include "engine/render/Mixer.h"

#include "engine/dsp/IDsp.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/render/AutomationCurve.h"
#include "engine/render/ChainSuspendState.h"
#include "engine/render/ClipRenderer.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixKernels.h"
#include "engine/render/MixScratch.h"
#include "engine/render/InstrumentFeed.h"
#include "engine/render/KeyDelayLine.h"
#include "engine/render/PlayContextAt.h"
#include "engine/render/StripSum.h"
#include "engine/render/Transport.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

namespace {

constexpr float kSilence = 1e-7f;
constexpr int kMaxOuts = 16;
constexpr int kMaxIns = 64;

struct Peaks {
    float left = 0.0f;
    float right = 0.0f;
};

// What every job of one mixBlock call reads; lives on the caller's stack.
struct alignas(64) PassContext {
    const GraphSnapshot* snapshot = nullptr;
    std::int64_t position = 0;
    float* const* const* slots = nullptr;
    std::int64_t numSamples = 0;
    const MidiEventCompact* events = nullptr;
    int numEvents = 0;
    bool skipClips = false;
    const ClipFade* clipFade = nullptr;
    const float* const* ins = nullptr;
    int numIns = 0;
    int trackCount = 0;
    bool wrapsAfter = false; // the block ends at the loop end: held clip notes are released
    std::int64_t releaseHeldAt = -1; // >= 0: the playhead jumped from there; notes held there are released first
    bool chase = false;              // playback starts here: the notes held at the block's start start first
    PlayContext play;                // the transport at `position`, for the bus and master chains
};

bool hasPoints(const std::shared_ptr<const AutomationCurve>& curve) noexcept {
    return curve && !curve->points.empty();
}

template <typename Strip>
bool usesDualPan(const Strip& s) noexcept {
    return s.channels == 2 &&
           (s.panL != -1.0f || s.panR != 1.0f || hasPoints(s.panLCurve) || hasPoints(s.panRCurve));
}

float peakOf(const float* x, std::int64_t n) noexcept { return x != nullptr ? kernels::peakAbs(x, n) : 0.0f; }

bool anyAbove(const float* x, std::int64_t n) noexcept {
    return x != nullptr && kernels::anyAbsAbove(x, n, kSilence);
}

// dst += gain(i) x k x src, gain ramping from `step.from` to `step.to` across the block.
void addBalanced(float* dst, const float* src, std::int64_t n, FaderStep step, float k) noexcept {
    if (dst == nullptr || src == nullptr)
        return;
    if (step.from == step.to)
        kernels::addScaled(dst, src, n, step.to * k);
    else
        kernels::addRamped(dst, src, n, step.from, step.to - step.from, static_cast<float>(n), k);
}

// addBalanced of a strip's side, returning peakOf(src, n): in one pass over
// src when the fader holds still.
float addBalancedPeak(float* dst, const float* src, std::int64_t n, FaderStep step, float k) noexcept {
    if (src == nullptr)
        return 0.0f;
    if (step.from != step.to) {
        addBalanced(dst, src, n, step, k);
        return kernels::peakAbs(src, n);
    }
    return kernels::addScaledPeak(dst, src, n, step.to * k);
}

// Dual-pan sum of a stereo source into a destination pair with a fader ramp
// over `total` samples, of which these n start at sample `first` (pointers at it).
Peaks accumulateMatrixFrom(float* dstL, float* dstR, const float* inL, const float* inR, FaderStep step,
                           const PanMatrix& m, std::int64_t n, std::int64_t first, std::int64_t total) noexcept {
    Peaks peaks;
    const float span = step.to - step.from;
    const float count = static_cast<float>(total);
    for (std::int64_t i = 0; i < n; ++i) {
        const float g =
            step.from == step.to ? step.to : step.from + span * (static_cast<float>(first + i + 1) / count);
        const float l = inL != nullptr ? inL[i] : 0.0f;
        const float r = inR != nullptr ? inR[i] : 0.0f;
        const float outL = g * (m.m00 * l + m.m01 * r);
        const float outR = g * (m.m10 * l + m.m11 * r);
        if (dstL != nullptr)
            dstL[i] += outL;
        if (dstR != nullptr)
            dstR[i] += outR;
        peaks.left = std::max(peaks.left, std::fabs(outL));
        peaks.right = std::max(peaks.right, std::fabs(outR));
    }
    return peaks;
}

// Dual-pan sum of a stereo source into a destination pair with a fader ramp.
Peaks accumulateMatrix(float* dstL, float* dstR, const float* inL, const float* inR, FaderStep step,
                       const PanMatrix& m, std::int64_t n) noexcept {
    return accumulateMatrixFrom(dstL, dstR, inL, inR, step, m, n, 0, n);
}

// Where a strip's output goes; both null for nowhere at all (a hardware pair
// without hardware outputs).
struct Destination {
    float* left = nullptr;
    float* right = nullptr;
};

Destination hardwareOrMain(std::int32_t hwPair, const HardwareOuts* hardwareOuts, float* const* outs,
                           int numOuts) noexcept {
    Destination d;
    if (hwPair >= 0 && hwPair <= 7) {
        if (hardwareOuts == nullptr)
            return d;
        const HardwareOuts::Pair& pair = hardwareOuts->pairs[hwPair];
        if (pair.left != nullptr) {
            d.left = pair.left;
            d.right = pair.right;
            return d;
        }
    }
    d.left = numOuts >= 1 ? outs[0] : nullptr;
    d.right = numOuts >= 2 ? outs[1] : nullptr;
    return d;
}

// A strip feeding a bus writes into the bus's pair (busPair); any other goes to
// its hardware pair or the main pair.
Destination stripDestination(float* const* busPair, std::int32_t hwPair, const HardwareOuts* hardwareOuts,
                             float* const* outs, int numOuts) noexcept {
    if (busPair != nullptr)
        return Destination{busPair[0], busPair[1]};
    return hardwareOrMain(hwPair, hardwareOuts, outs, numOuts);
}

// How much further ahead than this graph plans the source runs in this
// block: it keeps the read-ahead it had across a rebuild until the position
// jumps (KeyDelayLine::follow); negative when it runs less far ahead.
std::int64_t sourceRunsAhead(const RenderTrack& source) noexcept {
    return source.aheadLine && source.aheadLine->running() >= 0 ? source.aheadLine->running() - source.keyAhead : 0;
}

// The key of insert k of a chain for this block: its delay line's window
// when it has one, else its source's capture (or, without a key scratch, the
// source's slot). A source that runs further ahead than planned gives its
// key from that much earlier in its lines, where they hold it.
const float* const* keyPairOf(const PassContext& ctx, std::int32_t source, const std::vector<std::int32_t>* keyDelays,
                              std::size_t k, const float* delayed[2]) noexcept {
    const GraphSnapshot& g = *ctx.snapshot;
    const RenderTrack& from = g.tracks[static_cast<std::size_t>(source)];
    const std::int64_t ahead = sourceRunsAhead(from);
    if (keyDelays != nullptr && k < keyDelays->size()) {
        const std::int32_t d = (*keyDelays)[k];
        if (d >= 0 && static_cast<std::size_t>(d) < g.keyDelays.size() && g.keyDelays[static_cast<std::size_t>(d)].line) {
            const KeyDelay& delay = g.keyDelays[static_cast<std::size_t>(d)];
            delay.line->window(ctx.numSamples, delay.samples + ahead, delayed);
            return delayed;
        }
    }
    if (ahead > 0) {
        from.aheadLine->window(ctx.numSamples, ahead, delayed);
        return delayed;
    }
    const float* const* keyPair = ctx.slots[source];
    if (g.keyScratch && static_cast<std::size_t>(source) < g.keySlots.size()) {
        const std::int32_t slot = g.keySlots[static_cast<std::size_t>(source)];
        if (slot >= 0 && static_cast<std::size_t>(slot) < g.keyScratch->slotCount)
            keyPair = g.keyScratch->slotTable[static_cast<std::size_t>(slot)];
    }
    return keyPair;
}

// The effect chain of one strip on its pair, with silence suspension.
void runChain(const std::vector<std::shared_ptr<IDsp>>& inserts, const std::vector<std::int32_t>* keySources,
              const std::vector<std::int32_t>* keyDelays, ChainSuspendState* suspend, std::int64_t suspendAfter,
              float* const* pair, std::int64_t n, const PassContext& ctx, const PlayContext& play) noexcept {
    if (inserts.empty())
        return;
    const int samples = static_cast<int>(n);
    const auto run = [&] {
        for (std::size_t k = 0; k < inserts.size(); ++k) {
            IDsp& dsp = *inserts[k];
            if (dsp.bypassed.load(std::memory_order_relaxed))
                continue;
            // A processor keeps the key's channel array until its process call.
            const float* delayed[2] = {nullptr, nullptr};
            if (keySources != nullptr && k < keySources->size()) {
                const std::int32_t source = (*keySources)[k];
                if (source >= 0 && source < ctx.trackCount)
                    dsp.setKeyInput(keyPairOf(ctx, source, keyDelays, k, delayed), samples);
            }
            dsp.setPlayContext(play);
            dsp.process(pair, 2, samples);
        }
    };
    if (suspend == nullptr || suspendAfter <= 0) {
        run();
        return;
    }
    if (anyAbove(pair[0], n) || anyAbove(pair[1], n)) {
        suspend->silentSamples.store(0, std::memory_order_relaxed);
        run();
        return;
    }
    const std::int64_t silent = suspend->silentSamples.load(std::memory_order_relaxed);
    if (silent >= suspendAfter)
        return;
    run();
    if (anyAbove(pair[0], n) || anyAbove(pair[1], n))
        suspend->silentSamples.store(0, std::memory_order_relaxed);
    else
        suspend->silentSamples.store(silent + n, std::memory_order_relaxed);
}

// Pass 1, one job per track and bus slot: clear the slot; for a track, clips,
// monitored input and the instrument.
void pass1Job(void* context, int index) {
    const PassContext& ctx = *static_cast<const PassContext*>(context);
    const std::int64_t n = ctx.numSamples;
    float* const* pair = ctx.slots[index];
    std::fill(pair[0], pair[0] + n, 0.0f);
    std::fill(pair[1], pair[1] + n, 0.0f);
    if (index >= ctx.trackCount)
        return;
    const RenderTrack& track = ctx.snapshot->tracks[static_cast<std::size_t>(index)];
    if (track.aheadLine)
        track.aheadLine->follow(ctx.position, n, track.keyAhead);
    const std::int64_t readPos = ctx.position + track.readAheadNow();

    if (!ctx.skipClips) {
        renderTrackClips(track, readPos, pair, n);
        if (ctx.clipFade != nullptr) {
            const float from = ctx.clipFade->from;
            const float step = (ctx.clipFade->to - from) / static_cast<float>(n);
            for (std::int64_t j = 0; j < n; ++j) {
                const float g = from + step * static_cast<float>(j);
                pair[0][j] *= g;
                pair[1][j] *= g;
            }
        }
    }

    const std::int32_t c = track.inputChannel;
    if (c >= 0 && ctx.ins != nullptr && c < ctx.numIns && ctx.ins[c] != nullptr) {
        const float* inL = ctx.ins[c];
        const float* inR = inL;
        if (track.channels != 1 && c + 1 < ctx.numIns && ctx.ins[c + 1] != nullptr)
            inR = ctx.ins[c + 1];
        kernels::addScaled(pair[0], inL, n, 1.0f);
        kernels::addScaled(pair[1], inR, n, 1.0f);
    }

    if (track.instrument && n >= 1) {
        InstrumentBlock block;
        block.snapshot = ctx.snapshot;
        block.position = ctx.position;
        block.numSamples = n;
        block.deviceEvents = ctx.events;
        block.numDeviceEvents = ctx.numEvents;
        block.clipsPlay = !ctx.skipClips && ctx.clipFade == nullptr;
        block.wrapsAfter = ctx.wrapsAfter;
        block.releaseHeldAt = ctx.releaseHeldAt;
        block.chase = ctx.chase;
        InstrumentFeed(track, block).run(pair);
        if (track.channels == 1)
            kernels::foldToMono(pair[0], pair[1], n);
    }
}

// The transport as a track's chain hears it: at the timeline position of the
// audio entering the chain (the block's, read ahead by the track's path).
PlayContext chainPlayAt(const PassContext& ctx, const RenderTrack& track) noexcept {
    const std::int64_t ahead = track.readAheadSamples - track.keyAhead;
    return ahead == 0 ? ctx.play : playContextAt(*ctx.snapshot, ctx.position + ahead);
}

// Pass 2a, one job per track: its effect chain.
void pass2aJob(void* context, int index) {
    const PassContext& ctx = *static_cast<const PassContext*>(context);
    const RenderTrack& track = ctx.snapshot->tracks[static_cast<std::size_t>(index)];
    runChain(track.inserts, &track.insertKeySources, &track.insertKeyDelays, track.suspend.get(),
             ctx.snapshot->chainSuspendSamples, ctx.slots[index], ctx.numSamples, ctx, chainPlayAt(ctx, track));
}

// Copies track t's signal (before its chain) into its key slot, if it has
// one, and into the delay lines of the keys it feeds late.
void copyKeySource(const PassContext& ctx, std::size_t t) noexcept {
    const GraphSnapshot& g = *ctx.snapshot;
    for (std::int32_t d : g.tracks[t].keyDelaysFed)
        if (d >= 0 && static_cast<std::size_t>(d) < g.keyDelays.size() && g.keyDelays[static_cast<std::size_t>(d)].line)
            g.keyDelays[static_cast<std::size_t>(d)].line->write(ctx.slots[t], ctx.numSamples);
    if (!g.keyScratch || t >= g.keySlots.size())
        return;
    const std::int32_t s = g.keySlots[t];
    if (s < 0 || static_cast<std::size_t>(s) >= g.keyScratch->slotCount)
        return;
    const float* const* from = ctx.slots[t];
    float* const* to = g.keyScratch->slotTable[static_cast<std::size_t>(s)];
    std::copy(from[0], from[0] + ctx.numSamples, to[0]);
    std::copy(from[1], from[1] + ctx.numSamples, to[1]);
}

// Copies track t's signal (before its chain) to its key inputs and, when it
// is read ahead for them (RenderTrack::keyAhead), holds its own signal back
// by that much before its chain.
void feedKeys(const PassContext& ctx, std::size_t t) noexcept {
    copyKeySource(ctx, t);
    const RenderTrack& track = ctx.snapshot->tracks[t];
    if (!track.aheadLine)
        return;
    float* const* pair = ctx.slots[t];
    track.aheadLine->write(pair, ctx.numSamples);
    const float* held[2];
    track.aheadLine->window(ctx.numSamples, track.aheadLine->running(), held);
    std::copy(held[0], held[0] + ctx.numSamples, pair[0]);
    std::copy(held[1], held[1] + ctx.numSamples, pair[1]);
}

// Passes 1 and 2a fused, one job per track and bus slot, when no track's chain
// reads another track's key input: a track's chain then needs nothing of the
// other tracks, and the block pays for one fork-join instead of two.
void trackJob(void* context, int index) {
    pass1Job(context, index);
    const PassContext& ctx = *static_cast<const PassContext*>(context);
    if (index >= ctx.trackCount)
        return;
    feedKeys(ctx, static_cast<std::size_t>(index));
    pass2aJob(context, index);
}

// True when some track's insert takes its key input from a track.
bool trackKeysCrossTracks(const GraphSnapshot& g) noexcept {
    const std::int32_t trackCount = static_cast<std::int32_t>(g.tracks.size());
    for (const RenderTrack& track : g.tracks)
        for (std::int32_t source : track.insertKeySources)
            if (source >= 0 && source < trackCount)
                return true;
    return false;
}

// The kinds of pass, each with its own cost estimate in the pool.
enum PassKind : int { kFusedPass = 0, kSourcePass = 1, kChainPass = 2, kSumPass = 3, kStretchPass = 5 };
static_assert(kSumPass < kRenderAheadPassKind && kRenderAheadPassKind < kStretchPass &&
              kStretchPass < MixWorkerPool::kPassKinds);

void runPass(MixWorkerPool* pool, int count, MixWorkerPool::Job job, PassContext& ctx, PassKind kind) noexcept {
    if (pool != nullptr) {
        pool->run(count, job, &ctx, kind);
        return;
    }
    for (int i = 0; i < count; ++i)
        job(&ctx, i);
}

FaderStep rampTo(FaderRamp* ramp, float target) noexcept {
    FaderStep step{target, target};
    if (ramp != nullptr) {
        if (ramp->valid.load(std::memory_order_relaxed))
            step.from = ramp->gain.load(std::memory_order_relaxed);
        ramp->gain.store(target, std::memory_order_relaxed);
        ramp->valid.store(true, std::memory_order_relaxed);
    }
    return step;
}

// A strip's fader values for the block, curves only where they have points.
template <typename Strip>
StripFaders fadersOf(const Strip& strip, bool silenced) noexcept {
    StripFaders f;
    f.gainCurve = hasPoints(strip.gainCurve) ? strip.gainCurve.get() : nullptr;
    f.panCurve = hasPoints(strip.panCurve) ? strip.panCurve.get() : nullptr;
    f.panLCurve = hasPoints(strip.panLCurve) ? strip.panLCurve.get() : nullptr;
    f.panRCurve = hasPoints(strip.panRCurve) ? strip.panRCurve.get() : nullptr;
    f.gain = strip.gain;
    f.pan = strip.pan;
    f.panL = strip.panL;
    f.panR = strip.panR;
    f.silenced = silenced;
    f.dual = usesDualPan(strip);
    return f;
}

// After a block mixed sample by sample the ramp holds the gain of its last sample.
void holdRamp(FaderRamp* ramp, float gain) noexcept {
    if (ramp == nullptr)
        return;
    ramp->gain.store(gain, std::memory_order_relaxed);
    ramp->valid.store(true, std::memory_order_relaxed);
}

// The bus pairs of a block, for the sends of tracks (above -1) or of bus b (above b).
SendTargets sendTargetsOf(const PassContext& ctx, int above) noexcept {
    return SendTargets{ctx.slots + ctx.trackCount, static_cast<int>(ctx.snapshot->buses.size()), above};
}

// Sums track t into its destination, and its sends into their buses.
void sumTrack(const PassContext& ctx, std::size_t t, bool silenced, float* const* outs, int numOuts,
              const HardwareOuts* hardwareOuts, std::atomic<float>* meters) noexcept {
    const GraphSnapshot& g = *ctx.snapshot;
    const RenderTrack& track = g.tracks[t];
    const std::int64_t n = ctx.numSamples;
    const float* inL = ctx.slots[t][0];
    const float* inR = ctx.slots[t][1];
    const int busCount = static_cast<int>(g.buses.size());

    const Destination dest = stripDestination(
        track.outBus >= 0 && track.outBus < busCount ? ctx.slots[ctx.trackCount + track.outBus] : nullptr,
        track.hwPair, hardwareOuts, outs, numOuts);
    float* dstL = dest.left;
    float* dstR = dest.right;

    const StripFaders faders = fadersOf(track, silenced);
    const SendTargets targets = sendTargetsOf(ctx, -1);
    Peaks peaks;
    if (faders.automated()) {
        const AutomatedSum sum =
            sumAutomatedStrip(faders, track.sends, targets, inL, inR, dstL, dstR, ctx.position, n, true);
        peaks = Peaks{sum.peaks.left, sum.peaks.right};
        holdRamp(track.ramp.get(), sum.lastGain);
    } else {
        const float target = silenced ? 0.0f : track.gain;
        const FaderStep step = rampTo(track.ramp.get(), target);
        if (faders.dual) {
            peaks = accumulateMatrix(dstL, dstR, inL, inR, step, panMatrix(track.pan, track.panL, track.panR), n);
        } else {
            const float lg = leftGain(track.pan);
            const float rg = rightGain(track.pan);
            peaks.left = target * lg * addBalancedPeak(dstL, inL, n, step, lg);
            peaks.right = target * rg * addBalancedPeak(dstR, inR, n, step, rg);
        }
        addSteppedSends(track.sends, targets, inL, inR, step, silenced, 0, n, n);
    }
    if (meters != nullptr) {
        meters[2 * t].store(peaks.left, std::memory_order_relaxed);
        meters[2 * t + 1].store(peaks.right, std::memory_order_relaxed);
    }
}

// Step 5 in stretches of the block. Without gain or pan automation a track's
// sum into its destination, its meter peak and its sends work sample by
// sample with values fixed for the block (the fader step is taken first, once
// per track, in track order). Each stretch sums every track in track order,
// so each sample of every destination gets the same additions in the same
// order as in the serial sum, whichever thread sums its stretch; peaks are
// maxima, the same over stretches as over the block. Stretches are multiples
// of 16 samples, so the kernels' vector and scalar parts meet at the same samples.
//
// Where no track pans with two pan knobs, a track's left and right sides never
// meet before the buses, and the jobs split the sides instead: each job works
// on one side of a stretch. Two threads that write one buffer on either side
// of a boundary slow each other down (each CPU's prefetcher pulls in the lines
// just past its own part, which the other is writing) far more than splitting
// saves; the sides are separate buffers, and stretches of split sides are whole
// pages (kPageFrames) of the slots, where a CPU's prefetcher stops.
constexpr int kMaxSumStretches = 8;
constexpr std::int64_t kPageFrames = 1024;
constexpr int kMaxStretchedTracks = 128;
constexpr std::int64_t kMinStretchFrames = 64;
// Below this many track samples a block's sum takes a few µs at most, less
// than handing it to a helper costs: it stays serial without asking the pool.
constexpr std::int64_t kMinStretchedTrackSamples = 8192;

// What a track's sum needs for the block. Every field is set before use: no
// initializers, so building one costs nothing beyond its values.
struct TrackSumPlan {
    float* dstL;
    float* dstR;
    float stepFrom, stepTo;
    PanMatrix matrix;
    float leftGain;
    float rightGain;
    float blockGain;
    bool dual;
    bool silenced;
};

// One side's peak per track and stretch; left and right apart, as two
// threads may write them.
struct alignas(64) SidePeaks {
    float track[kMaxStretchedTracks];
};

// The plan of track t with fader step `step`: all but the step comes from the
// snapshot, so each thread builds its own plans and the caller hands over
// only the steps (a few cache lines, not a plan per track, move between CPUs).
TrackSumPlan planFor(const PassContext& ctx, int t, bool anySolo, FaderStep step, float* const* outs, int numOuts,
                     const HardwareOuts* hardwareOuts) noexcept {
    const GraphSnapshot& g = *ctx.snapshot;
    const int busCount = static_cast<int>(g.buses.size());
    const RenderTrack& track = g.tracks[static_cast<std::size_t>(t)];
    TrackSumPlan plan;
    plan.silenced = track.mute || (g.soloMode == 0 && anySolo && !track.solo);
    plan.blockGain = plan.silenced ? 0.0f : track.gain;
    plan.stepFrom = step.from;
    plan.stepTo = step.to;
    const Destination dest = stripDestination(
        track.outBus >= 0 && track.outBus < busCount ? ctx.slots[ctx.trackCount + track.outBus] : nullptr,
        track.hwPair, hardwareOuts, outs, numOuts);
    plan.dstL = dest.left;
    plan.dstR = dest.right;
    plan.dual = usesDualPan(track);
    plan.matrix = panMatrix(track.pan, track.panL, track.panR);
    plan.leftGain = leftGain(track.pan);
    plan.rightGain = rightGain(track.pan);
    return plan;
}

// What every stretch job reads; on the caller's stack, on lines of its own.
struct alignas(64) SumStretches {
    const PassContext* ctx = nullptr;
    const FaderStep* steps = nullptr; // per track, taken by the caller (rampTo)
    bool anySolo = false;
    float* const* outs = nullptr;
    int numOuts = 0;
    const HardwareOuts* hardwareOuts = nullptr;
    int tracks = 0;
    // The stretch job also fills the track slots (clips only) and clears the
    // bus slots over its samples first, which pass 1 does otherwise.
    bool render = false;
    // Each job one side (even jobs left, odd right) of stretch job / 2, else
    // both sides of stretch job.
    bool sidesSplit = false;
    std::int64_t stretchFrames = 0;
    SidePeaks* leftPeaks = nullptr;  // [stretch], each written by the job that sums that side of the stretch
    SidePeaks* rightPeaks = nullptr;
};

// addBalancedPeak over samples first .. first + n - 1 of a block of `total`.
float addBalancedPeakFrom(float* dst, const float* src, std::int64_t n, FaderStep step, float k, std::int64_t first,
                          std::int64_t total) noexcept {
    if (step.from != step.to) {
        if (dst != nullptr)
            kernels::addRampedFrom(dst, src, n, step.from, step.to - step.from, static_cast<float>(total), k, first);
        return kernels::peakAbs(src, n);
    }
    return kernels::addScaledPeak(dst, src, n, step.to * k);
}

// One job per stretch, or per side of a stretch: every track's sum, peaks and
// sends over its samples.
void sumStretchJob(void* context, int job) {
    const SumStretches& work = *static_cast<const SumStretches*>(context);
    const int stretch = work.sidesSplit ? job / 2 : job;
    const bool doLeft = !work.sidesSplit || job % 2 == 0;
    const bool doRight = !work.sidesSplit || job % 2 == 1;
    const PassContext& ctx = *work.ctx;
    const GraphSnapshot& g = *ctx.snapshot;
    const int busCount = static_cast<int>(g.buses.size());
    const std::int64_t first = stretch * work.stretchFrames;
    const std::int64_t n = std::min(ctx.numSamples, first + work.stretchFrames) - first;
    const auto at = [first](float* p) { return p != nullptr ? p + first : nullptr; };
    if (work.render)
        for (int b = 0; b < busCount; ++b) {
            float* const* bus = ctx.slots[ctx.trackCount + b];
            if (doLeft)
                std::fill(bus[0] + first, bus[0] + first + n, 0.0f);
            if (doRight)
                std::fill(bus[1] + first, bus[1] + first + n, 0.0f);
        }
    for (int t = 0; t < work.tracks; ++t) {
        const TrackSumPlan plan =
            planFor(ctx, t, work.anySolo, work.steps[t], work.outs, work.numOuts, work.hardwareOuts);
        if (work.render) {
            // The clips' samples depend only on their timeline position, so
            // a stretch renders exactly what the whole block would hold there.
            // A side left out gets nothing (renderTrackClips skips a null side).
            float* piece[2] = {doLeft ? ctx.slots[t][0] + first : nullptr, doRight ? ctx.slots[t][1] + first : nullptr};
            for (float* side : piece)
                if (side != nullptr)
                    std::fill(side, side + n, 0.0f);
            if (!ctx.skipClips) {
                const RenderTrack& track = g.tracks[static_cast<std::size_t>(t)];
                renderTrackClips(track, ctx.position + track.readAheadSamples + first, piece, n);
            }
        }
        const float* inL = ctx.slots[t][0] + first;
        const float* inR = ctx.slots[t][1] + first;
        const FaderStep step{plan.stepFrom, plan.stepTo};
        Peaks peaks;
        if (plan.dual) {
            // Never with split sides: the matrix mixes them.
            peaks = accumulateMatrixFrom(at(plan.dstL), at(plan.dstR), inL, inR, step, plan.matrix, n, first,
                                         ctx.numSamples);
        } else {
            if (doLeft)
                peaks.left = addBalancedPeakFrom(at(plan.dstL), inL, n, step, plan.leftGain, first, ctx.numSamples);
            if (doRight)
                peaks.right =
                    addBalancedPeakFrom(at(plan.dstR), inR, n, step, plan.rightGain, first, ctx.numSamples);
        }
        if (doLeft)
            work.leftPeaks[stretch].track[t] = peaks.left;
        if (doRight)
            work.rightPeaks[stretch].track[t] = peaks.right;
        addSteppedSends(g.tracks[static_cast<std::size_t>(t)].sends, sendTargetsOf(ctx, -1), inL, inR, step,
                        plan.silenced, first, n, ctx.numSamples, doLeft, doRight);
    }
}

// True when passes 1 and 2a of every track come down to its clips: no
// effect, instrument, monitored input or key copy, and no declick fade over
// the block. Each sample of a track slot then depends on its position alone,
// and the block can be rendered in stretches like the sum.
bool tracksAreClipsOnly(const PassContext& ctx) noexcept {
    const GraphSnapshot& g = *ctx.snapshot;
    if (ctx.clipFade != nullptr)
        return false;
    for (std::size_t t = 0; t < g.tracks.size(); ++t) {
        const RenderTrack& track = g.tracks[t];
        if (!track.inserts.empty() || track.instrument || track.aheadLine ||
            (track.inputChannel >= 0 && ctx.ins != nullptr))
            return false;
        if (g.keyScratch && t < g.keySlots.size() && g.keySlots[t] >= 0)
            return false;
    }
    return true;
}

// Step 5 in stretches on the pool; false (nothing done) where it does not
// apply: no pool, a short block, too little or too many tracks, or automation
// on a track. With `render`, steps 2-4 too, in the same stretches (a block
// whose tracks are clips only: tracksAreClipsOnly): each thread then sums the
// very samples it rendered, and the block is one set.
bool sumTracksInPieces(const PassContext& ctx, bool anySolo, float* const* outs, int numOuts,
                       const HardwareOuts* hardwareOuts, std::atomic<float>* meters, MixWorkerPool* pool,
                       bool render = false) noexcept {
    const GraphSnapshot& g = *ctx.snapshot;
    const int trackCount = ctx.trackCount;
    const std::int64_t n = ctx.numSamples;
    if (pool == nullptr || pool->workerCount() == 0 || trackCount < 1 || trackCount > kMaxStretchedTracks ||
        n < 2 * kMinStretchFrames || trackCount * n < kMinStretchedTrackSamples)
        return false;
    for (const RenderTrack& track : g.tracks)
        if (hasPoints(track.gainCurve) || hasPoints(track.panCurve) || hasPoints(track.panLCurve) ||
            hasPoints(track.panRCurve))
            return false;
    if (render && !tracksAreClipsOnly(ctx))
        return false;

    bool anyDual = false;
    for (const RenderTrack& track : g.tracks)
        anyDual = anyDual || usesDualPan(track);
    const std::int64_t threads = pool->workerCount() + 1;
    // Split sides: stretches of whole pages, two jobs each, one per thread at most.
    const std::int64_t wanted =
        anyDual ? std::min<std::int64_t>({kMaxSumStretches, threads, n / kMinStretchFrames})
                : std::max<std::int64_t>(1, std::min<std::int64_t>({kMaxSumStretches / 2, (threads + 1) / 2,
                                                                    n / kPageFrames}));
    const std::int64_t grain = anyDual ? 16 : kPageFrames;
    const std::int64_t stretchFrames = ((n + wanted - 1) / wanted + grain - 1) / grain * grain;
    const int stretches = static_cast<int>((n + stretchFrames - 1) / stretchFrames);
    const int jobs = anyDual ? stretches : 2 * stretches;
    // Run one after another, the pieces cost more than the whole block done
    // the usual way (a pass per side and stretch instead of one per track).
    if (!pool->wouldSpread(jobs, render ? kStretchPass : kSumPass))
        return false;
    // The fader steps, once per track in track order (rampTo moves the ramp on).
    alignas(64) FaderStep steps[kMaxStretchedTracks];
    for (int t = 0; t < trackCount; ++t) {
        const RenderTrack& track = g.tracks[static_cast<std::size_t>(t)];
        const bool silenced = track.mute || (g.soloMode == 0 && anySolo && !track.solo);
        steps[t] = rampTo(track.ramp.get(), silenced ? 0.0f : track.gain);
    }
    SidePeaks leftPeaks[kMaxSumStretches];
    SidePeaks rightPeaks[kMaxSumStretches];
    SumStretches work;
    work.ctx = &ctx;
    work.steps = steps;
    work.anySolo = anySolo;
    work.outs = outs;
    work.numOuts = numOuts;
    work.hardwareOuts = hardwareOuts;
    work.tracks = trackCount;
    work.stretchFrames = stretchFrames;
    work.leftPeaks = leftPeaks;
    work.rightPeaks = rightPeaks;
    work.render = render;
    work.sidesSplit = !anyDual;
    pool->run(jobs, sumStretchJob, &work, render ? kStretchPass : kSumPass);

    if (meters != nullptr)
        for (int t = 0; t < trackCount; ++t) {
            const TrackSumPlan plan = planFor(ctx, t, anySolo, steps[t], outs, numOuts, hardwareOuts);
            Peaks peak;
            for (int k = 0; k < stretches; ++k) {
                peak.left = std::max(peak.left, leftPeaks[k].track[t]);
                peak.right = std::max(peak.right, rightPeaks[k].track[t]);
            }
            if (!plan.dual) {
                peak.left = plan.blockGain * plan.leftGain * peak.left;
                peak.right = plan.blockGain * plan.rightGain * peak.right;
            }
            meters[2 * t].store(peak.left, std::memory_order_relaxed);
            meters[2 * t + 1].store(peak.right, std::memory_order_relaxed);
        }
    return true;
}

void mixBus(const PassContext& ctx, int b, float* const* outs, int numOuts, const HardwareOuts* hardwareOuts,
            std::atomic<float>* meters) noexcept {
    const GraphSnapshot& g = *ctx.snapshot;
    const RenderBus& bus = g.buses[static_cast<std::size_t>(b)];
    const int busCount = static_cast<int>(g.buses.size());
    const std::int64_t n = ctx.numSamples;
    float* const* pair = ctx.slots[ctx.trackCount + b];

    if (bus.channels == 1)
        kernels::foldToMono(pair[0], pair[1], n);
    runChain(bus.inserts, &bus.insertKeySources, &bus.insertKeyDelays, bus.suspend.get(), g.chainSuspendSamples, pair,
             n, ctx, bus.aheadSamples == 0 ? ctx.play : playContextAt(g, ctx.position + bus.aheadSamples));

    // A bus feeds only a later bus, so the order of the pass never reads a pair before it is complete.
    const Destination dest = stripDestination(
        bus.outBus >= 0 && bus.outBus < busCount && bus.outBus > b ? ctx.slots[ctx.trackCount + bus.outBus] : nullptr,
        bus.hwPair, hardwareOuts, outs, numOuts);
    float* dstL = dest.left;
    float* dstR = dest.right;
    const StripFaders faders = fadersOf(bus, bus.mute);
    const SendTargets targets = sendTargetsOf(ctx, b);

    Peaks peaks;
    if (faders.automated()) {
        // Fader automation sample by sample, as on tracks: the bus's output
        // and its post-fader sends follow it wherever a block starts or ends.
        const AutomatedSum sum =
            sumAutomatedStrip(faders, bus.sends, targets, pair[0], pair[1], dstL, dstR, ctx.position, n, false);
        peaks = Peaks{sum.peaks.left, sum.peaks.right};
        holdRamp(bus.ramp.get(), sum.lastGain);
    } else {
        const float target = bus.mute ? 0.0f : bus.gain;
        const FaderStep step = rampTo(bus.ramp.get(), target);
        addSteppedSends(bus.sends, targets, pair[0], pair[1], step, bus.mute, 0, n, n);
        if (faders.dual) {
            peaks = accumulateMatrix(dstL, dstR, pair[0], pair[1], step, panMatrix(bus.pan, bus.panL, bus.panR), n);
        } else {
            const float lg = leftGain(bus.pan);
            const float rg = rightGain(bus.pan);
            peaks.left = target * lg * addBalancedPeak(dstL, pair[0], n, step, lg);
            peaks.right = target * rg * addBalancedPeak(dstR, pair[1], n, step, rg);
        }
    }
    if (meters != nullptr) {
        const std::size_t m = 2 * static_cast<std::size_t>(ctx.trackCount + b);
        meters[m].store(peaks.left, std::memory_order_relaxed);
        meters[m + 1].store(peaks.right, std::memory_order_relaxed);
    }
}

// Step 1 of a block: processor automation at its first sample.
void applyAutomation(const InsertParamAutomation& a, std::int64_t position) noexcept {
    if (a.processor && hasPoints(a.curve))
        a.processor->setParam(a.param, a.curve->valueAt(position));
}

// The same for the entries listed in `only` (indices in g.insertAutomation).
void applyInsertAutomation(const GraphSnapshot& g, std::int64_t position, const std::int32_t* only,
                           int onlyCount) noexcept {
    for (int k = 0; k < onlyCount; ++k)
        if (only[k] >= 0 && static_cast<std::size_t>(only[k]) < g.insertAutomation.size())
            applyAutomation(g.insertAutomation[static_cast<std::size_t>(only[k])], position);
}

PassContext contextFor(const GraphSnapshot& g, std::int64_t position, float* const* const* slots,
                       std::int64_t numSamples) noexcept {
    PassContext ctx;
    ctx.snapshot = &g;
    ctx.position = position;
    ctx.slots = slots;
    ctx.numSamples = numSamples;
    ctx.trackCount = static_cast<int>(g.tracks.size());
    ctx.play = playContextAt(g, position);
    return ctx;
}

bool anyTrackSoloed(const GraphSnapshot& g) noexcept {
    for (const RenderTrack& track : g.tracks)
        if (track.solo)
            return true;
    return false;
}

// Steps 5-11 of a block, once every track slot holds the track's signal after
// its chain and every bus slot is cleared.
// `tracksSummed`: step 5 is done already (sumTracksInPieces with render).
void mixOut(const PassContext& ctx, float* const* outs, int numOuts, const HardwareOuts* hardwareOuts,
            std::atomic<float>* meters, MixWorkerPool* pool = nullptr, bool tracksSummed = false) noexcept {
    const GraphSnapshot& g = *ctx.snapshot;
    const int trackCount = ctx.trackCount;
    const int busCount = static_cast<int>(g.buses.size());
    const std::int64_t n = ctx.numSamples;
    float* const* const* slots = ctx.slots;

    const bool anySolo = anyTrackSoloed(g);

    // 5. Tracks into their destinations: in stretches of the block on the
    // pool where no track has gain or pan automation, otherwise serially.
    if (!tracksSummed && !sumTracksInPieces(ctx, anySolo, outs, numOuts, hardwareOuts, meters, pool)) {
        for (int t = 0; t < trackCount; ++t) {
            const RenderTrack& track = g.tracks[static_cast<std::size_t>(t)];
            const bool silenced = track.mute || (g.soloMode == 0 && anySolo && !track.solo);
            sumTrack(ctx, static_cast<std::size_t>(t), silenced, outs, numOuts, hardwareOuts, meters);
        }
    }

    // 6. Buses in processing order.
    for (int b = 0; b < busCount; ++b)
        mixBus(ctx, b, outs, numOuts, hardwareOuts, meters);

    // 7. Master chain on the main pair.
    float* mainL = numOuts >= 1 ? outs[0] : nullptr;
    float* mainR = numOuts >= 2 ? outs[1] : nullptr;
    float* mainPair[2] = {mainL, mainR};
    runChain(g.masterChain, nullptr, nullptr, g.masterSuspend.get(), g.chainSuspendSamples, mainPair, n, ctx,
             g.masterAheadSamples == 0 ? ctx.play : playContextAt(g, ctx.position + g.masterAheadSamples));

    // 8. Master fader.
    const FaderStep master = rampTo(g.masterRamp.get(), g.masterGain);
    for (float* ch : mainPair) {
        if (ch == nullptr)
            continue;
        if (master.from == master.to) {
            if (master.to != 1.0f)
                for (std::int64_t i = 0; i < n; ++i)
                    ch[i] *= master.to;
        } else {
            const float span = master.to - master.from;
            for (std::int64_t i = 0; i < n; ++i)
                ch[i] *= master.from + span * static_cast<float>(i + 1) / static_cast<float>(n);
        }
    }

    // 9. Listen solo: the soloed tracks alone in the main pair.
    if (g.soloMode != 0 && anySolo) {
        for (float* ch : mainPair)
            if (ch != nullptr)
                std::fill(ch, ch + n, 0.0f);
        for (int t = 0; t < trackCount; ++t) {
            const RenderTrack& track = g.tracks[static_cast<std::size_t>(t)];
            if (!track.solo)
                continue;
            const float* inL = slots[t][0];
            const float* inR = slots[t][1];
            if (g.soloMode == 1) {
                const FaderStep fixed{track.gain, track.gain};
                if (usesDualPan(track)) {
                    accumulateMatrix(mainL, mainR, inL, inR, fixed, panMatrix(track.pan, track.panL, track.panR), n);
                } else {
                    addBalanced(mainL, inL, n, fixed, leftGain(track.pan));
                    addBalanced(mainR, inR, n, fixed, rightGain(track.pan));
                }
            } else {
                addBalanced(mainL, inL, n, FaderStep{1.0f, 1.0f}, 1.0f);
                addBalanced(mainR, inR, n, FaderStep{1.0f, 1.0f}, 1.0f);
            }
        }
    }

    // 10. Master meter.
    if (meters != nullptr) {
        const std::size_t m = 2 * static_cast<std::size_t>(trackCount + busCount);
        meters[m].store(peakOf(mainL, n), std::memory_order_relaxed);
        meters[m + 1].store(peakOf(mainR, n), std::memory_order_relaxed);
    }

    // 11. Further device channels carry copies of the main pair.
    if (numOuts > 2 && n >= 1)
        for (int k = 2; k < numOuts; ++k) {
            const float* src = outs[k % 2];
            if (outs[k] == nullptr)
                continue;
            if (src != nullptr)
                std::copy(src, src + n, outs[k]);
            else
                std::fill(outs[k], outs[k] + n, 0.0f);
        }
}

void mixPart(const GraphSnapshot& g, std::int64_t position, float* const* const* slots, float* const* outs,
             int numOuts, std::int64_t numSamples, std::atomic<float>* meters, const MidiEventCompact* events,
             int numEvents, bool skipClips, const HardwareOuts* hardwareOuts, MixWorkerPool* pool,
             const ClipFade* clipFade, const float* const* ins, int numIns, bool wrapsAfter,
             std::int64_t releaseHeldAt = -1, bool chase = false) noexcept {
    const int trackCount = static_cast<int>(g.tracks.size());
    const int busCount = static_cast<int>(g.buses.size());

    // 1. Processor automation, once per block at its first sample.
    for (const InsertParamAutomation& a : g.insertAutomation)
        applyAutomation(a, position);

    PassContext ctx = contextFor(g, position, slots, numSamples);
    ctx.events = events;
    ctx.numEvents = numEvents;
    ctx.skipClips = skipClips;
    ctx.clipFade = clipFade;
    ctx.ins = ins;
    ctx.numIns = ins != nullptr ? numIns : 0;
    ctx.wrapsAfter = wrapsAfter;
    ctx.releaseHeldAt = releaseHeldAt;
    ctx.chase = chase;

    // 2-5 in stretches of the block, one set, where the tracks are clips only.
    const bool tracksSummed =
        sumTracksInPieces(ctx, anyTrackSoloed(g), outs, numOuts, hardwareOuts, meters, pool, true);
    if (!tracksSummed && !trackKeysCrossTracks(g)) {
        // 2-4. Clips, input, instruments, key copy and chain per track in one job; bus slots cleared.
        runPass(pool, trackCount + busCount, trackJob, ctx, kFusedPass);
    } else if (!tracksSummed) {
        // 2. Pass 1: clips, input, instruments; bus slots cleared.
        runPass(pool, trackCount + busCount, pass1Job, ctx, kSourcePass);
        // 3. Key inputs: each keyed track's signal before its own chain.
        for (int t = 0; t < trackCount; ++t)
            feedKeys(ctx, static_cast<std::size_t>(t));
        // 4. Pass 2a: track chains.
        runPass(pool, trackCount, pass2aJob, ctx, kChainPass);
    }

    mixOut(ctx, outs, numOuts, hardwareOuts, meters, pool, tracksSummed);
}

} // namespace

void mixBlock(const GraphSnapshot& snapshot, std::int64_t position, float* const* const* slots,
              float* const* outs, int numOuts, std::int64_t numSamples, std::atomic<float>* meters,
              const MidiEventCompact* events, int numEvents, bool skipClips, const HardwareOuts* hardwareOuts,
              MixWorkerPool* pool, const ClipFade* clipFade, const float* const* ins, int numIns) noexcept {
    mixPart(snapshot, position, slots, outs, numOuts, numSamples, meters, events, numEvents, skipClips,
            hardwareOuts, pool, clipFade, ins, numIns, false);
}

void mixBlockLooped(const GraphSnapshot& snapshot, const LoopRange& loop, std::int64_t position,
                    float* const* const* slots, float* const* outs, int numOuts, std::int64_t numSamples,
                    std::atomic<float>* meters, const MidiEventCompact* events, int numEvents, bool skipClips,
                    const HardwareOuts* hardwareOuts, MixWorkerPool* pool, const ClipFade* clipFade,
                    const float* const* ins, int numIns, std::int64_t releaseHeldAt, bool chaseHeld) noexcept {
    const bool looping = loop.enabled && loop.start < loop.end;
    const std::int64_t blockEnd = position + numSamples;
    if (!looping || !(position < loop.end && loop.end < blockEnd)) {
        const bool wraps = looping && position < loop.end && loop.end == blockEnd;
        mixPart(snapshot, position, slots, outs, numOuts, numSamples, meters, events, numEvents, skipClips,
                hardwareOuts, pool, clipFade, ins, numIns, wraps, releaseHeldAt, chaseHeld);
        return;
    }

    const auto fadeAt = [&](std::int64_t x) {
        return clipFade->from + (clipFade->to - clipFade->from) * static_cast<float>(x) / static_cast<float>(numSamples);
    };
    const std::int64_t first = loop.end - position;
    const int insCount = ins != nullptr ? std::min(numIns, kMaxIns) : 0;
    ClipFade fade;
    if (clipFade != nullptr)
        fade = ClipFade{fadeAt(0), fadeAt(first)};
    mixPart(snapshot, position, slots, outs, numOuts, first, meters, events, numEvents, skipClips, hardwareOuts,
            pool, clipFade != nullptr ? &fade : nullptr, ins, insCount, true, releaseHeldAt, chaseHeld);

    const int outCount = std::min(numOuts, kMaxOuts);
    float* movedOuts[kMaxOuts] = {};
    const float* movedIns[kMaxIns] = {};
    HardwareOuts movedHw;
    std::int64_t rest = blockEnd - loop.end;
    std::int64_t pos = loop.start;
    std::int64_t offset = first;
    while (rest >= 1) {
        const std::int64_t seg = std::min(loop.end - pos, rest);
        for (int k = 0; k < outCount; ++k)
            movedOuts[k] = outs[k] != nullptr ? outs[k] + offset : nullptr;
        for (int k = 0; k < insCount; ++k)
            movedIns[k] = ins[k] != nullptr ? ins[k] + offset : nullptr;
        if (hardwareOuts != nullptr)
            for (int k = 0; k < 8; ++k) {
                const HardwareOuts::Pair& p = hardwareOuts->pairs[k];
                movedHw.pairs[k] = {p.left != nullptr ? p.left + offset : nullptr,
                                    p.right != nullptr ? p.right + offset : nullptr};
            }
        if (clipFade != nullptr)
            fade = ClipFade{fadeAt(offset), fadeAt(offset + seg)};
        mixPart(snapshot, pos, slots, movedOuts, outCount, seg, nullptr, nullptr, 0, skipClips,
                hardwareOuts != nullptr ? &movedHw : nullptr, pool, clipFade != nullptr ? &fade : nullptr,
                ins != nullptr ? movedIns : nullptr, insCount, pos + seg == loop.end, -1, pos == loop.start);
        rest -= seg;
        pos = pos + seg < loop.end ? pos + seg : loop.start;
        offset += seg;
    }
}

bool tracksRenderAhead(const GraphSnapshot& snapshot) noexcept {
    if (trackKeysCrossTracks(snapshot))
        return false;
    for (std::int32_t slot : snapshot.keySlots)
        if (slot >= 0)
            return false;
    return true;
}

bool blocksIndependent(const GraphSnapshot& snapshot) noexcept {
    if (!snapshot.masterChain.empty() || !snapshot.keyDelays.empty())
        return false;
    for (const InsertParamAutomation& a : snapshot.insertAutomation)
        if (a.processor && hasPoints(a.curve))
            return false;
    for (const RenderTrack& track : snapshot.tracks)
        if (!track.inserts.empty() || track.instrument || track.aheadLine)
            return false;
    for (const RenderBus& bus : snapshot.buses)
        if (!bus.inserts.empty() || hasPoints(bus.gainCurve))
            return false;
    return true;
}

void renderTrackBlock(const GraphSnapshot& snapshot, int t, std::int64_t position, float* const* const* slots,
                      std::int64_t numSamples, const std::int32_t* automation, int automationCount) noexcept {
    applyInsertAutomation(snapshot, position, automation, automationCount);
    PassContext ctx = contextFor(snapshot, position, slots, numSamples);
    trackJob(&ctx, t);
}

namespace {

// The first insert of the track at or after `from` that is not bypassed and
// takes runs of blocks of up to blockSamples; the chain's size if none does.
std::size_t nextRunInsert(const RenderTrack& track, std::size_t from, int blockSamples) noexcept {
    for (std::size_t k = from; k < track.inserts.size(); ++k) {
        const IDsp& dsp = *track.inserts[k];
        if (!dsp.bypassed.load(std::memory_order_relaxed) && dsp.runBlocks(blockSamples) > 1)
            return k;
    }
    return track.inserts.size();
}

bool insertAmong(const RenderTrack& track, std::size_t from, std::size_t to, const IDsp* processor) noexcept {
    for (std::size_t k = from; k < to; ++k)
        if (track.inserts[k].get() == processor)
            return true;
    return false;
}

// The entries of `only` for the track's inserts [from, to) (and its
// instrument, with `instrument`) at timeline sample `position`.
void applyStageAutomation(const GraphSnapshot& g, const RenderTrack& track, std::int64_t position,
                          const std::int32_t* only, int onlyCount, std::size_t from, std::size_t to,
                          bool instrument) noexcept {
    for (int k = 0; k < onlyCount; ++k) {
        if (only[k] < 0 || static_cast<std::size_t>(only[k]) >= g.insertAutomation.size())
            continue;
        const InsertParamAutomation& a = g.insertAutomation[static_cast<std::size_t>(only[k])];
        const IDsp* p = a.processor.get();
        if ((instrument && p == track.instrument.get()) || insertAmong(track, from, to, p))
            applyAutomation(a, position);
    }
}

// The track's inserts [from, to) on one block (a track rendered ahead has no key inputs).
void runInserts(const RenderTrack& track, std::size_t from, std::size_t to, float* const* pair, int samples,
                const PlayContext& play) noexcept {
    for (std::size_t k = from; k < to; ++k) {
        IDsp& dsp = *track.inserts[k];
        if (dsp.bypassed.load(std::memory_order_relaxed))
            continue;
        dsp.setPlayContext(play);
        dsp.process(pair, 2, samples);
    }
}

} // namespace

namespace {

int longestOf(const TrackRun& run) noexcept {
    int longest = 1;
    for (int k = 0; k < run.count; ++k)
        longest = std::max(longest, run.lengths[k]);
    return longest;
}

PlayContext trackPlayAt(const GraphSnapshot& snapshot, const RenderTrack& track, std::int64_t position) noexcept {
    return playContextAt(snapshot, position + track.readAheadSamples - track.keyAhead);
}

// The run-taking insert `at` of track t over the run's blocks, a part of
// runBlocks at a time, each block with the changes its automation makes at its
// first sample. With `leave`, the last part is only started: finishRun ends it.
void insertOverRun(const GraphSnapshot& snapshot, int t, const TrackRun& run, const std::int32_t* automation,
                   int automationCount, std::size_t at, bool leave) noexcept {
    const RenderTrack& track = snapshot.tracks[static_cast<std::size_t>(t)];
    IDsp& dsp = *track.inserts[at];
    const int per = std::max(1, dsp.runBlocks(longestOf(run)));
    for (int k0 = 0; k0 < run.count; k0 += per) {
        const int n = std::min(per, run.count - k0);
        int params = 0;
        for (int i = 0; i < n; ++i) {
            const int k = k0 + i;
            for (int e = 0; e < automationCount; ++e) {
                if (automation[e] < 0 || static_cast<std::size_t>(automation[e]) >= snapshot.insertAutomation.size())
                    continue;
                const InsertParamAutomation& a = snapshot.insertAutomation[static_cast<std::size_t>(automation[e])];
                if (a.processor.get() == &dsp && hasPoints(a.curve))
                    run.params[params++] = BlockRunParam{&a.param, a.curve->valueAt(run.positions[k])};
            }
            run.blocks[i] = BlockRunBlock{run.slots[k][static_cast<std::size_t>(t)], run.lengths[k],
                                          trackPlayAt(snapshot, track, run.positions[k]), params};
        }
        if (leave && k0 + n >= run.count)
            dsp.startRun(run.blocks, n, run.params, 2);
        else
            dsp.processRun(run.blocks, n, run.params, 2);
    }
}

// The track's inserts [from, to), none of which takes runs, block by block.
void insertsOverRun(const GraphSnapshot& snapshot, int t, const TrackRun& run, const std::int32_t* automation,
                    int automationCount, std::size_t from, std::size_t to) noexcept {
    const RenderTrack& track = snapshot.tracks[static_cast<std::size_t>(t)];
    for (int k = 0; k < run.count; ++k) {
        applyStageAutomation(snapshot, track, run.positions[k], automation, automationCount, from, to, false);
        runInserts(track, from, to, run.slots[k][static_cast<std::size_t>(t)], run.lengths[k],
                   trackPlayAt(snapshot, track, run.positions[k]));
    }
}

} // namespace

std::size_t startTrackRun(const GraphSnapshot& snapshot, int t, const TrackRun& run, const std::int32_t* automation,
                          int automationCount) noexcept {
    const RenderTrack& track = snapshot.tracks[static_cast<std::size_t>(t)];
    const std::size_t size = track.inserts.size();
    const std::size_t first = nextRunInsert(track, 0, longestOf(run));
    const bool keyed = std::any_of(track.insertKeySources.begin(), track.insertKeySources.end(),
                                   [](std::int32_t source) { return source >= 0; });
    if (run.count < 2 || first == size || keyed || (track.suspend && snapshot.chainSuspendSamples > 0)) {
        for (int k = 0; k < run.count; ++k)
            renderTrackBlock(snapshot, t, run.positions[k], run.slots[k], run.lengths[k], automation,
                             automationCount);
        return kTrackRunDone;
    }
    // Clips, instrument and the inserts before the first that takes runs, block by block.
    for (int k = 0; k < run.count; ++k) {
        applyStageAutomation(snapshot, track, run.positions[k], automation, automationCount, 0, first, true);
        PassContext ctx = contextFor(snapshot, run.positions[k], run.slots[k], run.lengths[k]);
        pass1Job(&ctx, t);
        feedKeys(ctx, static_cast<std::size_t>(t));
        runInserts(track, 0, first, run.slots[k][static_cast<std::size_t>(t)], run.lengths[k],
                   trackPlayAt(snapshot, track, run.positions[k]));
    }
    insertOverRun(snapshot, t, run, automation, automationCount, first, true);
    return first;
}

void finishTrackRun(const GraphSnapshot& snapshot, int t, const TrackRun& run, const std::int32_t* automation,
                    int automationCount, std::size_t started) noexcept {
    if (started == kTrackRunDone)
        return;
    const RenderTrack& track = snapshot.tracks[static_cast<std::size_t>(t)];
    const int longest = longestOf(run);
    track.inserts[started]->finishRun();
    // The inserts up to the next that takes runs, block by block; that one over the run; and so on.
    for (std::size_t at = started; at < track.inserts.size();) {
        const std::size_t next = nextRunInsert(track, at + 1, longest);
        if (next > at + 1)
            insertsOverRun(snapshot, t, run, automation, automationCount, at + 1, next);
        if (next < track.inserts.size())
            insertOverRun(snapshot, t, run, automation, automationCount, next, false);
        at = next;
    }
}

void renderTrackRun(const GraphSnapshot& snapshot, int t, const TrackRun& run, const std::int32_t* automation,
                    int automationCount) noexcept {
    finishTrackRun(snapshot, t, run, automation, automationCount,
                   startTrackRun(snapshot, t, run, automation, automationCount));
}

int tracksRunBlocks(const GraphSnapshot& snapshot, int blockSamples) noexcept {
    int most = 0;
    for (const RenderTrack& track : snapshot.tracks)
        for (std::size_t k = nextRunInsert(track, 0, blockSamples); k < track.inserts.size();
             k = nextRunInsert(track, k + 1, blockSamples))
            most = std::max(most, track.inserts[k]->runBlocks(blockSamples));
    return most;
}

void mixRenderedBlock(const GraphSnapshot& snapshot, std::int64_t position, float* const* const* slots,
                      float* const* outs, int numOuts, std::int64_t numSamples, const std::int32_t* automation,
                      int automationCount) noexcept {
    applyInsertAutomation(snapshot, position, automation, automationCount);
    const PassContext ctx = contextFor(snapshot, position, slots, numSamples);
    for (std::size_t b = 0; b < snapshot.buses.size(); ++b) {
        float* const* pair = slots[static_cast<std::size_t>(ctx.trackCount) + b];
        std::fill(pair[0], pair[0] + numSamples, 0.0f);
        std::fill(pair[1], pair[1] + numSamples, 0.0f);
    }
    mixOut(ctx, outs, numOuts, nullptr, nullptr);
}

} // namespace quenlar::engine
