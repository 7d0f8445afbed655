// Built with QUENLAR_RT_CHECKS: the block path (mixer passes on the pool, clips,
// instruments, effects, buses, automation, loop wraps, metronome, stop tail,
// count-in, preview) neither allocates nor waits on a lock.
#include "engine/dsp/DspFactory.h"
#include "engine/platform/RealtimeScope.h"
#include "engine/render/AutomationCurve.h"
#include "engine/render/KeyDelayLine.h"
#include "engine/render/MidiCarry.h"
#include "tests/unit/realtime_rules/RealtimeChecker.h"
#include "tests/unit/render/BlockRig.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <numeric>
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

// An instrument that counts what it is given, in fixed storage: events in all,
// note-ons and note-offs per note number, and the most in one call.
class CountingInstrument final : public IDsp {
public:
    const char* type() const override { return "counting"; }
    void prepare(double, int) override {}
    void process(float* const*, int, int) override {}
    void processMidi(float* const*, int, int numSamples, const MidiEventCompact* events, int count) override {
        mostInOneCall = std::max(mostInOneCall, count);
        for (int k = 0; k < count; ++k) {
            const MidiEventCompact& e = events[k];
            ++total;
            if (e.offset >= numSamples)
                ++pastTheCall;
            if (e.isCc == 0)
                ++(e.on != 0 && e.value != 0 ? ons : offs)[e.number];
        }
    }
    void reset() override {}
    void allNotesOff() override { ++allOff; }
    bool isInstrument() const override { return true; }
    bool setParam(const std::string&, float) override { return true; }
    json params() const override { return json::object(); }

    long total = 0;
    long allOff = 0;
    long pastTheCall = 0;
    int mostInOneCall = 0;
    std::array<long, 256> ons{};
    std::array<long, 256> offs{};
};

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

TEST(BlockRealtime, EventsBeyondOneCallOnABlocksLastSampleAreCarriedWithoutAllocationOrLock) {
    // Played with blocks of 1, 7 and 64 samples, each crowded sample the last
    // of its block:
    //  - a start just before kStart, where 100 controllers are chased and
    //    device MIDI comes, and kStart holds 128 note-ons and 128 controller
    //    changes (the chase and the device events crowd it at blocks of one
    //    sample);
    //  - three passes of a loop whose last sample holds 128 one-sample notes
    //    and 128 controller changes: the notes the loop end releases do not
    //    fit in that sample's call.
    // Every event reaches the instrument once, in a call that holds its
    // sample, at most 256 per call, and every note-on has its note-off.
    constexpr std::int64_t kStart = 2048;
    constexpr std::int64_t kEnd = 4096;
    constexpr std::int64_t kLoop = 448; // a multiple of every block size here
    BlockRig rig;
    auto counting = std::make_shared<CountingInstrument>();
    RenderTrack t = trackOf("crowded");
    t.instrument = counting;
    t.liveMidiInput = true;
    t.midiCarry = std::make_shared<MidiCarry>();
    for (int p = 0; p < 128; ++p) {
        const auto note = static_cast<std::uint8_t>(p);
        t.midiEvents.push_back({kStart, true, note, 90, false});
        t.midiEvents.push_back({kStart + 100, false, note, 0, false});
        t.midiEvents.push_back({kEnd - 1, true, note, 90, false});
        t.midiEvents.push_back({kEnd - 1, true, 16, note, true});
        t.midiEvents.push_back({kEnd, false, note, 0, false});
    }
    for (int p = 0; p < 128; ++p)
        t.midiEvents.push_back({kStart, true, 16, static_cast<std::uint8_t>(p), true});
    for (int k = 0; k < 100; ++k)
        t.midiEvents.push_back({kStart - 1000, true, static_cast<std::uint8_t>(k), 70, true});
    std::stable_sort(t.midiEvents.begin(), t.midiEvents.end(), RenderTrack::TimedMidiEvent::before);
    rig.graph.publish(graphOf({t}));
    // The rig's log grows outside the checked stretch.
    rig.captures.reserve(1 << 13);
    rig.block(64);
    std::vector<float> l(64), r(64);
    float* outs[2] = {l.data(), r.data()};
    const auto play = [&](int size, std::int64_t samples) {
        for (std::int64_t s = 0; s < samples; s += size)
            rig.processor.process(nullptr, 0, outs, 2, size, nullptr);
    };

    rtcheck::reset();
    for (const int size : {1, 7, 64}) {
        SCOPED_TRACE(size);
        const long before = counting->total;
        rig.transport.loop.enabled.store(false);
        rig.transport.position.store(kStart - size + 1);
        rig.transport.run.play();
        for (int k = 0; k < 10; ++k)
            rig.ring.push({static_cast<std::uint8_t>(k % 2 == 0), static_cast<std::uint8_t>(k / 2), 80, 0});
        play(size, 300);
        // 100 chased controllers, 10 device events, 128 controllers, 128 notes on and off.
        EXPECT_EQ(counting->total - before, 100 + 10 + 128 + 256);
        rig.transport.run.stop();
        play(size, size);

        rig.loop(kEnd - kLoop, kEnd);
        rig.transport.position.store(kEnd - kLoop);
        rig.transport.run.play();
        play(size, 3 * kLoop + size);
        // Each pass: 128 note-ons and 128 controllers, then the 128 note-offs of
        // the loop end; and the start and each wrap chase the 100 controllers set
        // before it (16 among them).
        EXPECT_EQ(counting->total - before, 494 + 3 * 384 + 4 * 100);
        rig.transport.run.stop();
        play(size, size);
        EXPECT_EQ(t.midiCarry->size(), 0);
    }
    const rtcheck::Counts c = rtcheck::counts();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
    EXPECT_EQ(counting->pastTheCall, 0);
    EXPECT_LE(counting->mostInOneCall, kMaxMidiEventsPerCall);
    EXPECT_EQ(counting->mostInOneCall, kMaxMidiEventsPerCall);
    for (int p = 0; p < 128; ++p)
        EXPECT_EQ(counting->ons[static_cast<std::size_t>(p)], counting->offs[static_cast<std::size_t>(p)]) << p;
    EXPECT_EQ(t.midiCarry->overflowed(), 0);
}

TEST(BlockRealtime, AStopReleasesTheNotesPlaybackStillOwesAndKeepsTheRest) {
    // Playback starts on one-sample blocks at a sample where 128 held notes and
    // 128 controllers are chased, device MIDI comes and 128 notes start: the
    // chase fills the call, and the device events and the new notes are owed
    // to the next block. The transport stops right then: the stop releases
    // every note, so the notes playback owes go with it; the device events
    // (five notes on and off) still reach the instrument, after the stop.
    constexpr std::int64_t kStart = 2048;
    BlockRig rig;
    auto counting = std::make_shared<CountingInstrument>();
    RenderTrack t = trackOf("crowded");
    t.instrument = counting;
    t.liveMidiInput = true;
    t.midiCarry = std::make_shared<MidiCarry>();
    for (int p = 0; p < 128; ++p) {
        const auto number = static_cast<std::uint8_t>(p);
        t.midiEvents.push_back({kStart - 1000, true, number, 70, true});
        t.midiEvents.push_back({kStart - 1000, true, number, 90, false});
        t.midiEvents.push_back({kStart + 50, false, number, 0, false});
        t.midiEvents.push_back({kStart, true, number, 90, false});
        t.midiEvents.push_back({kStart + 100, false, number, 0, false});
    }
    std::stable_sort(t.midiEvents.begin(), t.midiEvents.end(), RenderTrack::TimedMidiEvent::before);
    rig.graph.publish(graphOf({t}));
    rig.captures.reserve(1 << 10);
    rig.block(64);
    std::vector<float> l(1), r(1);
    float* outs[2] = {l.data(), r.data()};

    rtcheck::reset();
    rig.transport.position.store(kStart);
    rig.transport.run.play();
    for (int k = 0; k < 10; ++k)
        rig.ring.push({static_cast<std::uint8_t>(k % 2 == 0), static_cast<std::uint8_t>(k / 2), 80, 0});
    rig.processor.process(nullptr, 0, outs, 2, 1, nullptr);
    EXPECT_EQ(counting->total, 256);
    EXPECT_EQ(t.midiCarry->size(), 10 + 128);
    rig.transport.run.stop();
    const long allOffBefore = counting->allOff;
    const long onsBefore = std::accumulate(counting->ons.begin(), counting->ons.end(), 0L);
    for (int k = 0; k < 20; ++k)
        rig.processor.process(nullptr, 0, outs, 2, 1, nullptr);
    const rtcheck::Counts c = rtcheck::counts();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
    EXPECT_EQ(counting->allOff, allOffBefore + 1);
    EXPECT_EQ(counting->total, 256 + 10);
    EXPECT_EQ(std::accumulate(counting->ons.begin(), counting->ons.end(), 0L) - onsBefore, 5);
    EXPECT_EQ(t.midiCarry->size(), 0);
}

TEST(BlockRealtime, NoteOnsOwedToAnInstrumentGoAtAJumpAndWithTheirCarry) {
    // As above, a start on one-sample blocks where the chase fills the call
    // leaves 128 note-ons owed. A locate while playing releases the notes held
    // where the playhead was: the owed note-ons go too and never sound where
    // it lands. Owed again, then a graph gives the track a new carry (the
    // instrument came back after a freeze or a session load): the instrument
    // gets nothing the old carry held, and its notes from before are released.
    constexpr std::int64_t kStart = 2048;
    constexpr std::int64_t kElsewhere = 20000; // no note sounds there
    BlockRig rig;
    auto counting = std::make_shared<CountingInstrument>();
    RenderTrack t = trackOf("crowded");
    t.instrument = counting;
    t.midiCarry = std::make_shared<MidiCarry>();
    for (int p = 0; p < 128; ++p) {
        const auto number = static_cast<std::uint8_t>(p);
        t.midiEvents.push_back({kStart - 1000, true, number, 70, true});
        t.midiEvents.push_back({kStart - 1000, true, number, 90, false});
        t.midiEvents.push_back({kStart + 50, false, number, 0, false});
        t.midiEvents.push_back({kStart, true, number, 90, false});
        t.midiEvents.push_back({kStart + 100, false, number, 0, false});
    }
    std::stable_sort(t.midiEvents.begin(), t.midiEvents.end(), RenderTrack::TimedMidiEvent::before);
    rig.graph.publish(graphOf({t}));
    rig.captures.reserve(1 << 10);
    rig.block(64);
    std::vector<float> l(1), r(1);
    float* outs[2] = {l.data(), r.data()};
    const auto ons = [&] { return std::accumulate(counting->ons.begin(), counting->ons.end(), 0L); };
    const auto owe = [&] {
        rig.transport.position.store(kStart);
        rig.transport.run.play();
        rig.processor.process(nullptr, 0, outs, 2, 1, nullptr);
    };

    rtcheck::reset();
    owe();
    EXPECT_EQ(t.midiCarry->size(), 128);
    const long onsBeforeJump = ons();
    rig.transport.position.store(kElsewhere);
    for (int k = 0; k < 20; ++k)
        rig.processor.process(nullptr, 0, outs, 2, 1, nullptr);
    EXPECT_EQ(ons(), onsBeforeJump);
    EXPECT_EQ(t.midiCarry->size(), 0);

    rig.transport.run.stop();
    rig.processor.process(nullptr, 0, outs, 2, 1, nullptr);
    owe();
    EXPECT_EQ(t.midiCarry->size(), 128);
    rtcheck::Counts c = rtcheck::counts();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);

    const std::shared_ptr<MidiCarry> old = t.midiCarry;
    t.midiCarry = std::make_shared<MidiCarry>();
    rig.graph.publish(graphOf({t}));
    const long allOffBefore = counting->allOff;
    const long onsBeforeNewCarry = ons();
    rtcheck::reset();
    rig.transport.position.store(kElsewhere);
    for (int k = 0; k < 20; ++k)
        rig.processor.process(nullptr, 0, outs, 2, 1, nullptr);
    c = rtcheck::counts();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
    EXPECT_EQ(counting->allOff, allOffBefore + 1);
    EXPECT_EQ(ons(), onsBeforeNewCarry);
    EXPECT_EQ(t.midiCarry->size(), 0);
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
