// The mixer at sample level: gains and pan laws, buses and sends, solo modes,
// fader ramps, automation, chain suspension, instrument events and loops.
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "engine/render/AutomationCurve.h"
#include "engine/render/Mixer.h"
#include "engine/render/Transport.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

float lg(float p) { return p > 0.0f ? 1.0f - p : 1.0f; }
float rg(float p) { return p < 0.0f ? 1.0f + p : 1.0f; }

// Mixes one block of `g` at `position` into `out` (cleared first) with meters.
std::vector<float> mix(const GraphSnapshot& g, std::int64_t position, StereoOut& out, std::int64_t n,
                       const HardwareOuts* hw = nullptr, MixWorkerPool* pool = nullptr,
                       const MidiEventCompact* events = nullptr, int numEvents = 0) {
    out.clear();
    std::vector<std::atomic<float>> meters(2 * (g.tracks.size() + g.buses.size() + 1));
    mixBlock(g, position, g.scratch->slotTable.data(), out.channels(), 2, n, meters.data(), events, numEvents, false,
             hw, pool, nullptr, nullptr, 0);
    std::vector<float> values;
    for (auto& m : meters)
        values.push_back(m.load());
    return values;
}

RenderTrack dcTrack(const std::string& id, int channels = 2, float level = 1.0f, std::int64_t length = 1 << 20) {
    RenderTrack t = trackOf(id, channels);
    t.clips.push_back(clipOf(dcAsset(channels, length, level), 0, length));
    return t;
}

// A stereo track whose left input is inL and right input is inR.
RenderTrack stereoDcTrack(const std::string& id, float inL, float inR) {
    RenderTrack t = trackOf(id, 2);
    t.clips.push_back(clipOf(makeAsset(2, 4096, [=](int c, std::int64_t) { return c == 0 ? inL : inR; }), 0, 4096));
    return t;
}

std::shared_ptr<const AutomationCurve> curveOf(std::vector<AutomationPoint> points) {
    return std::make_shared<const AutomationCurve>(std::move(points));
}

} // namespace

TEST(Mixer, GainAndPanLaws) {
    struct Case {
        const char* name;
        int channels;
        float gain, pan, panL, panR;
        float inL, inR;
        float outL, outR;
    };
    const Case cases[] = {
        {"mono centre", 1, 1.0f, 0.0f, -1.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f},
        {"mono pan -0.5", 1, 1.0f, -0.5f, -1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.5f},
        {"mono pan 0.25 gain 0.5", 1, 0.5f, 0.25f, -1.0f, 1.0f, 1.0f, 1.0f, 0.5f * 0.75f, 0.5f},
        {"stereo pan 1 removes left", 2, 1.0f, 1.0f, -1.0f, 1.0f, 0.3f, 0.7f, 0.0f, 0.7f},
        {"stereo balance -0.4", 2, 2.0f, -0.4f, -1.0f, 1.0f, 0.3f, 0.7f, 2.0f * 0.3f, 2.0f * 0.6f * 0.7f},
        {"dual pan full width is unity", 2, 1.0f, 0.0f, -1.0f, 1.0f, 0.3f, 0.7f, 0.3f, 0.7f},
        // Both sides to the centre: each output hears both inputs.
        {"dual pan both centred", 2, 1.0f, 0.0f, 0.0f, 0.0f, 0.3f, 0.7f, 0.3f + 0.7f, 0.3f + 0.7f},
        // Left input hard right, right input hard left: swapped.
        {"dual pan swapped", 2, 1.0f, 0.0f, 1.0f, -1.0f, 0.3f, 0.7f, 0.7f, 0.3f},
    };
    for (const Case& c : cases) {
        RenderTrack t = c.channels == 1 ? dcTrack("t", 1, c.inL) : stereoDcTrack("t", c.inL, c.inR);
        t.gain = c.gain;
        t.pan = c.pan;
        t.panL = c.panL;
        t.panR = c.panR;
        auto g = graphOf({t});
        StereoOut out(256);
        // Dual pan matrix, for the expected values of the dual cases.
        const bool dual = c.channels == 2 && (c.panL != -1.0f || c.panR != 1.0f);
        float eL = c.outL;
        float eR = c.outR;
        if (dual) {
            eL = c.gain * (lg(c.pan) * lg(c.panL) * c.inL + lg(c.pan) * lg(c.panR) * c.inR);
            eR = c.gain * (rg(c.pan) * rg(c.panL) * c.inL + rg(c.pan) * rg(c.panR) * c.inR);
        }
        const auto meters = mix(*g, 0, out, 256);
        EXPECT_FLOAT_EQ(out.left[100], eL) << c.name;
        EXPECT_FLOAT_EQ(out.right[100], eR) << c.name;
        EXPECT_FLOAT_EQ(meters[0], std::fabs(eL)) << c.name;
        EXPECT_FLOAT_EQ(meters[1], std::fabs(eR)) << c.name;
        EXPECT_FLOAT_EQ(meters[2], std::fabs(eL)) << c.name << " (master)";
    }
}

TEST(Mixer, BusesSendsAndRouting) {
    // Track A (DC 1) -> bus X (gain 0.5) -> bus Y (gain 0.5) -> master.
    // Track B (DC 1, gain 0.5) sends pre-fader 0.25 and post-fader 0.5 to bus Y and goes to the master.
    RenderTrack a = dcTrack("a");
    a.outBus = 0;
    RenderTrack b = dcTrack("b");
    b.gain = 0.5f;
    b.sends = {{1, 0.25f, true}, {1, 0.5f, false}};
    RenderBus x = busOf("x");
    x.gain = 0.5f;
    x.outBus = 1;
    RenderBus y = busOf("y");
    y.gain = 0.5f;
    auto g = graphOf({a, b}, {x, y});
    StereoOut out(128);
    const auto meters = mix(*g, 0, out, 128);
    // Y receives 0.5 (from X) + 0.25 + 0.5 x 0.5 (sends); the master adds B at 0.5.
    const float yIn = 0.5f + 0.25f + 0.25f;
    EXPECT_FLOAT_EQ(out.left[64], yIn * 0.5f + 0.5f);
    EXPECT_FLOAT_EQ(out.right[64], yIn * 0.5f + 0.5f);
    EXPECT_FLOAT_EQ(meters[2 * 2], 0.5f);       // bus X peak after its fader
    EXPECT_FLOAT_EQ(meters[2 * 3], yIn * 0.5f); // bus Y

    // A routing cycle: a bus whose output comes before it goes to the master; a
    // bus send to itself or an earlier bus is dropped.
    x.outBus = 1;
    y.outBus = 0;
    y.sends = {{0, 1.0f, false}, {1, 1.0f, false}};
    auto cyclic = graphOf({a}, {x, y});
    mix(*cyclic, 0, out, 128);
    EXPECT_FLOAT_EQ(out.left[0], 0.5f * 0.5f);

    // Muted bus: its post-fader and pre-fader sends are silent too.
    RenderBus muted = busOf("m");
    muted.mute = true;
    muted.sends = {{1, 1.0f, true}};
    RenderBus sink = busOf("s");
    RenderTrack c = dcTrack("c");
    c.outBus = 0;
    auto g2 = graphOf({c}, {muted, sink});
    mix(*g2, 0, out, 64);
    EXPECT_EQ(out.left[10], 0.0f);
}

TEST(Mixer, HardwarePairRouting) {
    RenderTrack t = dcTrack("t");
    t.hwPair = 2;
    auto g = graphOf({t});
    StereoOut out(64);
    // Offline (no hardware outputs): the track contributes nothing.
    mix(*g, 0, out, 64);
    EXPECT_EQ(out.left[0], 0.0f);
    // The device has pair 2: the track goes there, not to the main pair.
    StereoOut pair2(64);
    HardwareOuts hw;
    hw.pairs[2] = {pair2.left.data(), pair2.right.data()};
    mix(*g, 0, out, 64, &hw);
    EXPECT_EQ(out.left[0], 0.0f);
    EXPECT_EQ(pair2.left[0], 1.0f);
    EXPECT_EQ(pair2.right[63], 1.0f);
    // The device lacks that pair's left channel: the main pair.
    HardwareOuts without;
    mix(*g, 0, out, 64, &without);
    EXPECT_EQ(out.left[0], 1.0f);
}

TEST(Mixer, SoloModes) {
    // Track s (soloed, DC 0.5, gain 0.5, pan 0.5) and track o (DC 1) both send
    // pre-fader to bus b; the master gain is 0.5.
    const auto build = [](std::uint8_t mode, bool soloMuted) {
        RenderTrack s = dcTrack("s", 2, 0.5f);
        s.solo = true;
        s.mute = soloMuted;
        s.gain = 0.5f;
        s.pan = 0.5f;
        s.sends = {{0, 1.0f, true}};
        RenderTrack o = dcTrack("o");
        o.sends = {{0, 1.0f, true}};
        RenderTrack hw = dcTrack("hw", 2, 0.125f);
        hw.hwPair = 1;
        RenderBus b = busOf("b");
        auto g = graphOf({s, o, hw}, {b});
        g->soloMode = mode;
        g->masterGain = 0.5f;
        return g;
    };
    StereoOut out(64);
    StereoOut pair1(64);
    HardwareOuts hwOuts;
    hwOuts.pairs[1] = {pair1.left.data(), pair1.right.data()};

    // Solo in place: o is silenced with its sends; the bus carries only s's send.
    auto sip = build(0, false);
    pair1.clear();
    mix(*sip, 0, out, 64, &hwOuts);
    const float sL = 0.5f * lg(0.5f) * 0.5f;
    const float sR = 0.5f * rg(0.5f) * 0.5f;
    EXPECT_FLOAT_EQ(out.left[10], (sL + 0.5f) * 0.5f);
    EXPECT_FLOAT_EQ(out.right[10], (sR + 0.5f) * 0.5f);
    EXPECT_EQ(pair1.left[10], 0.0f); // the hardware-routed track is not soloed either

    // After-fader listen, soloed track muted: heard in the main pair at its static
    // gain and pan, without the master fader; the hardware pair keeps the normal mix.
    auto afl = build(1, true);
    pair1.clear();
    mix(*afl, 0, out, 64, &hwOuts);
    EXPECT_FLOAT_EQ(out.left[10], sL);
    EXPECT_FLOAT_EQ(out.right[10], sR);
    EXPECT_FLOAT_EQ(pair1.left[10], 0.125f);

    // Pre-fader listen: unity, left to left and right to right.
    auto pfl = build(2, false);
    mix(*pfl, 0, out, 64, &hwOuts);
    EXPECT_FLOAT_EQ(out.left[10], 0.5f);
    EXPECT_FLOAT_EQ(out.right[10], 0.5f);

    // Without a soloed track the mix is normal in every mode.
    for (std::uint8_t mode : {0, 1, 2}) {
        auto g = build(mode, false);
        for (RenderTrack& t : g->tracks)
            t.solo = false;
        mix(*g, 0, out, 64, &hwOuts);
        // s at its fader, o at unity, both also through the bus at pre-fader level 1.
        EXPECT_FLOAT_EQ(out.left[10], (sL + 1.0f + 0.5f + 1.0f) * 0.5f) << int(mode);
    }
}

TEST(Mixer, FaderRampsAcrossOneBlock) {
    const std::int64_t n = 128;
    RenderTrack t = dcTrack("t");
    auto g = graphOf({t});
    StereoOut out(static_cast<std::size_t>(n));
    mix(*g, 0, out, n); // first block: static gain, no ramp
    EXPECT_EQ(out.left[0], 1.0f);

    // The gain changes to 0.25 in a rebuilt graph that shares the ramp.
    auto changed = graphOf({t});
    changed->tracks[0].gain = 0.25f;
    changed->tracks[0].ramp = g->tracks[0].ramp;
    mix(*changed, n, out, n);
    for (std::int64_t i = 0; i < n; ++i) {
        const float gi = 1.0f + (0.25f - 1.0f) * static_cast<float>(i + 1) / static_cast<float>(n);
        ASSERT_FLOAT_EQ(out.left[static_cast<std::size_t>(i)], gi * 1.0f * 1.0f) << i;
    }
    mix(*changed, 2 * n, out, n);
    EXPECT_EQ(out.left[0], 0.25f); // settled

    // Muting without automation fades to 0 across one block.
    auto muted = graphOf({t});
    muted->tracks[0].mute = true;
    muted->tracks[0].gain = 0.25f;
    muted->tracks[0].ramp = g->tracks[0].ramp;
    mix(*muted, 3 * n, out, n);
    EXPECT_FLOAT_EQ(out.left[0], 0.25f - 0.25f / static_cast<float>(n));
    EXPECT_EQ(out.left[static_cast<std::size_t>(n - 1)], 0.0f);

    // With a gain curve a silenced track drops to 0 at once.
    auto curved = graphOf({t});
    curved->tracks[0].mute = true;
    curved->tracks[0].gainCurve = curveOf({{0, 1.0f}});
    mix(*curved, 0, out, n);
    EXPECT_EQ(out.left[0], 0.0f);

    // The master ramps the same way.
    auto master = graphOf({dcTrack("m")});
    mix(*master, 0, out, n);
    master->masterGain = 0.5f;
    mix(*master, 0, out, n);
    EXPECT_FLOAT_EQ(out.left[0], 1.0f + (0.5f - 1.0f) / static_cast<float>(n));
    EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(n - 1)], 0.5f);
}

TEST(Mixer, FaderAndProcessorAutomation) {
    // Gain rises linearly from 0 at sample 1000 to 1 at sample 2000; pan curve holds -1.
    RenderTrack t = dcTrack("t");
    t.gainCurve = curveOf({{1000, 0.0f}, {2000, 1.0f}});
    t.panCurve = curveOf({{0, -1.0f}});
    auto fx = std::make_shared<CountingEffect>();
    t.inserts = {fx};
    t.insertKeySources = {-1};
    auto g = graphOf({t});
    g->insertAutomation.push_back({fx, "mix", curveOf({{0, 0.0f}, {10000, 1.0f}})});
    StereoOut out(256);
    mix(*g, 1500, out, 256);
    for (int i : {0, 100, 255}) {
        const float gain = static_cast<float>(0.0 + 1.0 * (1500.0 + i - 1000.0) / 1000.0);
        EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(i)], gain * lg(-1.0f)) << i;
        EXPECT_EQ(out.right[static_cast<std::size_t>(i)], 0.0f) << i;
    }
    // Processor parameters are set once, at the block's first sample.
    EXPECT_EQ(fx->paramCalls, 1);
    EXPECT_EQ(fx->lastParam, "mix");
    EXPECT_FLOAT_EQ(fx->lastValue, 0.15f);
    // The ramp continues from the last sample's gain.
    EXPECT_FLOAT_EQ(t.ramp->gain.load(), static_cast<float>((1755.0 - 1000.0) / 1000.0));
}

TEST(Mixer, ChainSuspendsAfterSilenceAndWakesOnInput) {
    const std::int64_t n = 100;
    RenderTrack t = trackOf("t");
    t.clips.push_back(clipOf(dcAsset(2, 100), 1000, 100)); // sound only in [1000, 1100)
    auto fx = std::make_shared<CountingEffect>();
    t.inserts = {fx};
    t.insertKeySources = {-1};
    t.suspend = std::make_shared<ChainSuspendState>();
    auto g = graphOf({t});
    g->chainSuspendSamples = 300;
    StereoOut out(static_cast<std::size_t>(n));
    // Silent blocks at 0, 100, 200: counted; from the fourth on the chain is skipped.
    for (int block = 0; block < 6; ++block)
        mix(*g, block * n, out, n);
    EXPECT_EQ(fx->calls, 3);
    EXPECT_EQ(t.suspend->silentSamples.load(), 300);
    // Input arrives: the chain runs again in that very block, and the count restarts.
    mix(*g, 1000, out, n);
    EXPECT_EQ(fx->calls, 4);
    EXPECT_EQ(t.suspend->silentSamples.load(), 0);
    EXPECT_EQ(out.left[0], 1.0f);

    // An effect whose output is never silent keeps its chain running.
    auto ringing = std::make_shared<CountingEffect>(0.5f);
    t.inserts = {ringing};
    auto g2 = graphOf({t});
    g2->chainSuspendSamples = 300;
    for (int block = 0; block < 8; ++block)
        mix(*g2, 2000 + block * n, out, n);
    EXPECT_EQ(ringing->calls, 8);
}

TEST(Mixer, KeyInputsAreTheSourceTracksBeforeTheirChains) {
    // Track k (DC 0.5) has an effect adding 1; a track's effect or a bus's is keyed by k.
    class KeyProbe final : public IDsp {
    public:
        const char* type() const override { return "probe"; }
        void prepare(double, int) override {}
        void reset() override {}
        bool setParam(const std::string&, float) override { return false; }
        json params() const override { return nullptr; }
        void setKeyInput(const float* const* key, int) override { seen = key[0][0]; }
        void process(float* const*, int, int) override {}
        float seen = -1.0f;
    };
    // A track's key makes the mixer run clips and chains as two passes; a bus's
    // lets it fuse them into one job per track. Both with and without workers.
    for (const bool busKeyed : {false, true}) {
        for (const int workers : {0, 3}) {
            RenderTrack k = dcTrack("k", 2, 0.5f);
            k.inserts = {std::make_shared<CountingEffect>(1.0f)};
            k.insertKeySources = {-1};
            RenderTrack t = dcTrack("t");
            auto probe = std::make_shared<KeyProbe>();
            RenderBus bus = busOf("b");
            if (busKeyed) {
                bus.inserts = {probe};
                bus.insertKeySources = {0};
            } else {
                t.inserts = {probe};
                t.insertKeySources = {0};
            }
            auto g = graphOf({k, t}, {bus});
            g->keySlots = {0, -1};
            g->keyScratch = std::make_shared<MixScratch>(1);
            MixWorkerPool pool(workers, MixWorkerPool::Spread::everyWorker);
            StereoOut out(32);
            mix(*g, 0, out, 32, nullptr, &pool);
            EXPECT_EQ(probe->seen, 0.5f) << (busKeyed ? "bus" : "track") << " keyed, " << workers << " workers";
        }
    }
}

TEST(Mixer, InstrumentEventsBeyond256AreNeverDropped) {
    // 400 notes of one sample each, a note-on and a note-off per sample pair, in a
    // block of 1024: 800 events, all delivered at their own samples.
    RenderTrack t = trackOf("t");
    auto inst = std::make_shared<RecordingInstrument>();
    t.instrument = inst;
    for (int k = 0; k < 400; ++k) {
        t.midiEvents.push_back({2 * k, true, static_cast<std::uint8_t>(k % 128), 100, false});
        t.midiEvents.push_back({2 * k + 1, false, static_cast<std::uint8_t>(k % 128), 0, false});
    }
    // 300 note-ons and their note-offs on the block's last sample: more than one call can take.
    for (int k = 0; k < 150; ++k) {
        t.midiEvents.push_back({1023, false, static_cast<std::uint8_t>(k % 128), 0, false});
    }
    for (int k = 0; k < 150; ++k)
        t.midiEvents.push_back({1023, true, static_cast<std::uint8_t>(k % 128), 90, false});
    std::stable_sort(t.midiEvents.begin(), t.midiEvents.end(), RenderTrack::TimedMidiEvent::before);
    auto g = graphOf({t});
    StereoOut out(1024);
    // Two device events come first, at offset 0.
    MidiEventCompact device[2];
    device[0].number = 1;
    device[1].number = 2;
    g->tracks[0].liveMidiInput = true;
    mix(*g, 0, out, 1024, nullptr, nullptr, device, 2);

    EXPECT_LE(inst->maxEventsPerCall, 256);
    std::int64_t samples = 0;
    for (const auto& [s, e] : inst->calls)
        samples += s;
    EXPECT_EQ(samples, 1024);
    ASSERT_GE(inst->seen.size(), 2u + 800u);
    EXPECT_EQ(inst->seen[0].event.number, 1);
    EXPECT_EQ(inst->seen[1].event.number, 2);
    EXPECT_EQ(inst->seen[0].callStart + inst->seen[0].event.offset, 0);
    // Every one-sample note lands at its own sample.
    for (int k = 0; k < 400; ++k) {
        const SeenEvent& on = inst->seen[static_cast<std::size_t>(2 + 2 * k)];
        const SeenEvent& off = inst->seen[static_cast<std::size_t>(3 + 2 * k)];
        ASSERT_EQ(on.callStart + on.event.offset, 2 * k) << k;
        ASSERT_EQ(off.callStart + off.event.offset, 2 * k + 1) << k;
        ASSERT_EQ(off.event.on, 0);
    }
    // On the crowded last sample every distinct note-off arrives; note-ons may not all fit.
    int lastOffs = 0;
    std::array<bool, 128> offSeen{};
    for (std::size_t k = 802; k < inst->seen.size(); ++k)
        if (inst->seen[k].event.on == 0 && !offSeen[inst->seen[k].event.number]) {
            offSeen[inst->seen[k].event.number] = true;
            ++lastOffs;
        }
    EXPECT_EQ(lastOffs, 128);
}

TEST(Mixer, LoopedBlockMixesBothSidesOfTheLoopEnd) {
    // A clip whose sample at timeline j holds j.
    RenderTrack t = trackOf("t");
    t.clips.push_back(clipOf(makeAsset(2, 200000, [](int, std::int64_t f) { return static_cast<float>(f); }), 0, 200000));
    auto g = graphOf({t});
    struct Case {
        std::int64_t loopStart, loopEnd, position, n;
    };
    const Case cases[] = {
        {48000, 96000, 95000, 2048}, // 1000 before the end, 1048 from the start
        {100, 110, 105, 40},         // a loop shorter than the rest repeats
    };
    for (const Case& c : cases) {
        StereoOut out(static_cast<std::size_t>(c.n));
        std::vector<std::atomic<float>> meters(4);
        mixBlockLooped(*g, LoopRange{c.loopStart, c.loopEnd, true}, c.position, g->scratch->slotTable.data(),
                       out.channels(), 2, c.n, meters.data(), nullptr, 0, false, nullptr, nullptr, nullptr, nullptr, 0);
        std::int64_t pos = c.position;
        for (std::int64_t i = 0; i < c.n; ++i) {
            ASSERT_EQ(out.left[static_cast<std::size_t>(i)], static_cast<float>(pos)) << i;
            pos = pos + 1 == c.loopEnd ? c.loopStart : pos + 1;
        }
        // Meters come from the part before the loop end only.
        EXPECT_EQ(meters[2].load(), static_cast<float>(c.loopEnd - 1));
    }
}

TEST(Mixer, ProcessorsHearThePlayContextOfEachPart) {
    // An effect that keeps the context of every call.
    class ContextProbe final : public IDsp {
    public:
        const char* type() const override { return "probe"; }
        void prepare(double, int) override {}
        void reset() override {}
        bool setParam(const std::string&, float) override { return false; }
        json params() const override { return nullptr; }
        void setPlayContext(const PlayContext& c) noexcept override { seen.push_back(c); }
        void process(float* const*, int, int) override {}
        std::vector<PlayContext> seen;
    };
    constexpr double rate = 44100.0;
    // 120 bpm for a second (two quarter notes), then 60 bpm; 3/4.
    PlayTimeline timeline;
    timeline.segments = {{0, 120.0, 0.0}, {44100, 60.0, 2.0}};
    timeline.numerator = 3;
    timeline.denominator = 4;
    timeline.sampleRate = rate;
    const auto quarters = [](std::int64_t at) { return at < 44100 ? at * 2.0 / rate : 2.0 + (at - 44100) / rate; };

    struct Expected {
        std::int64_t at;
        double tempo;
        bool playing, looping;
    };
    struct Case {
        const char* name;
        bool live, playing;
        LoopRange loop;
        std::int64_t position, n;
        std::vector<Expected> parts;
    };
    const Case cases[] = {
        {"offline: plays, unlooped", false, false, {}, 3 * 44100, 32, {{3 * 44100, 60.0, true, false}}},
        {"live, stopped", true, false, {}, 100, 32, {{100, 120.0, false, false}}},
        {"live, across the loop end", true, true, {0, 44100 + 10, true}, 44100 - 6, 32,
         {{44100 - 6, 120.0, true, true}, {0, 120.0, true, true}}},
    };
    for (const Case& c : cases) {
        auto probe = std::make_shared<ContextProbe>();
        probe->seen.reserve(4);
        RenderTrack t = trackOf("t");
        t.inserts = {probe};
        t.insertKeySources = {-1};
        auto g = graphOf({t});
        g->timeline = timeline;
        Transport transport;
        if (c.live)
            g->transport = &transport;
        if (c.playing)
            transport.run.play();
        transport.loop.start.store(c.loop.start);
        transport.loop.end.store(c.loop.end);
        transport.loop.enabled.store(c.loop.enabled);
        StereoOut out(static_cast<std::size_t>(c.n));
        mixBlockLooped(*g, c.loop, c.position, g->scratch->slotTable.data(), out.channels(), 2, c.n, nullptr, nullptr,
                       0, false, nullptr, nullptr, nullptr, nullptr, 0);
        ASSERT_EQ(probe->seen.size(), c.parts.size()) << c.name;
        for (std::size_t k = 0; k < c.parts.size(); ++k) {
            const PlayContext& got = probe->seen[k];
            const Expected& want = c.parts[k];
            EXPECT_EQ(got.positionSamples, want.at) << c.name << " part " << k;
            EXPECT_EQ(got.tempo, want.tempo) << c.name;
            EXPECT_DOUBLE_EQ(got.positionQuarters, quarters(want.at)) << c.name;
            EXPECT_DOUBLE_EQ(got.barStartQuarters, 3.0 * std::floor(quarters(want.at) / 3.0)) << c.name;
            EXPECT_EQ((std::pair{got.numerator, got.denominator}), (std::pair{3, 4})) << c.name;
            EXPECT_EQ(got.playing, want.playing) << c.name;
            EXPECT_EQ(got.looping, want.looping) << c.name;
            if (want.looping) {
                EXPECT_DOUBLE_EQ(got.loopStartQuarters, 0.0);
                EXPECT_DOUBLE_EQ(got.loopEndQuarters, quarters(44100 + 10));
            }
        }
    }
}

TEST(Mixer, LoopWrapReleasesHeldClipNotes) {
    // A note from 900 to 1500 and one from 950 to 1000; the loop is 0..1000.
    RenderTrack t = trackOf("t");
    auto inst = std::make_shared<RecordingInstrument>();
    t.instrument = inst;
    t.midiEvents = {{900, true, 60, 100, false}, {950, true, 64, 100, false}, {1000, false, 64, 0, false},
                    {1500, false, 60, 0, false}};
    auto g = graphOf({t});
    const LoopRange loop{0, 1000, true};
    StereoOut out(256);
    // Blocks of 256 from 768: 768..1024 crosses the end; later ones loop from 0.
    std::int64_t pos = 768;
    for (int block = 0; block < 12; ++block) {
        mixBlockLooped(*g, loop, pos, g->scratch->slotTable.data(), out.channels(), 2, 256, nullptr, nullptr, 0,
                       false, nullptr, nullptr, nullptr, nullptr, 0);
        pos += 256;
        if (pos >= 1000)
            pos = loop.start + (pos - loop.end);
        // Between passes no note is left held: whatever sounds at the loop end is released there.
        if (pos < 900) {
            EXPECT_EQ(inst->heldCount(), 0) << "block " << block;
        }
    }
    // Each wrap releases both notes: the one ending past the loop end (60) and the
    // one ending exactly at it (64).
    int offs60 = 0;
    for (const SeenEvent& e : inst->seen)
        offs60 += (!e.event.on && e.event.number == 60) ? 1 : 0;
    EXPECT_GE(offs60, 3);

    // A block that ends exactly at the loop end releases them too.
    auto inst2 = std::make_shared<RecordingInstrument>();
    g->tracks[0].instrument = inst2;
    mixBlockLooped(*g, loop, 744, g->scratch->slotTable.data(), out.channels(), 2, 256, nullptr, nullptr, 0, false,
                   nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(inst2->heldCount(), 0);
    ASSERT_FALSE(inst2->seen.empty());
    EXPECT_EQ(inst2->seen.back().event.on, 0);
    EXPECT_EQ(inst2->seen.back().callStart + inst2->seen.back().event.offset, 255);
}

TEST(Mixer, SerialAndPooledResultsAreBitIdentical) {
    // variedGraph mixed serially and with 7 workers taking part in every pass.
    // Keyed, clips and chains run as two passes instead of one.
    for (const bool keyed : {false, true}) {
        MixWorkerPool pool(7, MixWorkerPool::Spread::everyWorker);
        auto serial = variedGraph(keyed);
        auto pooled = variedGraph(keyed);
        StereoOut a(512);
        StereoOut b(512);
        for (std::int64_t pos = 0; pos < 6000; pos += 512) {
            const auto ma = mix(*serial, pos, a, 512, nullptr, nullptr);
            const auto mb = mix(*pooled, pos, b, 512, nullptr, &pool);
            ASSERT_EQ(std::memcmp(a.left.data(), b.left.data(), 512 * sizeof(float)), 0) << pos << " keyed " << keyed;
            ASSERT_EQ(std::memcmp(a.right.data(), b.right.data(), 512 * sizeof(float)), 0) << pos << " keyed " << keyed;
            ASSERT_EQ(ma, mb) << pos << " keyed " << keyed;
        }
        EXPECT_NE(a.left[100], 0.0f);
        // One parallel set per block unkeyed, two keyed (the graph's fader
        // automation keeps the tracks' sum serial).
        EXPECT_EQ(pool.parallelSets(), keyed ? 24u : 12u);
    }
}

TEST(Mixer, TrackSumInStretchesOnThePoolIsBitIdenticalToTheSerialSum) {
    // Without fader automation the tracks' sum into their destinations runs
    // on the pool in stretches of the block (a second parallel set per block);
    // where the tracks are clips only (no effect), their clips are rendered in
    // the same stretches too (one set per block).
    // Without two pan knobs on any track, the jobs take the left and right
    // sides apart (in stretches of whole pages).
    // variedGraph without its gain curves, with faders that move between blocks
    // (ramps), a muted and a soloed track and a track read ahead, at block
    // sizes that are and are not multiples of the stretch grain: outputs and
    // meters equal the serial mix.
    struct Case {
        bool effects;
        bool dualPan;
    };
    const std::int64_t sizes[] = {512, 1000, 4096};
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}})
        for (const std::int64_t n : sizes) {
            const bool effects = c.effects;
            MixWorkerPool pool(7, MixWorkerPool::Spread::everyWorker);
            auto serial = variedGraph(false, effects);
            auto pooled = variedGraph(false, effects);
            for (auto* g : {serial.get(), pooled.get()}) {
                for (RenderTrack& t : g->tracks) {
                    t.gainCurve = nullptr;
                    if (!c.dualPan)
                        t.panL = -1.0f;
                }
                g->tracks[3].mute = true;
                g->tracks[5].readAheadSamples = 37;
            }
            StereoOut a(static_cast<std::size_t>(n));
            StereoOut b(static_cast<std::size_t>(n));
            int blocks = 0;
            for (std::int64_t pos = 0; pos < 6000; pos += n, ++blocks) {
                for (auto* g : {serial.get(), pooled.get()}) {
                    g->tracks[static_cast<std::size_t>(blocks % 40)].gain *= 0.5f; // a ramp in this block
                    g->tracks[9].solo = blocks % 2 == 1;
                }
                const auto ma = mix(*serial, pos, a, n, nullptr, nullptr);
                const auto mb = mix(*pooled, pos, b, n, nullptr, &pool);
                const std::size_t bytes = static_cast<std::size_t>(n) * sizeof(float);
                ASSERT_EQ(std::memcmp(a.left.data(), b.left.data(), bytes), 0) << pos << " n " << n << " " << effects;
                ASSERT_EQ(std::memcmp(a.right.data(), b.right.data(), bytes), 0) << pos << " n " << n << " " << effects;
                ASSERT_EQ(ma, mb) << pos << " n " << n << " effects " << effects;
            }
            EXPECT_NE(a.left[100], 0.0f);
            // With effects two parallel sets per block (the tracks, then their
            // sum), clips only one.
            EXPECT_EQ(pool.parallelSets(), (effects ? 2u : 1u) * static_cast<std::uint64_t>(blocks))
                << "n " << n << " effects " << effects << " dual pan " << c.dualPan;
        }
}

TEST(Mixer, ChannelsBeyondTheMainPairCarryCopies) {
    auto g = graphOf({stereoDcTrack("t", 0.25f, 0.75f)});
    std::vector<std::vector<float>> ch(4, std::vector<float>(16, 0.0f));
    float* outs[4] = {ch[0].data(), ch[1].data(), ch[2].data(), ch[3].data()};
    mixBlock(*g, 0, g->scratch->slotTable.data(), outs, 4, 16, nullptr, nullptr, 0, false, nullptr, nullptr, nullptr,
             nullptr, 0);
    EXPECT_EQ(ch[2], ch[0]);
    EXPECT_EQ(ch[3], ch[1]);
    EXPECT_EQ(ch[3][5], 0.75f);
}

TEST(Mixer, InputMonitoring) {
    // A stereo track on the last input channel hears it on both sides; a mono track on input 0.
    RenderTrack stereo = trackOf("s", 2);
    stereo.inputChannel = 1;
    RenderTrack mono = trackOf("m", 1);
    mono.inputChannel = 0;
    mono.hwPair = 0;
    std::vector<float> in0(32, 0.125f);
    std::vector<float> in1(32, 0.5f);
    const float* ins[2] = {in0.data(), in1.data()};
    auto g = graphOf({stereo, mono});
    StereoOut out(32);
    StereoOut pair0(32);
    HardwareOuts hw;
    hw.pairs[0] = {pair0.left.data(), pair0.right.data()};
    mixBlock(*g, 0, g->scratch->slotTable.data(), out.channels(), 2, 32, nullptr, nullptr, 0, false, &hw, nullptr,
             nullptr, ins, 2);
    EXPECT_EQ(out.left[3], 0.5f);
    EXPECT_EQ(out.right[3], 0.5f);
    EXPECT_EQ(pair0.left[3], 0.125f);
    EXPECT_EQ(pair0.right[3], 0.125f);
}
