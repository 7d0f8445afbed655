// Built with QUENLAR_RT_CHECKS: the block path (mixer passes on the pool, clips,
// instruments, effects, buses, automation, loop wraps, metronome, stop tail,
// count-in, preview) neither allocates nor waits on a lock.
#include "engine/dsp/DspFactory.h"
#include "engine/platform/RealtimeScope.h"
#include "engine/render/AutomationCurve.h"
#include "engine/render/KeyDelayLine.h"
#include "tests/unit/realtime_rules/RealtimeChecker.h"
#include "tests/unit/render/BlockRig.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;
namespace rtcheck = quenlar::engine::rtcheck;

namespace {

std::shared_ptr<IDsp> prepared(const char* type) {
    std::shared_ptr<IDsp> dsp = createDsp(type);
    dsp->prepare(48000.0, 8192);
    dsp->reset();
    return dsp;
}

std::shared_ptr<GraphSnapshot> richGraph() {
    std::vector<RenderTrack> tracks;
    for (int k = 0; k < 24; ++k) {
        RenderTrack t = trackOf("t" + std::to_string(k), k % 4 == 0 ? 1 : 2);
        auto asset = makeAsset(2, 48000, [k](int c, std::int64_t f) {
            return 0.3f * std::sin(0.01f * static_cast<float>((k + 1) * f + c));
        });
        RenderClip clip = clipOf(asset, 1000 * k, 40000);
        clip.fadeInSamples = 500;
        clip.fadeOutSamples = 700;
        clip.fadeOutCurve = 1;
        t.clips.push_back(clip);
        t.inserts = {prepared(k % 2 == 0 ? "eq" : "compressor"), prepared("delay")};
        t.insertKeySources = {-1, -1};
        t.suspend = std::make_shared<ChainSuspendState>();
        t.outBus = k % 3 == 0 ? -1 : k % 2;
        t.sends = {{1, 0.2f, false}};
        if (k % 5 == 0)
            t.gainCurve = std::make_shared<const AutomationCurve>(std::vector<AutomationPoint>{{0, 0.2f}, {30000, 1.0f}});
        if (k % 6 == 1) {
            t.instrument = prepared("synth");
            t.midiOut = true;
            for (int n = 0; n < 300; ++n) {
                t.midiEvents.push_back({n * 97, true, static_cast<std::uint8_t>(40 + n % 30), 100, false});
                t.midiEvents.push_back({n * 97 + 400, false, static_cast<std::uint8_t>(40 + n % 30), 0, false});
            }
            std::stable_sort(t.midiEvents.begin(), t.midiEvents.end(), RenderTrack::TimedMidiEvent::before);
        }
        tracks.push_back(t);
    }
    RenderBus a = busOf("a");
    a.inserts = {prepared("reverb")};
    a.insertKeySources = {-1};
    a.outBus = 1;
    // An automated bus with a post-fader send: its fader goes sample by sample.
    a.sends = {{1, 0.5f, false}};
    a.gainCurve = std::make_shared<const AutomationCurve>(std::vector<AutomationPoint>{{0, 1.0f}, {35000, 0.4f}});
    a.panCurve = std::make_shared<const AutomationCurve>(std::vector<AutomationPoint>{{0, -0.3f}, {20000, 0.3f}});
    RenderBus b = busOf("b");
    b.panL = -0.5f;
    auto g = graphOf(tracks, {a, b});
    g->chainSuspendSamples = 48000;
    g->masterChain = {prepared("limiter")};
    g->masterSuspend = std::make_shared<ChainSuspendState>();
    g->insertAutomation.push_back({g->tracks[0].inserts[0], "gain",
                                   std::make_shared<const AutomationCurve>(std::vector<AutomationPoint>{{0, 0.0f}, {40000, 3.0f}})});
    return g;
}

} // namespace

TEST(BlockRealtime, PlayingLoopingStoppingAndCountingInAreClean) {
    BlockRig rig(7);
    rig.midiOpen = true;
    rig.graph.publish(richGraph());
    rig.transport.tempo.publish(steadyGrid(48000.0, 120.0, 4, 4));
    rig.transport.metronome.enabled.store(true);
    rig.loop(5000, 20000);
    for (int k = 0; k < 100; ++k)
        rig.ring.slots[static_cast<std::size_t>(k)] = {1, static_cast<std::uint8_t>(50 + k % 20), 90, 0};
    rig.ring.writeIndex.store(100);
    // Warm the output buffers and the rig's MIDI log up outside the checked stretch.
    rig.sent.reserve(1 << 20);
    rig.captures.reserve(1 << 12);
    rig.block(10000, 4);
    std::vector<std::vector<float>> out(4, std::vector<float>(10000, 0.0f));
    float* outs[4] = {out[0].data(), out[1].data(), out[2].data(), out[3].data()};
    HardwareLayout layout;
    layout.pairs[0] = 0;
    layout.pairs[1] = 2;

    rtcheck::reset();
    rig.transport.run.play();
    for (int k = 0; k < 60; ++k)
        rig.processor.process(nullptr, 0, outs, 4, k % 3 == 0 ? 10000 : 512, k % 2 == 0 ? &layout : nullptr);
    rig.transport.metronome.previewPosition.store(0);
    rig.transport.run.stop();
    for (int k = 0; k < 40; ++k)
        rig.processor.process(nullptr, 0, outs, 4, 4096, &layout);
    rig.transport.countIn.total.store(50000);
    rig.transport.countIn.samplesPerBeat.store(12500.0);
    rig.transport.run.startCountIn(50000);
    for (int k = 0; k < 20; ++k)
        rig.processor.process(nullptr, 0, outs, 4, 4096, nullptr);
    const rtcheck::Counts c = rtcheck::counts();
    EXPECT_TRUE(rig.transport.run.playing());
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
    float peak = 0.0f;
    for (float v : out[0])
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.0f);
}

TEST(BlockRealtime, NotesHeldWherePlaybackStartsAreChasedWithoutAllocationOrLock) {
    // Instrument tracks (and MIDI out) hold long notes and controllers
    // everywhere; playback starts, locates into them and wraps a loop inside
    // them, in blocks that cross the loop end and that end on it.
    BlockRig rig(3);
    rig.midiOpen = true;
    std::vector<RenderTrack> tracks;
    for (int k = 0; k < 6; ++k) {
        RenderTrack t = trackOf("t" + std::to_string(k));
        t.instrument = prepared(k % 2 == 0 ? "synth" : "pad");
        t.midiOut = k == 0;
        t.readAheadSamples = 64 * k;
        for (int n = 0; n < 200; ++n) {
            const auto note = static_cast<std::uint8_t>(30 + (n * 7 + k) % 90);
            t.midiEvents.push_back({n * 500, true, note, static_cast<std::uint8_t>(1 + n % 127), false});
            t.midiEvents.push_back({n * 500 + 20000, false, note, 0, false});
            t.midiEvents.push_back({n * 500 + 7, true, static_cast<std::uint8_t>(n % 128), 64, true});
        }
        std::stable_sort(t.midiEvents.begin(), t.midiEvents.end(), RenderTrack::TimedMidiEvent::before);
        tracks.push_back(t);
    }
    rig.graph.publish(graphOf(tracks));
    // The rig's logs grow outside the checked stretch.
    rig.sent.reserve(1 << 20);
    rig.captures.reserve(1 << 12);
    rig.block(512);
    std::vector<float> l(2000), r(2000);
    float* outs[2] = {l.data(), r.data()};

    rtcheck::reset();
    rig.transport.position.store(30000);
    rig.transport.run.play();
    rig.processor.process(nullptr, 0, outs, 2, 1000, nullptr);
    for (int k = 0; k < 30; ++k) {
        rig.transport.position.store(10000 + 1777 * k);
        rig.processor.process(nullptr, 0, outs, 2, k % 2 == 0 ? 1000 : 2000, nullptr);
    }
    rig.loop(40000, 44000);
    rig.transport.position.store(40000);
    for (int k = 0; k < 40; ++k)
        rig.processor.process(nullptr, 0, outs, 2, k < 20 ? 1000 : 1500, nullptr);
    const rtcheck::Counts c = rtcheck::counts();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
    float peak = 0.0f;
    for (float v : l)
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.0f);
}

TEST(BlockRealtime, LiveMidiFromTwoProducersIsDrainedWithoutAllocationOrLock) {
    BlockRig rig;
    RenderTrack t = trackOf("live", 2);
    t.instrument = prepared("synth");
    t.liveMidiInput = true;
    rig.graph.publish(graphOf({t}));
    rig.block(256);

    // Two producers push 3000 events each while the audio side drains; the ring
    // drops what does not fit.
    std::atomic<bool> go{false};
    std::atomic<int> pushed{0};
    auto produce = [&](std::uint8_t base) {
        while (!go.load())
            std::this_thread::yield();
        for (int k = 0; k < 3000; ++k)
            if (rig.ring.push({static_cast<std::uint8_t>(k % 2), static_cast<std::uint8_t>(base + k % 24), 90, 0}))
                pushed.fetch_add(1);
    };
    std::vector<float> l(256), r(256);
    float* outs[2] = {l.data(), r.data()};
    rtcheck::reset();
    std::thread a(produce, 40), b(produce, 70);
    go.store(true);
    int maxPerBlock = 0;
    auto block = [&] {
        const std::uint32_t before = rig.ring.readIndex.load();
        rig.processor.process(nullptr, 0, outs, 2, 256, nullptr);
        maxPerBlock = std::max(maxPerBlock, static_cast<int>(rig.ring.readIndex.load() - before));
    };
    for (int k = 0; k < 400; ++k)
        block();
    a.join();
    b.join();
    while (rig.ring.readIndex.load() != rig.ring.writeIndex.load())
        block();
    const rtcheck::Counts c = rtcheck::counts();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
    EXPECT_LE(maxPerBlock, 64);
    EXPECT_GT(maxPerBlock, 0);
    // Every event that got in was taken once: the write index counts exactly the successful pushes.
    EXPECT_EQ(rig.ring.writeIndex.load(), static_cast<std::uint32_t>(pushed.load()));
    EXPECT_GE(pushed.load(), 1024);
}

TEST(BlockRealtime, AnAllocatingProcessorIsCaught) {
    // Deliberately breaks the rules, to show the checks see into the mixer's passes.
    class Allocating final : public IDsp {
    public:
        const char* type() const override { return "allocating"; }
        void prepare(double, int) override {}
        void reset() override {}
        bool setParam(const std::string&, float) override { return false; }
        json params() const override { return nullptr; }
        void process(float* const* ch, int, int n) override {
            std::vector<float> temp(static_cast<std::size_t>(n), 0.5f);
            ch[0][0] += temp[0];
        }
    };
    BlockRig rig(3);
    std::vector<RenderTrack> tracks;
    for (int k = 0; k < 8; ++k) {
        RenderTrack t = trackOf("t" + std::to_string(k));
        t.inserts = {std::make_shared<Allocating>()};
        t.insertKeySources = {-1};
        tracks.push_back(t);
    }
    rig.graph.publish(graphOf(tracks));
    rig.block(512);
    std::vector<float> l(512), r(512);
    float* outs[2] = {l.data(), r.data()};
    rig.transport.run.play();
    rtcheck::reset();
    rig.processor.process(nullptr, 0, outs, 2, 512, nullptr);
    EXPECT_GE(rtcheck::counts().frees, 8);
}

TEST(BlockRealtime, AKeyLineTakesOverItsPredecessorWithoutAllocationOrLock) {
    // Made on the control thread: a key's line and the longer one that
    // replaces it through one that never plays, and a source's own
    // hold-back and its replacement.
    auto old = std::make_shared<KeyDelayLine>(100, 8192);
    auto unplayed = std::make_shared<KeyDelayLine>(1000, 8192);
    unplayed->inherit(old);
    auto longer = std::make_shared<KeyDelayLine>(3000, 8192);
    longer->inherit(unplayed);
    auto ahead = std::make_shared<KeyDelayLine>(200, 8192);
    auto aheadLonger = std::make_shared<KeyDelayLine>(900, 8192);
    aheadLonger->inherit(ahead);
    std::vector<float> left(512, 0.5f), right(512, -0.5f);
    const float* pair[2] = {left.data(), right.data()};
    const float* window[2] = {nullptr, nullptr};
    rtcheck::reset();
    {
        RealtimeScope scope;
        std::int64_t position = 0;
        for (int k = 0; k < 8; ++k, position += 512) {
            ahead->follow(position, 512, 200);
            ahead->write(pair, 512);
            old->write(pair, 512);
        }
        for (int k = 0; k < 8; ++k, position += 512) {
            aheadLonger->follow(position, 512, 900);
            aheadLonger->write(pair, 512);
            aheadLonger->window(512, aheadLonger->running(), window);
            longer->write(pair, 512);
            longer->window(512, 3000, window);
        }
    }
    const rtcheck::Counts c = rtcheck::counts();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
    // The longer line went on from its predecessor's audio.
    EXPECT_EQ(window[0][511], 0.5f);
}
