// The block path at sample level: fade-in after jumps, loops, sub-blocks, the
// stop tail, device MIDI, MIDI out, count-in, preview and stuck-note freedom.
#include "engine/render/Metronome.h"
#include "tests/unit/render/BlockRig.h"
#include "tests/unit/render/MixFixtures.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace quenlar::engine;
using namespace quenlar::engine::testing;

namespace {

// A track whose clip sample at timeline j holds `f(j)`, from 0 for `length` samples.
RenderTrack rampTrack(std::int64_t length = 400000) {
    RenderTrack t = trackOf("ramp");
    t.clips.push_back(clipOf(makeAsset(2, length, [](int, std::int64_t f) { return static_cast<float>(f); }), 0, length));
    return t;
}

RenderTrack dcTrack(float level = 1.0f, std::int64_t length = 400000) {
    RenderTrack t = trackOf("dc");
    t.clips.push_back(clipOf(dcAsset(2, length, level), 0, length));
    return t;
}

float fadeIn(std::int64_t i) { return std::min(static_cast<float>(i) / 256.0f, 1.0f); }

} // namespace

TEST(BlockProcessor, PlaybackStartAndLocateFadeInButLoopWrapsDoNot) {
    BlockRig rig;
    rig.graph.publish(graphOf({dcTrack()}));
    rig.transport.run.play();
    rig.block(512);
    for (std::int64_t i = 0; i < 512; ++i)
        ASSERT_EQ(rig.out[0][static_cast<std::size_t>(i)], fadeIn(i)) << i;
    EXPECT_EQ(rig.transport.position.load(), 512);
    rig.block(512);
    EXPECT_EQ(rig.out[0][0], 1.0f);

    // A locate while playing: a new fade-in at the new position.
    rig.transport.position.store(10000);
    rig.block(512);
    EXPECT_EQ(rig.out[0][0], 0.0f);
    EXPECT_EQ(rig.out[1][128], 0.5f);
    EXPECT_EQ(rig.transport.position.load(), 10512);

    // A wrap at the loop end is no jump.
    rig.loop(10000, 11000);
    rig.block(512); // 10512 .. 11024, wraps inside
    rig.block(512);
    EXPECT_EQ(rig.out[0][0], 1.0f);
    EXPECT_EQ(rig.transport.position.load(), 10000 + 24 + 512);
}

TEST(BlockProcessor, LoopWrapInsideABlock) {
    BlockRig rig;
    rig.graph.publish(graphOf({rampTrack()}));
    rig.loop(48000, 96000);
    rig.transport.position.store(93000);
    rig.transport.run.play();
    rig.block(2000); // fades in; the next block continues without a jump
    EXPECT_EQ(rig.transport.position.load(), 95000);
    rig.block(2048);
    EXPECT_EQ(rig.transport.position.load(), 48000 + 1048);
    for (int i = 0; i < 2048; ++i) {
        const float expected = i < 1000 ? static_cast<float>(95000 + i) : static_cast<float>(48000 + i - 1000);
        ASSERT_EQ(rig.out[0][static_cast<std::size_t>(i)], expected) << i;
    }
    // The recorder sees the block at its unwrapped start.
    EXPECT_EQ(rig.captures.back(), std::make_pair(std::int64_t{95000}, std::int64_t{2048}));
}

TEST(BlockProcessor, LargeBlocksAreCutInto8192AndMidiGoesToTheFirstPart) {
    BlockRig rig;
    RenderTrack t = rampTrack();
    auto inst = std::make_shared<RecordingInstrument>();
    t.instrument = inst;
    t.liveMidiInput = true;
    auto g = graphOf({t});
    rig.graph.publish(g);
    for (int k = 0; k < 100; ++k) {
        rig.ring.slots[static_cast<std::size_t>(k)] = {1, static_cast<std::uint8_t>(k), 100, 0};
    }
    rig.ring.writeIndex.store(100);
    rig.transport.position.store(5000);
    rig.transport.run.play();
    rig.block(10000);
    EXPECT_EQ(rig.transport.position.load(), 15000);
    ASSERT_EQ(rig.captures.size(), 2u);
    EXPECT_EQ(rig.captures[0], std::make_pair(std::int64_t{5000}, std::int64_t{8192}));
    EXPECT_EQ(rig.captures[1], std::make_pair(std::int64_t{13192}, std::int64_t{1808}));
    // 64 device events, all in the first part at offset 0; the rest waits in the ring.
    ASSERT_EQ(inst->seen.size(), 64u);
    for (const SeenEvent& e : inst->seen)
        EXPECT_EQ(e.callStart + e.event.offset, 0);
    EXPECT_EQ(rig.ring.readIndex.load(), 64u);
    // Meters show the second part: the ramp's largest value there (plus the held notes' level).
    const float peak = g->scratch->publishedMeters[0].load();
    EXPECT_EQ(peak, 14999.0f + inst->level);
    rig.block(512);
    EXPECT_EQ(inst->seen.size(), 100u);
}

TEST(BlockProcessor, LiveMonitoringDrainsAFullRingSixtyFourPerBlockInOrderAcrossTheIndexWrap) {
    BlockRig rig;
    RenderTrack t = trackOf("live");
    auto inst = std::make_shared<RecordingInstrument>();
    t.instrument = inst;
    t.liveMidiInput = true;
    rig.graph.publish(graphOf({t}));
    // Indices just below 2^32: the ring's 1024 events straddle the wrap.
    const std::uint32_t start = 0xFFFFFFFFu - 500u;
    rig.ring.writeIndex.store(start);
    rig.ring.readIndex.store(start);
    for (int k = 0; k < 1024; ++k)
        ASSERT_TRUE(rig.ring.push({static_cast<std::uint8_t>(k % 2), static_cast<std::uint8_t>(k % 128),
                                   static_cast<std::uint8_t>(1 + k / 128), static_cast<std::uint8_t>(k % 3 == 0)}));
    EXPECT_FALSE(rig.ring.push({1, 1, 1, 0}));
    EXPECT_EQ(rig.ring.writeIndex.load(), start + 1024u);

    for (int b = 1; b <= 17; ++b) {
        rig.block(128);
        EXPECT_TRUE(rig.transport.mixerActiveWhileStopped.load());
        EXPECT_EQ(rig.ring.readIndex.load(), start + static_cast<std::uint32_t>(std::min(64 * b, 1024)));
        EXPECT_EQ(inst->seen.size(), static_cast<std::size_t>(std::min(64 * b, 1024)));
    }
    ASSERT_EQ(inst->seen.size(), 1024u);
    for (int k = 0; k < 1024; ++k) {
        const SeenEvent& s = inst->seen[static_cast<std::size_t>(k)];
        // Each block's events arrive at its first sample.
        EXPECT_EQ(s.callStart + s.event.offset, static_cast<std::int64_t>(k / 64) * 128);
        EXPECT_EQ(s.event.on, k % 2);
        EXPECT_EQ(s.event.number, k % 128);
        EXPECT_EQ(s.event.value, 1 + k / 128);
        EXPECT_EQ(s.event.isCc, k % 3 == 0 ? 1 : 0);
    }
    // Room again: the drained slots take new events.
    EXPECT_TRUE(rig.ring.push({1, 5, 6, 0}));
}

TEST(BlockProcessor, StopTailFadesClipsOverItsFirst512SamplesAndEndsWhenSilent) {
    BlockRig rig;
    RenderTrack t = dcTrack();
    auto inst = std::make_shared<RecordingInstrument>();
    t.instrument = inst;
    t.midiOut = true;
    rig.midiOpen = true;
    rig.graph.publish(graphOf({t}));
    rig.transport.run.play();
    rig.block(1024);
    rig.transport.run.stop();
    rig.block(1024);
    // The clip fades out linearly over the tail's first 512 samples, from where playback stood.
    for (std::int64_t i = 0; i < 512; ++i)
        ASSERT_FLOAT_EQ(rig.out[0][static_cast<std::size_t>(i)], 1.0f - static_cast<float>(i) / 512.0f) << i;
    for (std::int64_t i = 512; i < 1024; ++i)
        ASSERT_EQ(rig.out[0][static_cast<std::size_t>(i)], 0.0f) << i;
    EXPECT_EQ(inst->allNotesOffCalls, 1);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].kind, 3);
    // That block still held the fade; the next one is silent, which ends the tail
    // long before its two seconds.
    EXPECT_GT(rig.processor.tailRemainingSamples(), 0);
    rig.block(1024);
    EXPECT_EQ(rig.out[0], std::vector<float>(1024, 0.0f));
    EXPECT_EQ(rig.processor.tailRemainingSamples(), 0);
    EXPECT_TRUE(rig.transport.mixerActiveWhileStopped.load());
    EXPECT_EQ(rig.transport.position.load(), 1024); // the playhead does not move while stopped
    rig.block(1024);
    EXPECT_FALSE(rig.transport.mixerActiveWhileStopped.load());
}

TEST(BlockProcessor, StopTailOfARingingEffectLastsTwoSecondsAndFadesOverItsLast2048) {
    BlockRig rig;
    TempoGrid grid = steadyGrid(48000.0, 120.0, 4, 4);
    rig.transport.tempo.publish(grid);
    RenderTrack t = trackOf("t");
    t.inserts = {std::make_shared<CountingEffect>(0.5f)}; // rings forever
    t.insertKeySources = {-1};
    rig.graph.publish(graphOf({t}));
    rig.transport.run.play();
    rig.block(1000);
    rig.transport.run.stop();
    rig.history[0].clear();
    for (int k = 0; k < 100; ++k)
        rig.block(1000);
    // 2 x 48000 samples of tail; the output is 0.5, faded over the last 2048.
    const auto& h = rig.history[0];
    for (std::int64_t s = 0; s < 96000; ++s) {
        const float gain = std::min(static_cast<float>(96000 - s) / 2048.0f, 1.0f);
        ASSERT_FLOAT_EQ(h[static_cast<std::size_t>(s)], 0.5f * gain) << s;
    }
    for (std::size_t s = 96000; s < h.size(); ++s)
        ASSERT_EQ(h[s], 0.0f) << s;
    EXPECT_FALSE(rig.transport.mixerActiveWhileStopped.load());
}

TEST(BlockProcessor, LiveInputKeepsTheMixerRunningWhileStopped) {
    BlockRig rig;
    RenderTrack armed = trackOf("armed");
    armed.inputChannel = 0;
    rig.graph.publish(graphOf({armed}));
    std::vector<float> in(256, 0.25f);
    const float* ins[1] = {in.data()};
    for (int k = 0; k < 3; ++k) {
        rig.block(256, 2, nullptr, ins, 1);
        EXPECT_TRUE(rig.transport.mixerActiveWhileStopped.load());
        EXPECT_EQ(rig.out[0][100], 0.25f);
    }
    // Without the input channel the engine idles and device MIDI waits in the ring.
    rig.ring.writeIndex.store(5);
    rig.block(256);
    EXPECT_FALSE(rig.transport.mixerActiveWhileStopped.load());
    EXPECT_EQ(rig.ring.readIndex.load(), 0u);
}

TEST(BlockProcessor, NoLayoutCopiesTheMainPairAndALayoutRoutesHardwarePairs) {
    BlockRig rig;
    RenderTrack main = dcTrack(0.25f);
    RenderTrack hw = dcTrack(0.5f);
    hw.id = "hw";
    hw.hwPair = 1;
    rig.graph.publish(graphOf({main, hw}));
    rig.transport.run.play();
    rig.block(512, 4); // settle the fade-in
    rig.block(512, 4);
    // No layout: no hardware pairs, so the hardware-routed track is silent; copies on 2 and 3.
    EXPECT_EQ(rig.out[0][10], 0.25f);
    EXPECT_EQ(rig.out[2][10], 0.25f);
    EXPECT_EQ(rig.out[3][10], 0.25f);
    HardwareLayout layout;
    layout.mainPair = 0;
    layout.pairs[0] = 0;
    layout.pairs[1] = 2;
    rig.block(512, 4, &layout);
    EXPECT_EQ(rig.out[0][10], 0.25f);
    EXPECT_EQ(rig.out[2][10], 0.5f);
    EXPECT_EQ(rig.out[3][10], 0.5f);
}

TEST(BlockProcessor, CountInClicksThenStartsPlayback) {
    // Two bars of 4/4 at 120 bpm and 48000 Hz: eight beats of 24000 samples.
    BlockRig rig;
    rig.transport.tempo.publish(steadyGrid(48000.0, 120.0, 4, 4));
    rig.graph.publish(graphOf({}));
    rig.transport.metronome.gain.store(0.5f);
    rig.transport.countIn.total.store(192000);
    rig.transport.countIn.samplesPerBeat.store(24000.0);
    rig.transport.run.startCountIn(192000);
    for (int k = 0; k < 40; ++k) {
        EXPECT_FALSE(rig.transport.run.playing()) << k;
        rig.block(4800);
    }
    EXPECT_TRUE(rig.transport.run.playing());
    EXPECT_EQ(rig.transport.run.countInRemaining(), 0);
    const auto& h = rig.history[0];
    ASSERT_EQ(h.size(), 192000u);
    const float level = 0.5f * 0.35f;
    int onsets = 0;
    for (std::int64_t s = 0; s < 192000; ++s) {
        const std::int64_t beat = s / 24000;
        const std::int64_t n = s % 24000;
        const float expected = n < 1400 ? clickVoice(0, beat % 4 == 0, n, 48000.0) * level : 0.0f;
        onsets += n == 0 ? 1 : 0;
        ASSERT_EQ(h[static_cast<std::size_t>(s)], expected) << s;
        ASSERT_EQ(rig.history[1][static_cast<std::size_t>(s)], expected) << s;
    }
    EXPECT_EQ(onsets, 8);
    // The first and fifth clicks are accented (1500 Hz), the others not (1000 Hz).
    EXPECT_NE(rig.history[0][1], rig.history[0][24000 + 1]);
    EXPECT_EQ(rig.history[0][1], rig.history[0][96000 + 1]);
    EXPECT_EQ(rig.history[0][24000 + 1], rig.history[0][48000 + 1]);
}

TEST(BlockProcessor, StopDuringCountInIsNeverUndone) {
    BlockRig rig;
    rig.transport.tempo.publish(steadyGrid(48000.0, 120.0, 4, 4));
    rig.graph.publish(graphOf({}));
    rig.transport.countIn.total.store(10000);
    rig.transport.countIn.samplesPerBeat.store(2500.0);
    rig.transport.run.startCountIn(10000);
    rig.block(4800);
    rig.transport.run.stop();
    for (int k = 0; k < 5; ++k)
        rig.block(4800);
    EXPECT_FALSE(rig.transport.run.playing());
    EXPECT_EQ(rig.transport.run.countInRemaining(), 0);
}

TEST(TransportRunState, CommandsBetweenLoadAndCountDownWin) {
    TransportRunState run;
    // A stop lands after the audio thread read the count-in state.
    run.startCountIn(100);
    TransportRunState::Word seen = run.load();
    run.stop();
    EXPECT_FALSE(run.countDown(seen, 100));
    EXPECT_FALSE(run.playing());
    // A new count-in of the same length is a different state too.
    run.startCountIn(100);
    seen = run.load();
    run.startCountIn(100);
    EXPECT_FALSE(run.countDown(seen, 100));
    EXPECT_EQ(run.countInRemaining(), 100);
    // Undisturbed: counts down, then plays.
    seen = run.load();
    EXPECT_TRUE(run.countDown(seen, 60));
    EXPECT_EQ(run.countInRemaining(), 40);
    EXPECT_FALSE(run.playing());
    seen = run.load();
    EXPECT_TRUE(run.countDown(seen, 60));
    EXPECT_TRUE(run.playing());
    EXPECT_EQ(run.countInRemaining(), 0);
    // A play during the count-in starts at once.
    run.stop();
    run.startCountIn(500);
    run.play();
    EXPECT_TRUE(run.playing());
    EXPECT_EQ(run.countInRemaining(), 0);
}

TEST(BlockProcessor, PreviewClickRunsToItsEndEvenWithoutOutputs) {
    BlockRig rig;
    rig.transport.tempo.publish(steadyGrid(44100.0, 120.0, 4, 4));
    rig.graph.publish(graphOf({}));
    rig.transport.metronome.sound.store(1); // "click": trunc(44100 x 0.03) = 1323 samples
    rig.transport.metronome.previewPosition.store(0);
    rig.processor.process(nullptr, 0, nullptr, 0, 512, nullptr);
    EXPECT_EQ(rig.transport.metronome.previewPosition.load(), 512);
    rig.processor.process(nullptr, 0, nullptr, 0, 512, nullptr);
    rig.processor.process(nullptr, 0, nullptr, 0, 512, nullptr);
    EXPECT_EQ(rig.transport.metronome.previewPosition.load(), -1);

    // With outputs: the accented variant from its start, at the mixing level.
    rig.transport.metronome.previewPosition.store(0);
    rig.block(2048);
    for (std::int64_t n = 0; n < 2048; ++n) {
        const float expected = n < 1323 ? clickVoice(1, true, n, 44100.0) * 0.35f : 0.0f;
        ASSERT_EQ(rig.out[0][static_cast<std::size_t>(n)], expected) << n;
    }
    EXPECT_EQ(rig.transport.metronome.previewPosition.load(), -1);
}

TEST(BlockProcessor, LoopWrapsLeaveNoNoteHangingOnInstrumentsOrMidiOut) {
    // Notes cross the loop end (one ends exactly at it, one long after); blocks of
    // several sizes loop many times. Before the first note of each pass nothing
    // may be held, on the instrument or on the MIDI output.
    for (int blockSize : {256, 1000, 4096, 10000}) {
        BlockRig rig;
        rig.midiOpen = true;
        RenderTrack t = trackOf("t");
        auto inst = std::make_shared<RecordingInstrument>();
        t.instrument = inst;
        t.midiOut = true;
        t.midiEvents = {{2000, true, 60, 100, false},  {2500, false, 60, 0, false}, {5000, true, 62, 90, false},
                        {7000, true, 64, 80, false},   {8000, false, 64, 0, false}, {8000, true, 65, 80, false},
                        {20000, false, 62, 0, false},  {30000, false, 65, 0, false}};
        rig.graph.publish(graphOf({t}));
        rig.loop(1000, 8000);
        rig.transport.position.store(1000);
        rig.transport.run.play();
        int wrapsChecked = 0;
        for (int k = 0; k < 60; ++k) {
            rig.block(blockSize);
            const std::int64_t pos = rig.transport.position.load();
            if (pos < 2000) {
                EXPECT_EQ(inst->heldCount(), 0) << blockSize << " block " << k;
                EXPECT_EQ(rig.midiOutHeld(), 0) << blockSize << " block " << k;
                ++wrapsChecked;
            }
        }
        EXPECT_GT(wrapsChecked, 0) << blockSize;
        // Note 65 starts exactly at the loop end: it is never played.
        for (const SentMidi& m : rig.sent)
            EXPECT_FALSE(m.kind == 0 && m.number == 65) << blockSize;
    }
}

TEST(BlockProcessor, ALocateWhilePlayingReleasesTheNotesHeldWherePlaybackWasAndStartsThoseHeldWhereItGoes) {
    // Note 60 sounds from 100 to 50000 (velocity 100), note 62 from 200 to
    // 300, note 64 from 30000 on; controller 7 goes to 30 at 150 and 90 at
    // 40000. A locate at 1024 to 20000: 60 is held where playback was and must
    // end, and, held where it goes on, start again with its velocity, after the
    // controller's value there: on the instrument and on the MIDI output, at
    // the first sample of the next block. Nothing else is sent.
    BlockRig rig;
    rig.midiOpen = true;
    RenderTrack t = trackOf("t");
    auto inst = std::make_shared<RecordingInstrument>();
    t.instrument = inst;
    t.midiOut = true;
    t.midiEvents = {{100, true, 60, 100, false},  {150, true, 7, 30, true},      {200, true, 62, 90, false},
                    {300, false, 62, 0, false},   {30000, true, 64, 80, false},  {40000, true, 7, 90, true},
                    {50000, false, 60, 0, false}, {60000, false, 64, 0, false}};
    rig.graph.publish(graphOf({t}));
    rig.transport.run.play();
    rig.block(1024);
    EXPECT_EQ(inst->heldCount(), 1);
    EXPECT_EQ(rig.midiOutHeld(), 1);
    const std::size_t seenBefore = inst->seen.size();
    const std::size_t sentBefore = rig.sent.size();

    rig.transport.position.store(20000);
    rig.block(512);
    EXPECT_EQ(inst->heldCount(), 1);
    EXPECT_EQ(rig.midiOutHeld(), 1);
    ASSERT_EQ(inst->seen.size(), seenBefore + 3);
    std::vector<std::vector<int>> seen;
    for (std::size_t k = seenBefore; k < inst->seen.size(); ++k) {
        const SeenEvent& e = inst->seen[k];
        seen.push_back({e.event.isCc, e.event.on, e.event.number, e.event.value, e.event.offset,
                        static_cast<int>(e.callStart)});
    }
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{0, 0, 60, 0, 0, 1024}, {1, 1, 7, 30, 0, 1024},
                                                   {0, 1, 60, 100, 0, 1024}}));
    ASSERT_EQ(rig.sent.size(), sentBefore + 3);
    std::vector<std::vector<std::int64_t>> sent;
    for (std::size_t k = sentBefore; k < rig.sent.size(); ++k)
        sent.push_back({rig.sent[k].kind, rig.sent[k].number, rig.sent[k].value, rig.sent[k].time});
    EXPECT_EQ(sent, (std::vector<std::vector<std::int64_t>>{{1, 60, 0, 1024}, {2, 7, 30, 1024}, {0, 60, 100, 1024}}));

    // Playing on from there sends nothing more until note 64 starts; a jump
    // back before it (to where note 60 is held and nothing starts) ends both
    // and starts 60 again.
    while (rig.transport.position.load() < 30512)
        rig.block(512);
    EXPECT_EQ(inst->heldCount(), 2);
    EXPECT_EQ(rig.sent.back().kind, 0);
    EXPECT_EQ(rig.sent.back().time, 1024 + (30000 - 20000));
    rig.transport.position.store(25000);
    rig.block(512);
    EXPECT_EQ(inst->heldCount(), 1);
    EXPECT_EQ(inst->held[60], 1);
    EXPECT_EQ(rig.midiOutHeld(), 1);
}

TEST(BlockProcessor, PlaybackStartedOrWrappedInsideHeldNotesStartsThem) {
    // Note 60 from 1000 to 9000 (velocity 77), note 62 from 3000 to 3500.
    // Playback from 2000 starts 60 at the block's first sample; a loop
    // [4000, 6000) in blocks that end on the loop end, or cross it, starts 60
    // again at every wrap, right after releasing it. 62 never sounds.
    for (int blockSize : {500, 700}) {
        BlockRig rig;
        rig.midiOpen = true;
        RenderTrack t = trackOf("t");
        auto inst = std::make_shared<RecordingInstrument>();
        t.instrument = inst;
        t.midiOut = true;
        t.midiEvents = {{1000, true, 60, 77, false}, {3000, true, 62, 90, false}, {3500, false, 62, 0, false},
                        {9000, false, 60, 0, false}};
        rig.graph.publish(graphOf({t}));
        rig.transport.position.store(2000);
        rig.transport.run.play();
        rig.block(blockSize);
        ASSERT_FALSE(inst->seen.empty());
        EXPECT_EQ((std::vector<int>{inst->seen[0].event.on, inst->seen[0].event.number, inst->seen[0].event.value,
                                    inst->seen[0].event.offset}),
                  (std::vector<int>{1, 60, 77, 0}));
        EXPECT_EQ(rig.midiOutHeld(), 1);
        rig.transport.position.store(4000);
        rig.loop(4000, 6000);
        constexpr int kBlocks = 40;
        for (int k = 0; k < kBlocks; ++k) {
            rig.block(blockSize);
            // A block that ends on the loop end leaves the note released; the
            // next one, from the loop start, starts it.
            const bool endedOnWrap = rig.transport.position.load() == 4000;
            EXPECT_EQ(inst->heldCount(), endedOnWrap ? 0 : 1) << blockSize << " block " << k;
            EXPECT_EQ(inst->held[60], endedOnWrap ? 0 : 1) << blockSize << " block " << k;
            EXPECT_EQ(rig.midiOutHeld(), 1) << blockSize << " block " << k;
        }
        int ons = 0;
        for (const SeenEvent& e : inst->seen)
            ons += e.event.on && e.event.number == 60 ? 1 : 0;
        // The start, the locate to 4000 and the wraps every 2000 samples whose
        // next block has been played.
        EXPECT_EQ(ons, 2 + (kBlocks * blockSize - 1) / 2000) << blockSize;
        for (const SentMidi& m : rig.sent)
            EXPECT_FALSE(m.number == 62) << blockSize;
    }
}

TEST(BlockProcessor, MidiOutSendsEachEventAtItsSampleInTheBlock) {
    // Events at 100, 700 (a controller) and 1500; blocks of 512 from 0; then a
    // loop [0, 1000) makes note 61, held at its end, end at the wrap.
    BlockRig rig;
    rig.midiOpen = true;
    RenderTrack t = trackOf("t");
    t.midiOut = true;
    t.midiEvents = {{100, true, 60, 100, false}, {400, false, 60, 0, false}, {700, false, 7, 99, true},
                    {900, true, 61, 80, false},  {1500, false, 61, 0, false}};
    rig.graph.publish(graphOf({t}));
    rig.loop(0, 1000);
    rig.transport.run.play();
    rig.block(512);
    rig.block(512); // 512..1000, then 0..24
    const std::vector<std::vector<std::int64_t>> want = {
        {0, 60, 100, 100}, {1, 60, 0, 400}, {2, 7, 99, 700}, {0, 61, 80, 900}, {1, 61, 0, 1000}};
    ASSERT_EQ(rig.sent.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        const SentMidi& m = rig.sent[k];
        EXPECT_EQ((std::vector<std::int64_t>{m.kind, m.number, m.value, m.time}), want[k]) << k;
    }
    // A closed output is asked once per block and sent nothing.
    rig.midiOpen = false;
    const int asked = rig.midiBlocks;
    rig.block(512);
    rig.transport.run.stop();
    rig.block(512);
    EXPECT_EQ(rig.midiBlocks, asked + 2);
    EXPECT_EQ(rig.sent.size(), want.size());
}
