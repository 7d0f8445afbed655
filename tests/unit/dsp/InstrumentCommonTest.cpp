// What the six built-in instruments share: repeatable output, mixing into the
// buffer, channel handling, event timing within a block, silent blocks and
// release tails after all-notes-off.

#include "InstrumentTestSupport.h"

#include "engine/dsp/KernelPath.h"

#include <cstring>

namespace quenlar::engine::test {
namespace {

const char* const kInstruments[] = {"synth", "keys", "pad", "bass", "pluck", "drumkit"};

// A phrase that starts, overlaps and releases notes in different blocks.
const std::vector<TimedNote> kPhrase{noteOn(0, 36),      noteOn(10, 48),     noteOn(300, 60, 90), noteOff(700, 48),
                                     noteOn(701, 38, 64), noteOff(1500, 36), noteOn(2000, 42),    noteOff(2600, 60),
                                     noteOn(3000, 72, 1), noteOff(4000, 38), noteOff(4100, 72),   noteOff(4200, 42)};

TEST(Instruments, AreInstrumentsWithoutLatencyOrMeter) {
    for (const char* type : kInstruments) {
        const auto dsp = createDsp(type);
        EXPECT_TRUE(dsp->isInstrument()) << type;
        EXPECT_EQ(dsp->latencySamples(), 0) << type;
        EXPECT_TRUE(dsp->meter().is_null()) << type;
        EXPECT_STREQ(dsp->type(), type);
    }
}

TEST(Instruments, OutputIsBitIdenticalAcrossInstancesAndAfterReset) {
    for (const char* type : kInstruments) {
        SCOPED_TRACE(type);
        auto a = makeDsp(type, kRate);
        auto b = makeDsp(type, kRate);
        const Rendering first = render(*a, 9600, kPhrase);
        EXPECT_GT(rms(first.left, 0, 9600), 1e-3);
        EXPECT_EQ(render(*b, 9600, kPhrase).left, first.left);
        a->reset();
        EXPECT_EQ(render(*a, 9600, kPhrase).left, first.left);
        // Block size does not matter either, except to the bass, whose filter
        // follows its envelope at 32-sample steps counted from each block's start.
        if (std::string(type) != "bass") {
            auto c = makeDsp(type, kRate);
            EXPECT_EQ(render(*c, 9600, kPhrase, 37).left, first.left);
        }
    }
}

// The baseline and the AVX2/FMA forms of every instrument's block loop give the same bits.
TEST(Instruments, BothCompiledFormsGiveTheSameBits) {
    if (!cpuSupportsFma())
        GTEST_SKIP() << "this CPU has no AVX2/FMA form to compare";
    struct Restore {
        ~Restore() { chooseBestKernelPath(); }
    } restore;
    for (const char* type : kInstruments) {
        SCOPED_TRACE(type);
        std::vector<Rendering> renderings;
        for (KernelPath path : {KernelPath::Baseline, KernelPath::Fma}) {
            ASSERT_TRUE(chooseKernelPath(path));
            auto dsp = makeDsp(type, kRate);
            renderings.push_back(render(*dsp, 9600, kPhrase, 100));
        }
        EXPECT_GT(rms(renderings[0].left, 0, 9600), 1e-3);
        EXPECT_EQ(std::memcmp(renderings[0].left.data(), renderings[1].left.data(), 9600 * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(renderings[0].right.data(), renderings[1].right.data(), 9600 * sizeof(float)), 0);
    }
}

TEST(Instruments, AddIntoTheBufferOnChannelsZeroAndOneOnly) {
    for (const char* type : kInstruments) {
        SCOPED_TRACE(type);
        auto reference = makeDsp(type, kRate);
        const Rendering alone = render(*reference, 512, {noteOn(0, 60), noteOn(100, 64)});

        auto dsp = makeDsp(type, kRate);
        Buffer b(3, 512);
        for (int c = 0; c < 3; ++c)
            std::fill(b[c].begin(), b[c].end(), 0.25f * (c + 1));
        MidiEventCompact events[2] = {{0, 1, 60, 127, 0}, {100, 1, 64, 127, 0}};
        dsp->processMidi(b.channels(), 3, 512, events, 2);
        for (int i = 0; i < 512; ++i) {
            ASSERT_EQ(b[0][i], 0.25f + alone.left[i]) << i;
            ASSERT_EQ(b[1][i], 0.5f + alone.left[i]) << i;
            ASSERT_EQ(b[2][i], 0.75f) << i;
        }

        // One channel, or a null second channel: channel 0 alone gets the sound.
        auto mono = makeDsp(type, kRate);
        std::vector<float> only(512, 0.0f);
        float* one[2] = {only.data(), nullptr};
        mono->processMidi(one, 2, 512, events, 2);
        EXPECT_EQ(only, std::vector<float>(alone.left.begin(), alone.left.end()));
    }
}

TEST(Instruments, BlocksWithoutChannelsStillRunTheVoices) {
    // A note started in a block with no channels is heard in the next block,
    // exactly as if the first block had been heard too.
    for (const char* type : kInstruments) {
        SCOPED_TRACE(type);
        auto heard = makeDsp(type, kRate);
        const Rendering full = render(*heard, 1024, {noteOn(10, 60)}, 512);

        auto dsp = makeDsp(type, kRate);
        MidiEventCompact on{10, 1, 60, 127, 0};
        dsp->processMidi(nullptr, 0, 512, &on, 1);
        std::vector<float> left(512, 0.0f), right(512, 0.0f);
        float* channels[2] = {left.data(), right.data()};
        dsp->processMidi(channels, 2, 512, nullptr, 0);
        EXPECT_EQ(left, std::vector<float>(full.left.begin() + 512, full.left.end()));
        EXPECT_GT(rms(left, 0, 512), 1e-4);
    }
}

TEST(Instruments, EventsApplyAtTheirOffsetsWithinTheBlock) {
    const auto play = [](const char* type, std::vector<MidiEventCompact> events) {
        auto dsp = makeDsp(type, kRate);
        std::vector<float> left(512, 0.0f), right(512, 0.0f);
        float* channels[2] = {left.data(), right.data()};
        dsp->processMidi(channels, 2, 512, events.data(), static_cast<int>(events.size()));
        return left;
    };
    for (const char* type : kInstruments) {
        SCOPED_TRACE(type);
        const std::vector<float> atZero = play(type, {{0, 1, 60, 127, 0}});
        const std::vector<float> at100 = play(type, {{100, 1, 60, 127, 0}});
        // Nothing before the offset; the same sound, shifted, from it on (the
        // bass's filter steps stay on the block's 32-sample grid, so it only starts there).
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(at100[i], 0.0f) << i;
        EXPECT_NE(at100[100 + 20], 0.0f);
        if (std::string(type) != "bass")
            for (int i = 100; i < 512; ++i)
                ASSERT_NEAR(at100[i], atZero[i - 100], 1e-6f) << i;
        // A negative offset acts at sample 0.
        EXPECT_EQ(play(type, {{-5, 1, 60, 127, 0}}), atZero);
        // Controllers change nothing; events at or past the block's end are dropped.
        EXPECT_EQ(play(type, {{0, 1, 60, 127, 0}, {3, 1, 64, 127, 1}, {512, 1, 72, 127, 0}, {900, 0, 60, 0, 0}}),
                  atZero);
        // An event listed after a later one waits for it (array order, not offset order).
        EXPECT_EQ(play(type, {{200, 1, 72, 0, 1}, {100, 1, 60, 127, 0}}), play(type, {{200, 1, 60, 127, 0}}));
    }
}

TEST(Instruments, VelocityZeroNoteOnIsANoteOff) {
    for (const char* type : {"synth", "keys", "pad", "bass", "pluck"}) {
        SCOPED_TRACE(type);
        auto a = makeDsp(type, kRate);
        auto b = makeDsp(type, kRate);
        EXPECT_EQ(render(*a, 4800, {noteOn(0, 60), noteOn(1000, 60, 0)}).left,
                  render(*b, 4800, {noteOn(0, 60), noteOff(1000, 60)}).left);
    }
}

TEST(Instruments, AllNotesOffLetsNotesFadeInsteadOfCuttingThem) {
    struct Case {
        const char* type;
        std::initializer_list<std::pair<const char*, float>> params;
        int silentBy; // samples after all-notes-off by which every voice has ended
    };
    // Synth and keys: the release (80 ms, 150 ms) falls below 1e-4 after ln(1e4)
    // time constants; pad with a 200 ms release likewise; bass after ln(1e4) * 80 ms;
    // pluck strings within their five seconds.
    const Case cases[] = {
        {"synth", {}, static_cast<int>(std::log(1e4) * 0.08 * kRate) + 2},
        {"keys", {}, static_cast<int>(std::log(1e4) * 0.15 * kRate) + 2},
        {"pad", {{"releaseMs", 200.0f}}, static_cast<int>(std::log(1e4) * 0.2 * kRate) + 2},
        {"bass", {}, static_cast<int>(std::log(1e4) * 0.08 * kRate) + 2},
        {"pluck", {}, 5 * 48000},
    };
    constexpr int kStop = 12032; // a block boundary (47 blocks of 256)
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        auto dsp = makeDsp(c.type, kRate, c.params);
        const bool mono = std::string(c.type) == "bass";
        std::vector<TimedNote> chord{noteOn(0, 48)};
        if (!mono) {
            chord.push_back(noteOn(0, 55));
            chord.push_back(noteOn(0, 64));
        }
        const Rendering r = renderWith(*dsp, kStop + c.silentBy + 4800, chord, 256, [&](int start) {
            if (start == kStop)
                dsp->allNotesOff();
        });
        // Not cut: the first 5 ms after the stop still hold most of the level.
        EXPECT_GT(rms(r.left, kStop, 240), 0.5 * rms(r.left, kStop - 240, 240));
        // A release, not a hold: later the voices are gone (allowing for the
        // rounding of the release's float multiplications).
        EXPECT_LE(lastNonZero(r.left), kStop + c.silentBy * 1.002);
    }
}

} // namespace
} // namespace quenlar::engine::test
