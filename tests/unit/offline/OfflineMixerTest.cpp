// A range mixed with tracks rendered ahead in runs is the block-by-block mix, sample for sample.
#include "engine/dsp/DspFactory.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/offline/OfflineMixer.h"
#include "engine/offline/PathPreroll.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

// The samples, in whole blocks, the longest path of `graph` runs before a range's start.
std::int64_t prerollOf(const GraphSnapshot& graph, int block) {
    return (PathPreroll::of(graph).longest() + block - 1) / block * block;
}

// The range of `graph` from `start`, `length` samples long, block by block through
// mix(), from where a range starts (its pre-roll, whose blocks are dropped).
std::vector<float> blockByBlock(std::shared_ptr<const GraphSnapshot> graph, int block, std::int64_t start,
                                std::int64_t length) {
    const std::int64_t lead = prerollOf(*graph, block);
    OfflineMixer mixer(std::move(graph), block, nullptr);
    std::vector<float> out(static_cast<std::size_t>(2 * length));
    std::vector<float> left(static_cast<std::size_t>(block)), right(left.size());
    for (std::int64_t at = -lead; at < length;) {
        const int n = static_cast<int>(std::min<std::int64_t>(block, length - at));
        mixer.mix(start + at, n, left.data(), right.data());
        if (at >= 0) {
            std::copy(left.begin(), left.begin() + n, out.begin() + 2 * at);
            std::copy(right.begin(), right.begin() + n, out.begin() + 2 * at + n);
        }
        at += n;
    }
    return out;
}

// The same through startRange()/next(), in the layout of blockByBlock.
std::vector<float> asRange(OfflineMixer& mixer, int block, std::int64_t start, std::int64_t length) {
    std::vector<float> out(static_cast<std::size_t>(2 * length));
    std::vector<float> left(static_cast<std::size_t>(block)), right(left.size());
    mixer.startRange(start, length);
    std::int64_t done = 0;
    for (int n = mixer.next(left.data(), right.data()); n > 0; n = mixer.next(left.data(), right.data())) {
        EXPECT_EQ(n, std::min<std::int64_t>(block, length - done));
        std::copy(left.begin(), left.begin() + n, out.begin() + 2 * done);
        std::copy(right.begin(), right.begin() + n, out.begin() + 2 * done + n);
        done += n;
    }
    EXPECT_EQ(done, length);
    return out;
}

} // namespace

TEST(OfflineMixer, RangesInRunsAreTheBlockByBlockMix) {
    // Graphs with effects render tracks ahead: runs of a few blocks over ranges
    // that end inside a block and inside a run, a range shorter than a block,
    // runs of one block and the default run length. Keyed graphs cannot and
    // play block by block (from 0: the keyed strips' own pre-roll then hears
    // silence, as the others do). Graphs without processors mix the blocks apart.
    enum Kind { effects, keyed, plain };
    struct Case {
        Kind kind;
        int block;
        std::int64_t runSamples;
        std::int64_t start;
        std::int64_t length;
        int blocksPerRun; // -1: not checked beyond the mode
    };
    for (const Case c : {Case{effects, 512, 2048, 300, 9000, 4}, Case{effects, 128, 640, 0, 7001, 5},
                         Case{effects, 512, 2048, 3000, 200, 4}, Case{effects, 256, 256, 0, 2000, 1},
                         Case{effects, 512, OfflineMixer::kRunSamples, 0, 9000, -1}, Case{keyed, 512, 2048, 0, 9000, 0},
                         Case{plain, 128, 2048, 0, 9001, -1}, Case{plain, 512, OfflineMixer::kRunSamples, 100, 40000, -1}}) {
        const auto graph = [&] { return variedGraph(c.kind == keyed, c.kind != plain); };
        const std::vector<float> expected = blockByBlock(graph(), c.block, c.start, c.length);
        MixWorkerPool pool(7, MixWorkerPool::Spread::everyWorker);
        OfflineMixer mixer(graph(), c.block, &pool, c.runSamples);
        EXPECT_EQ(mixer.mixesBlocksApart(), c.kind == plain);
        if (c.kind == plain)
            EXPECT_GE(mixer.blocksPerRun(), pool.workerCount() + 1); // a block for every thread at least
        else if (c.blocksPerRun >= 0)
            EXPECT_EQ(mixer.blocksPerRun(), c.blocksPerRun);
        else
            EXPECT_GT(mixer.blocksPerRun(), 1);
        const std::vector<float> got = asRange(mixer, c.block, c.start, c.length);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0)
            << "kind " << c.kind << " block " << c.block << " length " << c.length;
        EXPECT_GT(pool.parallelSets(), 0u);
        float peak = 0.0f;
        for (float v : got)
            peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.1f);
    }
}

TEST(OfflineMixer, RangeWithoutPoolAndAfterTheEnd) {
    // Without a pool a range plays block by block; past its end next() gives nothing.
    const std::vector<float> expected = blockByBlock(variedGraph(false), 256, 0, 3000);
    OfflineMixer mixer(variedGraph(false), 256, nullptr);
    EXPECT_EQ(mixer.blocksPerRun(), 0);
    const std::vector<float> got = asRange(mixer, 256, 0, 3000);
    EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    float left[256], right[256];
    EXPECT_EQ(mixer.next(left, right), 0);
}

namespace {

// The feedback effect's sound, taking its blocks in runs of up to `per`: it
// logs the timeline sample each block's transport gives and the size of each
// run, and counts the blocks that came laid in its run audio.
class RunFeedback final : public FeedbackEffect {
public:
    explicit RunFeedback(int per)
        : per(per), area{std::vector<float>(static_cast<std::size_t>(per) * 1024),
                         std::vector<float>(static_cast<std::size_t>(per) * 1024)} {}
    void setPlayContext(const PlayContext& context) noexcept override { heard = context.positionSamples; }
    void process(float* const* ch, int numChannels, int n) override {
        log.push_back(heard);
        FeedbackEffect::process(ch, numChannels, n);
    }
    int runBlocks(int) const noexcept override { return per; }
    void processRun(const BlockRunBlock* blocks, int count, const BlockRunParam* params, int numChannels) override {
        ASSERT_EQ(held.count, 0) << "a run started and not finished";
        runs.push_back(count);
        std::size_t offset = 0;
        for (int i = 0; i < count; ++i) {
            if (blocks[i].channels[0] == area[0].data() + offset && blocks[i].channels[1] == area[1].data() + offset)
                ++inPlace;
            offset += static_cast<std::size_t>(blocks[i].numSamples);
        }
        IDsp::processRun(blocks, count, params, numChannels);
    }
    float* runAudio(int channel) noexcept override { return area[channel].data(); }
    // A started run is done only when it is finished, as a plugin host's would be.
    void startRun(const BlockRunBlock* blocks, int count, const BlockRunParam* params, int numChannels) override {
        ASSERT_EQ(held.count, 0) << "a run started and not finished";
        held = Held{blocks, count, params, numChannels};
    }
    void finishRun() override {
        const Held run = held;
        held = Held{};
        if (run.count > 0)
            processRun(run.blocks, run.count, run.params, run.channels);
    }
    struct Held {
        const BlockRunBlock* blocks = nullptr;
        int count = 0;
        const BlockRunParam* params = nullptr;
        int channels = 0;
    };
    Held held;
    int per;
    std::int64_t heard = -1;
    std::vector<std::int64_t> log;
    std::vector<int> runs;
    std::vector<float> area[2];
    std::int64_t inPlace = 0;
};

struct RunGraph {
    std::shared_ptr<GraphSnapshot> graph;
    std::shared_ptr<RunFeedback> first, second, bypassed;
};

// Track 0: a plain effect, an automated run-taking effect, an automated
// feedback effect, a second automated run-taking effect and a plain effect, into
// a bus with an automated feedback effect. Track 1: a bypassed run-taking
// effect and a feedback effect, with a read-ahead. Track 2: a clip alone.
RunGraph runGraph(int per) {
    const auto curve = [](std::vector<AutomationPoint> points) {
        return std::make_shared<const AutomationCurve>(std::move(points));
    };
    RunGraph r;
    r.first = std::make_shared<RunFeedback>(per);
    r.second = std::make_shared<RunFeedback>(per);
    r.bypassed = std::make_shared<RunFeedback>(per);
    r.bypassed->bypassed = true;
    auto middle = std::make_shared<FeedbackEffect>();
    auto other = std::make_shared<FeedbackEffect>();
    auto onBus = std::make_shared<FeedbackEffect>();
    std::vector<RenderTrack> tracks;
    for (int k = 0; k < 3; ++k) {
        RenderTrack t = trackOf("t" + std::to_string(k));
        auto asset = makeAsset(2, 50000, [k](int c, std::int64_t f) {
            return std::sin(0.002f * static_cast<float>((k + 2) * (f + 11 * c)));
        });
        t.clips.push_back(clipOf(asset, 50 * k, 48000));
        t.gain = 0.6f;
        tracks.push_back(t);
    }
    tracks[0].inserts = {std::make_shared<CountingEffect>(0.01f, 0.9f), r.first, middle, r.second,
                         std::make_shared<CountingEffect>(-0.01f, 1.1f)};
    tracks[0].outBus = 0;
    tracks[1].inserts = {r.bypassed, other};
    tracks[1].readAheadSamples = 300;
    // Every strip runs a granule before a range's start (as in a graph cut
    // from a session whose paths have latency), which the inserts hear too.
    for (RenderTrack& t : tracks) {
        t.insertKeySources.assign(t.inserts.size(), -1);
        t.preroll = kPrerollGranule;
    }
    RenderBus bus = busOf("b");
    bus.inserts = {onBus};
    bus.insertKeySources = {-1};
    bus.preroll = kPrerollGranule;
    r.graph = graphOf(tracks, {bus});
    r.graph->masterPreroll = kPrerollGranule;
    r.graph->insertAutomation = {{r.first, "gain", curve({{0, 0.3f}, {40000, 1.2f}})},
                                 {middle, "gain", curve({{0, 1.0f}, {20000, 0.4f}})},
                                 {r.second, "gain", curve({{0, 0.9f}, {10000, 0.5f}, {30000, 1.0f}})},
                                 {onBus, "gain", curve({{0, 1.0f}, {40000, 0.5f}})}};
    return r;
}

} // namespace

TEST(OfflineMixer, InsertsThatTakeRunsGetTheBlocksTheyWouldGetOneByOne) {
    // Tracks render ahead for run-taking inserts with and without a pool; each
    // such insert gets its blocks in runs of at most its own size, with the
    // automation and transport of each block, and the mix is the block-by-block
    // mix sample for sample. Runs that split a track's run, a range ending in a
    // part block, and the default run length with a longer insert run. A
    // track's runs that an insert takes whole lie in its run audio.
    struct Case {
        int per;
        int block;
        std::int64_t runSamples;
        std::int64_t length;
    };
    for (const Case c : {Case{4, 512, 2048, 9000}, Case{3, 256, 2048, 7001},
                         Case{64, 512, OfflineMixer::kRunSamples, 40000}}) {
        const RunGraph reference = runGraph(c.per);
        const std::vector<float> expected = blockByBlock(reference.graph, c.block, 100, c.length);
        // The strips' pre-roll (runGraph), which the inserts hear too.
        const std::int64_t blocks = (prerollOf(*reference.graph, c.block) + c.length + c.block - 1) / c.block;
        for (const bool withPool : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "per " << c.per << " block " << c.block << " pool " << withPool);
            const RunGraph r = runGraph(c.per);
            MixWorkerPool pool(3, MixWorkerPool::Spread::everyWorker);
            OfflineMixer mixer(r.graph, c.block, withPool ? &pool : nullptr, c.runSamples);
            EXPECT_GE(mixer.blocksPerRun(), std::max<std::int64_t>(c.per, c.runSamples / c.block));
            const std::vector<float> got = asRange(mixer, c.block, 100, c.length);
            ASSERT_EQ(got.size(), expected.size());
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
            EXPECT_EQ(r.first->log, reference.first->log);
            EXPECT_EQ(r.second->log, reference.second->log);
            EXPECT_EQ(static_cast<std::int64_t>(r.first->log.size()), blocks);
            EXPECT_TRUE(r.bypassed->log.empty() && r.bypassed->runs.empty());
            int sum = 0;
            for (int n : r.first->runs) {
                EXPECT_GE(n, 1);
                EXPECT_LE(n, c.per);
                sum += n;
            }
            EXPECT_EQ(sum, blocks);
            EXPECT_LT(r.first->runs.size(), static_cast<std::size_t>(blocks)); // runs, not blocks one by one
            EXPECT_EQ(r.second->runs, r.first->runs);
            const bool laid = mixer.blocksPerRun() <= c.per;
            EXPECT_EQ(r.first->inPlace, laid ? blocks : 0);
            EXPECT_EQ(r.second->inPlace, 0);
        }
    }
}

namespace {

// Tracks of built-in instruments holding notes across 5000: a synth note
// (read 300 samples ahead, as behind a latent chain), a keys chord over a note
// that ended before, and a pad under notes that come and go.
std::shared_ptr<GraphSnapshot> heldNotesGraph() {
    using Event = RenderTrack::TimedMidiEvent;
    const auto instrument = [](const char* type) {
        std::shared_ptr<IDsp> dsp = createDsp(type);
        dsp->prepare(44100.0, 8192);
        dsp->reset();
        return dsp;
    };
    const auto note = [](std::vector<Event>& events, std::int64_t start, std::int64_t length, int pitch, int velocity) {
        events.push_back({start, true, static_cast<std::uint8_t>(pitch), static_cast<std::uint8_t>(velocity), false});
        events.push_back({start + length, false, static_cast<std::uint8_t>(pitch), 0, false});
    };
    std::vector<RenderTrack> tracks;
    for (const char* type : {"synth", "keys", "pad"}) {
        RenderTrack t = trackOf(type);
        t.instrument = instrument(type);
        std::vector<Event>& ev = t.midiEvents;
        if (t.id == "synth") {
            note(ev, 1000, 20000, 69, 100);
            t.readAheadSamples = 300;
        } else if (t.id == "keys") {
            note(ev, 0, 2500, 55, 60);
            for (int pitch : {60, 64, 67})
                note(ev, 3000, 9000, pitch, 50 + pitch);
        } else {
            note(ev, 0, 30000, 48, 90);
            note(ev, 1000, 2000, 60, 100);
            note(ev, 2500, 4000, 64, 70);
            note(ev, 5500, 1000, 67, 127);
        }
        std::stable_sort(ev.begin(), ev.end(), Event::before);
        tracks.push_back(t);
    }
    return graphOf(tracks);
}

} // namespace

TEST(OfflineMixer, NotesHeldAcrossTheStartSoundAsFromEarlier) {
    // From 5000 (inside every held note) and from 5100, in blocks of 512 and
    // 100: the range equals the same range of a render from 0 with the same
    // blocks, through mix() and through a range with and without a pool. The
    // starts lie on the grid of the blocks from 0, and these instruments
    // compute each sample from their notes alone.
    for (const auto& [blockSize, start] : std::vector<std::pair<int, std::int64_t>>{{100, 5000}, {100, 5100}, {500, 5000}}) {
        const int block = blockSize; // a plain variable: the lambda below captures it
        const std::int64_t length = 3000;
        const std::vector<float> whole = blockByBlock(heldNotesGraph(), block, 0, start + length);
        // blockByBlock lays each block's left then right: the samples from start on, per side.
        std::vector<float> wantL, wantR;
        for (std::int64_t at = 0; at < start + length; at += block) {
            const std::int64_t n = std::min<std::int64_t>(block, start + length - at);
            for (std::int64_t k = 0; k < n; ++k)
                if (at + k >= start) {
                    wantL.push_back(whole[static_cast<std::size_t>(2 * at + k)]);
                    wantR.push_back(whole[static_cast<std::size_t>(2 * at + n + k)]);
                }
        }
        const auto sides = [&](const std::vector<float>& laid) {
            std::vector<float> l, r;
            for (std::int64_t at = 0; at < length; at += block) {
                const std::int64_t n = std::min<std::int64_t>(block, length - at);
                l.insert(l.end(), laid.begin() + 2 * at, laid.begin() + 2 * at + n);
                r.insert(r.end(), laid.begin() + 2 * at + n, laid.begin() + 2 * at + 2 * n);
            }
            return std::pair{l, r};
        };
        float peak = 0.0f;
        for (float v : wantL)
            peak = std::max(peak, std::abs(v));
        EXPECT_GT(peak, 0.2f);

        const auto mixed = sides(blockByBlock(heldNotesGraph(), block, start, length));
        EXPECT_EQ(mixed.first, wantL) << block << " from " << start;
        EXPECT_EQ(mixed.second, wantR) << block << " from " << start;
        OfflineMixer alone(heldNotesGraph(), block, nullptr);
        const auto ranged = sides(asRange(alone, block, start, length));
        EXPECT_EQ(ranged.first, wantL) << block << " from " << start;
        MixWorkerPool pool(3, MixWorkerPool::Spread::everyWorker);
        OfflineMixer spread(heldNotesGraph(), block, &pool, 4 * block);
        EXPECT_GT(spread.blocksPerRun(), 1);
        const auto pooled = sides(asRange(spread, block, start, length));
        EXPECT_EQ(pooled.first, wantL) << block << " from " << start;
        EXPECT_EQ(pooled.second, wantR) << block << " from " << start;
    }
}

TEST(OfflineMixer, EachTrackRunsFromItsOwnPreroll) {
    // Track 0's chain has 20,384 samples of latency: it runs three granules
    // before the start, track 1 (none) from the start, with or without a pool;
    // each is given its blocks from there on, one after the other.
    constexpr std::int64_t G = kPrerollGranule, start = 100000, length = 2000, far = 3 * G, near = 0;
    for (const bool withPool : {false, true}) {
        SCOPED_TRACE(withPool);
        std::vector<RenderTrack> tracks = {trackOf("latent"), trackOf("plain")};
        std::vector<std::shared_ptr<IDsp>> latency;
        for (const int samples : {8192, 8192, 4000}) {
            latency.push_back(createDsp("latency"));
            latency.back()->prepare(44100.0, 512);
            latency.back()->setParam("samples", static_cast<float>(samples));
        }
        const auto farLog = std::make_shared<RunFeedback>(1), nearLog = std::make_shared<RunFeedback>(1);
        tracks[0].inserts = {latency[0], latency[1], latency[2], farLog};
        tracks[0].readAheadSamples = 20384;
        tracks[1].inserts = {nearLog};
        for (RenderTrack& t : tracks)
            t.insertKeySources.assign(t.inserts.size(), -1);
        MixWorkerPool pool(3, MixWorkerPool::Spread::everyWorker);
        OfflineMixer mixer(graphOf(tracks), 512, withPool ? &pool : nullptr);
        asRange(mixer, 512, start, length);
        for (const auto& [log, preroll, readAhead] :
             {std::tuple{farLog.get(), far, std::int64_t{20384}}, std::tuple{nearLog.get(), near, std::int64_t{0}}}) {
            const std::int64_t blocks = (preroll + length + 511) / 512;
            ASSERT_EQ(static_cast<std::int64_t>(log->log.size()), blocks) << preroll;
            for (std::int64_t k = 0; k < blocks; ++k)
                EXPECT_EQ(log->log[static_cast<std::size_t>(k)], start - preroll + 512 * k + readAhead) << k;
        }
    }
}
