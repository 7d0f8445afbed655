#include "engine/offline/OfflineMixer.h"

#include "engine/dsp/IDsp.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/offline/PathPreroll.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/Mixer.h"
#include "engine/render/NoteReplay.h"

#include <algorithm>

namespace quenlar::engine {

namespace {

// A run is shorter where its buffers would exceed this many bytes: rendering
// tracks ahead, so that the mix of a run finds them in the cache the render
// left them in; mixing blocks apart, to bound the memory of long blocks.
constexpr std::int64_t kTrackRunBytes = std::int64_t{4} << 20;
constexpr std::int64_t kBlockRunBytes = std::int64_t{16} << 20;

} // namespace

// One job set of a range: renders every track of run `render` (if >= 0), one
// job per track, while the caller mixes run `mix` (if >= 0); or, mixing blocks
// apart, mixes every block of run `mix`, one job per block.
struct OfflineMixer::RunSet {
    OfflineMixer* mixer;
    int render;
    int mix;
};

OfflineMixer::OfflineMixer(std::shared_ptr<const GraphSnapshot> graph, int maxBlock, MixWorkerPool* pool,
                           std::int64_t runSamples)
    : graph_(std::move(graph)), watch_(*graph_), pool_(pool), maxBlock_(std::max(1, maxBlock)) {
    const std::size_t tracks = graph_->tracks.size();
    const std::size_t strips = std::max<std::size_t>(1, tracks + graph_->buses.size());
    const std::size_t block = static_cast<std::size_t>(maxBlock_);
    storage_.assign(strips * 2 * block, 0.0f);
    pairs_.resize(strips * 2);
    for (std::size_t i = 0; i < pairs_.size(); ++i)
        pairs_[i] = storage_.data() + i * block;
    slots_.resize(strips);
    for (std::size_t s = 0; s < strips; ++s)
        slots_[s] = &pairs_[2 * s];
    if (tracks < 1)
        return;
    const bool spreads = pool_ != nullptr && pool_->workerCount() >= 1;
    const int insertRun = tracksRunBlocks(*graph_, maxBlock_);
    if (spreads && blocksIndependent(*graph_))
        ahead_ = Ahead::blocks;
    else if (tracksRenderAhead(*graph_) && (spreads || insertRun > 1))
        ahead_ = Ahead::tracks;
    else
        return;

    // Blocks mixed apart need a few per thread to spread; tracks rendered
    // ahead, a run long enough to hide a helper's late start, and as long as
    // the longest run an insert takes (a sandboxed plugin's exchange).
    const std::int64_t blockBytes = static_cast<std::int64_t>(strips * 2 * block * sizeof(float));
    const std::int64_t wanted = ahead_ == Ahead::blocks
                                    ? std::max<std::int64_t>(runSamples / maxBlock_, 2 * (pool_->workerCount() + 1))
                                    : std::max<std::int64_t>({runSamples / maxBlock_, insertRun, 1});
    const std::int64_t bytes = ahead_ == Ahead::blocks || insertRun > 1 ? kBlockRunBytes : kTrackRunBytes;
    runBlocks_ = static_cast<int>(std::max<std::int64_t>(1, std::min(wanted, bytes / blockBytes)));

    // Per block of a run, a pair per strip and a slot table; two such buffers
    // when tracks render ahead (one renders while the other is mixed).
    const std::size_t runBlocks = static_cast<std::size_t>(runBlocks_);
    for (int b = 0; b < (ahead_ == Ahead::tracks ? 2 : 1); ++b) {
        runStorage_[b].assign(runBlocks * strips * 2 * block, 0.0f);
        runPairs_[b].resize(runBlocks * strips * 2);
        runSlots_[b].resize(runBlocks * strips);
        for (std::size_t i = 0; i < runPairs_[b].size(); ++i)
            runPairs_[b][i] = runStorage_[b].data() + i * block;
        for (std::size_t i = 0; i < runSlots_[b].size(); ++i)
            runSlots_[b][i] = &runPairs_[b][2 * i];
    }
    mixed_.assign(2 * runBlocks * block, 0.0f);
    if (ahead_ == Ahead::tracks)
        layRunsInInserts();

    // Automation of a track's processors goes with the track's jobs; the rest
    // (buses, master) with the mix.
    trackAutomation_.resize(tracks);
    for (std::size_t e = 0; e < graph_->insertAutomation.size(); ++e) {
        const IDsp* processor = graph_->insertAutomation[e].processor.get();
        std::vector<std::int32_t>* owner = &otherAutomation_;
        for (std::size_t t = 0; t < tracks && owner == &otherAutomation_; ++t) {
            const RenderTrack& track = graph_->tracks[t];
            if (track.instrument.get() == processor ||
                std::any_of(track.inserts.begin(), track.inserts.end(),
                            [&](const std::shared_ptr<IDsp>& p) { return p.get() == processor; }))
                owner = &trackAutomation_[t];
        }
        owner->push_back(static_cast<std::int32_t>(e));
    }
    trackRuns_.resize(tracks);
    for (std::size_t t = 0; t < tracks; ++t) {
        TrackRunScratch& scratch = trackRuns_[t];
        scratch.positions.resize(runBlocks);
        scratch.lengths.resize(runBlocks);
        scratch.slots.resize(runBlocks);
        scratch.blocks.resize(runBlocks);
        scratch.params.resize(runBlocks * std::max<std::size_t>(1, trackAutomation_[t].size()));
    }
}

OfflineMixer::~OfflineMixer() = default;

void OfflineMixer::layRunsInInserts() {
    const std::size_t strips = slots_.size();
    const std::size_t block = static_cast<std::size_t>(maxBlock_);
    for (std::size_t t = 0; t < graph_->tracks.size(); ++t) {
        for (const std::shared_ptr<IDsp>& insert : graph_->tracks[t].inserts) {
            IDsp& dsp = *insert;
            float* const area[2] = {dsp.runAudio(0), dsp.runAudio(1)};
            if (dsp.bypassed.load(std::memory_order_relaxed) || dsp.runBlocks(maxBlock_) < runBlocks_ ||
                area[0] == nullptr || area[1] == nullptr)
                continue;
            for (std::vector<float*>& pairs : runPairs_)
                if (!pairs.empty())
                    for (std::size_t k = 0; k < static_cast<std::size_t>(runBlocks_); ++k)
                        for (std::size_t c = 0; c < 2; ++c)
                            pairs[(k * strips + t) * 2 + c] = area[c] + k * block;
            runsInInserts_ = true;
            break;
        }
    }
}

void OfflineMixer::startAt(std::int64_t position, const std::vector<bool>* startsHere) {
    for (std::size_t t = 0; t < graph_->tracks.size(); ++t)
        if (startsHere == nullptr || (t < startsHere->size() && (*startsHere)[t]))
            replayHeldNotes(*graph_, static_cast<int>(t), position, slots_[t], maxBlock_);
    expected_ = position;
    started_ = true;
}

void OfflineMixer::mix(std::int64_t position, int numSamples, float* left, float* right) {
    if (!started_ || position != expected_)
        startAt(position);
    expected_ = position + numSamples;
    std::fill(left, left + numSamples, 0.0f);
    std::fill(right, right + numSamples, 0.0f);
    float* outs[2] = {left, right};
    mixBlock(*graph_, position, slots_.data(), outs, 2, numSamples, nullptr, nullptr, 0, false, nullptr, pool_,
             nullptr, nullptr, 0);
}

void OfflineMixer::prerollAs(const GraphSnapshot& whole, std::size_t track) {
    const PathPreroll all = PathPreroll::of(whole);
    PathPreroll own;
    own.master = track < all.tracks.size() ? all.tracks[track] : 0;
    own.tracks.assign(graph_->tracks.size(), own.master);
    own.buses.assign(graph_->buses.size(), own.master);
    stages_ = PrerollStages(graph_, own);
    staged_ = true;
}

void OfflineMixer::startRange(std::int64_t start, std::int64_t length) {
    if (!staged_) {
        stages_ = PrerollStages(graph_, PathPreroll::of(*graph_));
        staged_ = true;
    }
    const std::vector<PrerollStages::Stage>& stages = stages_.stages();
    if (length < 1 || stages.empty())
        return playRange(start, length);
    dropped_.resize(2 * static_cast<std::size_t>(maxBlock_));
    // Whole blocks (a granule is whole blocks of every job's size), so that
    // the range's blocks lie where they would without a pre-roll.
    const auto lead = [this](const PrerollStages::Stage& stage) {
        return (stage.preroll + maxBlock_ - 1) / maxBlock_ * maxBlock_;
    };
    // The stages before the last run only the strips whose pre-roll reaches
    // them, each in a mixer of its own over the same processors.
    for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
        OfflineMixer stage(stages[i].graph, maxBlock_, pool_);
        stage.playRange(start - lead(stages[i]), lead(stages[i]) - lead(stages[i + 1]), &stages[i].startsHere);
        stage.dropRest();
    }
    const std::int64_t preroll = lead(stages.back());
    playRange(start - preroll, length + preroll, &stages.back().startsHere);
    for (std::int64_t dropped = 0; dropped < preroll;) {
        const int n = next(dropped_.data(), dropped_.data() + maxBlock_);
        if (n < 1)
            break;
        dropped += n;
    }
}

void OfflineMixer::dropRest() {
    dropped_.resize(2 * static_cast<std::size_t>(maxBlock_));
    while (next(dropped_.data(), dropped_.data() + maxBlock_) > 0) {
    }
}

void OfflineMixer::playRange(std::int64_t start, std::int64_t length, const std::vector<bool>* startsHere) {
    rangeStart_ = start;
    rangeNext_ = start;
    rangeEnd_ = start + std::max<std::int64_t>(0, length);
    mixedRun_ = -1;
    startAt(start, startsHere);
    if (ahead_ == Ahead::none || length < 1)
        return;
    const std::int64_t runLength = static_cast<std::int64_t>(runBlocks_) * maxBlock_;
    runCount_ = static_cast<int>((length + runLength - 1) / runLength);
    if (ahead_ == Ahead::tracks)
        startSet(0, -1);
}

int OfflineMixer::next(float* left, float* right) {
    if (rangeNext_ >= rangeEnd_)
        return 0;
    const int n = blockLength(rangeNext_);
    if (ahead_ == Ahead::none) {
        mix(rangeNext_, n, left, right);
    } else {
        const std::int64_t block = (rangeNext_ - rangeStart_) / maxBlock_;
        const int run = static_cast<int>(block / runBlocks_);
        if (mixedRun_ != run) {
            if (ahead_ == Ahead::blocks)
                startSet(-1, run);
            else // run `run` was rendered by the last set: mix it while the next one renders
                startSet(run + 1 < runCount_ ? run + 1 : -1, run);
        }
        const std::size_t at = static_cast<std::size_t>(block % runBlocks_) * static_cast<std::size_t>(maxBlock_);
        const std::size_t rightAt = static_cast<std::size_t>(runBlocks_) * static_cast<std::size_t>(maxBlock_) + at;
        std::copy_n(mixed_.begin() + static_cast<std::ptrdiff_t>(at), n, left);
        std::copy_n(mixed_.begin() + static_cast<std::ptrdiff_t>(rightAt), n, right);
    }
    rangeNext_ += n;
    return n;
}

std::int64_t OfflineMixer::blockStart(int run, int k) const {
    return rangeStart_ + (static_cast<std::int64_t>(run) * runBlocks_ + k) * maxBlock_;
}

int OfflineMixer::blockLength(std::int64_t at) const {
    return static_cast<int>(std::min<std::int64_t>(maxBlock_, rangeEnd_ - at));
}

float* const* const* OfflineMixer::blockSlots(int run, int k) const {
    const int buffer = ahead_ == Ahead::tracks ? run % 2 : 0;
    return runSlots_[buffer].data() + static_cast<std::size_t>(k) * slots_.size();
}

void OfflineMixer::startSet(int renderRun, int mixRun) {
    RunSet set{this, renderRun, mixRun};
    if (ahead_ == Ahead::blocks) {
        const int blocks = static_cast<int>(
            std::min<std::int64_t>(runBlocks_, (rangeEnd_ - blockStart(mixRun, 0) + maxBlock_ - 1) / maxBlock_));
        if (mixRun == 0) {
            // In order on the caller: the range's first block leaves every
            // fader ramp at its strip's level, which the later blocks start from.
            for (int k = 0; k < blocks; ++k)
                blockJob(&set, k);
        } else {
            pool_->run(blocks, &OfflineMixer::blockJob, &set, kRenderAheadPassKind);
        }
    } else if (pool_ == nullptr || pool_->workerCount() < 1) {
        // Rendered ahead for the inserts that take runs, on this thread alone,
        // once the run before is mixed: a track may keep its runs in an
        // insert's run audio, which holds one (layRunsInInserts).
        if (mixRun >= 0)
            mixJob(&set, 0);
        if (renderRun >= 0)
            renderRunAlone(renderRun);
    } else if (runsInInserts_) {
        // The same on the pool, the tracks side by side.
        if (mixRun >= 0)
            mixJob(&set, 0);
        const int tracks = renderRun >= 0 ? static_cast<int>(graph_->tracks.size()) : 0;
        pool_->run(tracks, &OfflineMixer::trackJob, &set, kRenderAheadPassKind);
    } else {
        const int tracks = renderRun >= 0 ? static_cast<int>(graph_->tracks.size()) : 0;
        pool_->run(tracks, &OfflineMixer::trackJob, &set, kRenderAheadPassKind,
                   mixRun >= 0 ? &OfflineMixer::mixJob : nullptr);
    }
    if (mixRun >= 0)
        mixedRun_ = mixRun;
}

void OfflineMixer::trackJob(void* context, int index) {
    const RunSet& set = *static_cast<const RunSet*>(context);
    set.mixer->renderRun(set.render, index);
}

void OfflineMixer::mixJob(void* context, int) {
    const RunSet& set = *static_cast<const RunSet*>(context);
    set.mixer->mixRun(set.mix);
}

void OfflineMixer::blockJob(void* context, int index) {
    const RunSet& set = *static_cast<const RunSet*>(context);
    OfflineMixer& self = *set.mixer;
    const std::int64_t at = self.blockStart(set.mix, index);
    const int n = self.blockLength(at);
    float* outs[2];
    self.mixedBlock(index, outs);
    mixBlock(*self.graph_, at, self.blockSlots(set.mix, index), outs, 2, n, nullptr, nullptr, 0, false, nullptr,
             nullptr, nullptr, nullptr, 0);
}

void OfflineMixer::mixedBlock(int k, float** outs) {
    const std::size_t runLength = static_cast<std::size_t>(runBlocks_) * static_cast<std::size_t>(maxBlock_);
    outs[0] = mixed_.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(maxBlock_);
    outs[1] = outs[0] + runLength;
    std::fill(outs[0], outs[0] + maxBlock_, 0.0f);
    std::fill(outs[1], outs[1] + maxBlock_, 0.0f);
}

TrackRun OfflineMixer::trackRun(int run, int t) {
    TrackRunScratch& scratch = trackRuns_[static_cast<std::size_t>(t)];
    int count = 0;
    for (; count < runBlocks_; ++count) {
        const std::int64_t at = blockStart(run, count);
        if (at >= rangeEnd_)
            break;
        scratch.positions[static_cast<std::size_t>(count)] = at;
        scratch.lengths[static_cast<std::size_t>(count)] = blockLength(at);
        scratch.slots[static_cast<std::size_t>(count)] = blockSlots(run, count);
    }
    return TrackRun{scratch.positions.data(), scratch.lengths.data(), scratch.slots.data(),
                    count,                    scratch.blocks.data(),  scratch.params.data()};
}

void OfflineMixer::renderRun(int run, int t) {
    const std::vector<std::int32_t>& automation = trackAutomation_[static_cast<std::size_t>(t)];
    renderTrackRun(*graph_, t, trackRun(run, t), automation.data(), static_cast<int>(automation.size()));
}

void OfflineMixer::renderRunAlone(int run) {
    // Every track's run is started before any is waited for: the plugin hosts
    // of several tracks work side by side while this thread goes on.
    const int tracks = static_cast<int>(graph_->tracks.size());
    for (int t = 0; t < tracks; ++t) {
        const std::vector<std::int32_t>& automation = trackAutomation_[static_cast<std::size_t>(t)];
        trackRuns_[static_cast<std::size_t>(t)].started =
            startTrackRun(*graph_, t, trackRun(run, t), automation.data(), static_cast<int>(automation.size()));
    }
    for (int t = 0; t < tracks; ++t) {
        const std::vector<std::int32_t>& automation = trackAutomation_[static_cast<std::size_t>(t)];
        finishTrackRun(*graph_, t, trackRun(run, t), automation.data(), static_cast<int>(automation.size()),
                       trackRuns_[static_cast<std::size_t>(t)].started);
    }
}

void OfflineMixer::mixRun(int run) {
    for (int k = 0; k < runBlocks_; ++k) {
        const std::int64_t at = blockStart(run, k);
        if (at >= rangeEnd_)
            return;
        float* outs[2];
        mixedBlock(k, outs);
        mixRenderedBlock(*graph_, at, blockSlots(run, k), outs, 2, blockLength(at), otherAutomation_.data(),
                         static_cast<int>(otherAutomation_.size()));
    }
}

} // namespace quenlar::engine
