// The recorder driven directly: exact takes, input channel rules, long runs
// through the rings, live peaks, empty takes and refusals.
#include "engine/recorder/Recorder.h"
#include "tests/unit/recorder/RecorderTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

using quenlar::engine::LiveTake;
using quenlar::engine::Recorder;
using quenlar::engine::TakeConfig;
using quenlar::engine::TakeResult;
using recorder_test::readTake;
using recorder_test::TakeFile;
using recorder_test::TempDir;

namespace {

// The rate given to start for most takes and read back as the WAV header's sample rate; sineAt
// also uses it, so the test sine's frequency follows it.
constexpr double kRate = 48000.0;

// A 997 Hz sine at timeline sample t.
float sineAt(std::int64_t t) {
    // The value depends only on the absolute timeline sample, not on block position, so take
    // sample k can be checked against sineAt(punchIn + k) however the blocks fall.
    return static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * static_cast<double>(t) / kRate));
}

// Device inputs of one block: `count` channels, each filled by `signal(channel, t)`.
template <typename Signal>
struct Inputs {
    // All channel vectors are built before any pointer is taken, and the inner buffers never
    // resize afterwards, so the pointers stay valid for every captureBlock call.
    Inputs(int count, int frames) : data(static_cast<std::size_t>(count), std::vector<float>(static_cast<std::size_t>(frames))) {
        for (auto& ch : data)
            pointers.push_back(ch.data());
    }
    // Each sample gets blockStart + i, so a channel holds the signal at absolute timeline
    // positions, not positions within the block.
    void fill(std::int64_t blockStart, Signal& signal) {
        for (std::size_t c = 0; c < data.size(); ++c)
            for (std::size_t i = 0; i < data[c].size(); ++i)
                data[c][i] = signal(static_cast<int>(c), blockStart + static_cast<std::int64_t>(i));
    }
    std::vector<std::vector<float>> data;
    std::vector<const float*> pointers;
};

// Plays [0, end) through captureBlock in blocks of `block` frames.
template <typename Signal>
void play(Recorder& recorder, int numInputs, std::int64_t end, int block, Signal signal) {
    // One buffer set is reused for every block; only its contents change between calls.
    Inputs<Signal> inputs(numInputs, block);
    // Every call captures a full `block` frames, so when `end` is not a multiple of `block` the
    // last block runs past `end`. For example, end 69077 with block 512 feeds up to 69120.
    for (std::int64_t pos = 0; pos < end; pos += block) {
        inputs.fill(pos, signal);
        recorder.captureBlock(inputs.pointers.data(), numInputs, pos, block);
    }
}

} // namespace

TEST(Recorder, TakeHoldsExactlyThePunchRangeAsFloatWav) {
    // Input 0 a sine, input 1 its negation, input 2 a second sine; the punch-in
    // falls inside a block (512..1023 holds 1000), the playhead runs past the punch-out.
    TempDir dir;
    const std::int64_t punchIn = 1000;
    // punchOut is 49077, which is not a multiple of 512, so the recording must also stop partway
    // through a block.
    const std::int64_t punchOut = 1000 + 48000 + 77;
    auto signal = [](int channel, std::int64_t t) {
        if (channel == 0)
            return sineAt(t);
        if (channel == 1)
            return -sineAt(t);
        return sineAt(t + 5000);
    };
    Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.start({{"t-stereo", 0, dir.file("stereo.wav"), 2}, {"t-mono", 2, dir.file("mono.wav"), 1}},
                               kRate, punchIn, punchOut, error))
        << error;
    EXPECT_TRUE(recorder.isActive());
    // Playing 20000 frames past the punch-out checks that nothing after punchOut reaches the take.
    play(recorder, 3, punchOut + 20000, 512, signal);
    const std::vector<TakeResult> results = recorder.stopAndFinalize();
    EXPECT_FALSE(recorder.isActive());

    ASSERT_EQ(results.size(), 2u);
    // 48077 frames: the half-open range [punchIn, punchOut).
    const std::int64_t length = punchOut - punchIn;
    for (const TakeResult& result : results) {
        EXPECT_EQ(result.startSample, punchIn);
        EXPECT_EQ(result.lengthSamples, length);
        EXPECT_EQ(result.droppedSamples, 0);
    }
    EXPECT_EQ(results[0].trackId, "t-stereo");
    EXPECT_EQ(results[0].filePath, dir.file("stereo.wav"));

    const TakeFile stereo = readTake(dir.file("stereo.wav"));
    ASSERT_TRUE(stereo.opened);
    EXPECT_TRUE(stereo.floatingPoint);
    EXPECT_EQ(stereo.bitsPerSample, 32u);
    EXPECT_EQ(stereo.sampleRate, kRate);
    ASSERT_EQ(stereo.channels, 2);
    ASSERT_EQ(static_cast<std::int64_t>(stereo.samples[0].size()), length);
    int mismatches = 0;
    for (std::int64_t k = 0; k < length; ++k) {
        const float left = stereo.samples[0][static_cast<std::size_t>(k)];
        const float right = stereo.samples[1][static_cast<std::size_t>(k)];
        // Exact float comparison: the take is 32-bit float, so the captured values must come back
        // bit for bit.
        mismatches += (left != sineAt(punchIn + k)) + (right != -left);
    }
    EXPECT_EQ(mismatches, 0);

    const TakeFile mono = readTake(dir.file("mono.wav"));
    ASSERT_TRUE(mono.opened);
    ASSERT_EQ(mono.channels, 1);
    ASSERT_EQ(static_cast<std::int64_t>(mono.samples[0].size()), length);
    mismatches = 0;
    for (std::int64_t k = 0; k < length; ++k)
        mismatches += mono.samples[0][static_cast<std::size_t>(k)] != sineAt(punchIn + k + 5000);
    EXPECT_EQ(mismatches, 0);
}

TEST(Recorder, InputChannelRules) {
    // Two device inputs: 0 holds +t, 1 holds -t (t the timeline sample).
    struct Case {
        const char* name;
        int inputChannel;
        int channels;
        bool records;
        // Together with leftSign this gives the expected right channel. For input 0 the right is
        // input 1, so -t. For input 1 there is no next input, so the right repeats input 1.
        float rightSign; // stereo: the right channel as a multiple of input 0
    };
    const Case cases[] = {
        {"channel -1 records nothing", -1, 1, false, 0.0f},
        {"channel past the inputs records nothing", 2, 2, false, 0.0f},
        {"stereo on the first input takes both", 0, 2, true, -1.0f},
        {"stereo on the last input takes it twice", 1, 2, true, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Recorder recorder;
        std::string error;
        // Every case records the punch range [0, 4096), fed in 16 blocks of 256.
        ASSERT_TRUE(recorder.start({{"t", c.inputChannel, dir.file("take.wav"), c.channels}}, kRate, 0, 4096, error));
        play(recorder, 2, 4096, 256,
             [](int channel, std::int64_t t) { return static_cast<float>(channel == 0 ? t : -t); });
        const std::vector<TakeResult> results = recorder.stopAndFinalize();
        ASSERT_EQ(results.size(), 1u);
        const TakeFile file = readTake(dir.file("take.wav"));
        ASSERT_TRUE(file.opened);
        EXPECT_EQ(file.channels, c.channels);
        // An input channel outside the device inputs still gets a result and a file with the
        // requested channel count, but zero frames.
        if (!c.records) {
            EXPECT_EQ(results[0].lengthSamples, 0);
            EXPECT_TRUE(file.samples[0].empty());
            continue;
        }
        ASSERT_EQ(results[0].lengthSamples, 4096);
        ASSERT_EQ(file.samples[0].size(), 4096u);
        // Input 1 carries -t, so a take on input 1 starts with -k.
        const float leftSign = c.inputChannel == 0 ? 1.0f : -1.0f;
        int mismatches = 0;
        for (std::size_t k = 0; k < 4096; ++k) {
            mismatches += file.samples[0][k] != leftSign * static_cast<float>(k);
            mismatches += file.samples[1][k] != leftSign * c.rightSign * static_cast<float>(k);
        }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST(Recorder, LongRecordingThroughTheRingsLosesNothing) {
    // Several times the ring's capacity, in odd-sized blocks. Every 100,000
    // frames the feed lets the writer catch up to within 250,000 frames, so the
    // ring (384,000 samples) never fills.
    TempDir dir;
    Recorder recorder;
    std::string error;
    ASSERT_TRUE(recorder.start({{"t", 0, dir.file("long.wav"), 2}}, kRate, 0, std::numeric_limits<std::int64_t>::max(),
                               error));
    // 1,164,345 frames: three ring capacities plus an odd remainder, in 441-frame blocks that
    // never line up with the ring size.
    const std::int64_t total = 3 * 384000 + 12345;
    const int block = 441;
    auto value = [](int channel, std::int64_t t) {
        // Wrapping at 2^20 keeps every value below 2^24, where floats hold integers exactly.
        const float v = static_cast<float>(t % (1 << 20));
        return channel == 0 ? v : -v;
    };
    Inputs<decltype(value)> inputs(2, block);
    std::int64_t fed = 0;
    while (fed < total) {
        const int n = static_cast<int>(std::min<std::int64_t>(block, total - fed));
        // Since fed rises by 441, this is true once per 100,000-frame span. The wait keeps the
        // unwritten backlog under 250,000 + 100,000 + 441 frames, below the 384,000-sample ring.
        // At fed 0 the target is negative, so it returns as soon as take 0 is listed.
        if (fed % 100000 < block)
            recorder_test::waitForFrames(recorder, 0, fed - 250000);
        inputs.fill(fed, value);
        recorder.captureBlock(inputs.pointers.data(), 2, fed, n);
        fed += n;
    }
    const std::vector<TakeResult> results = recorder.stopAndFinalize();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].droppedSamples, 0);
    EXPECT_EQ(results[0].lengthSamples, total);
    const TakeFile file = readTake(dir.file("long.wav"));
    ASSERT_EQ(file.channels, 2);
    ASSERT_EQ(static_cast<std::int64_t>(file.samples[0].size()), total);
    std::int64_t mismatches = 0;
    for (std::int64_t t = 0; t < total; ++t) {
        mismatches += file.samples[0][static_cast<std::size_t>(t)] != value(0, t);
        mismatches += file.samples[1][static_cast<std::size_t>(t)] != value(1, t);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Recorder, LivePeaksPerBucketWithOpenBucket) {
    // 256 frames of positive samples, then 44 of negative ones: one complete
    // bucket (min clamps to 0) and an open bucket (max clamps to 0). The right
    // channel adds its own extremes to each bucket.
    TempDir dir;
    Recorder recorder;
    std::string error;
    // The punch range ends at 300, so the blocks played after it must not lengthen the take.
    ASSERT_TRUE(recorder.start({{"t", 0, dir.file("peaks.wav"), 2}}, kRate, 0, 300, error));
    auto signal = [](int channel, std::int64_t t) {
        // Left rises from 0.001 to 0.256 over samples 0 to 255, then falls from -0.002 to -0.088
        // at sample 299. The right channel is half of that, so the left's extremes are the bucket
        // values.
        const float base = t < 256 ? 0.001f * static_cast<float>(t + 1) : -0.002f * static_cast<float>(t - 255);
        return channel == 0 ? base : 0.5f * base;
    };
    play(recorder, 2, 512, 100, signal);
    // The writer runs on its own thread, so the test polls until all 300 frames show in the live
    // take.
    const LiveTake live = recorder_test::waitForFrames(recorder, 0, 300);
    EXPECT_EQ(live.trackId, "t");
    EXPECT_EQ(live.startSample, 0);
    EXPECT_EQ(live.lengthSamples, 300);
    // Pairs are (min, max) per bucket. Bucket 0 is all positive, so its min is 0. The open bucket
    // covers 256 to 299, all negative, so its max is 0.
    const std::vector<float> expected = {0.0f, signal(0, 255), signal(0, 299), 0.0f};
    EXPECT_EQ(live.peaks, expected);
    recorder.stopAndFinalize();
    // Finalizing clears the live view along with the recording.
    EXPECT_TRUE(recorder.liveTakes().empty());
}

TEST(Recorder, StopRightAfterStartLeavesEmptyValidTakes) {
    TempDir dir;
    Recorder recorder;
    std::string error;
    // No block is captured between start and stop. Both takes must still be finalized as readable
    // float WAVs starting at the punch-in, 10.
    ASSERT_TRUE(recorder.start({{"a", 0, dir.file("a.wav"), 1}, {"b", 0, dir.file("b.wav"), 2}}, 44100.0, 10, 20, error));
    const std::vector<TakeResult> results = recorder.stopAndFinalize();
    ASSERT_EQ(results.size(), 2u);
    for (const TakeResult& result : results) {
        SCOPED_TRACE(result.filePath);
        EXPECT_EQ(result.lengthSamples, 0);
        EXPECT_EQ(result.startSample, 10);
        const TakeFile file = readTake(result.filePath);
        ASSERT_TRUE(file.opened);
        EXPECT_TRUE(file.floatingPoint);
        EXPECT_EQ(file.sampleRate, 44100.0);
        EXPECT_TRUE(file.samples[0].empty());
    }
    // Idle again: a second stop has nothing, and a new recording can start.
    EXPECT_TRUE(recorder.stopAndFinalize().empty());
    EXPECT_TRUE(recorder.start({{"a", 0, dir.file("again.wav"), 1}}, 44100.0, 0, 1, error));
}

TEST(Recorder, RefusalsLeaveTheRecorderAsItWas) {
    TempDir dir;
    Recorder recorder;
    std::string error;

    // A path below a regular file cannot be opened; the take made before it stays as an empty WAV.
    std::ofstream(dir.file("plain")) << "x";
    // This path lies beneath a regular file, so no folder can be created for it and opening fails.
    const std::string blocked = dir.file("plain") + "/take.wav";
    // Takes open in order, so first.wav exists before the second fails. The refusal leaves it as
    // an empty valid WAV, and the recorder stays idle with no live takes.
    EXPECT_FALSE(recorder.start({{"a", 0, dir.file("first.wav"), 1}, {"b", 0, blocked, 1}}, kRate, 0, 100, error));
    // The message names the path that failed.
    EXPECT_EQ(error, "Cannot open take file for writing: " + blocked);
    EXPECT_FALSE(recorder.isActive());
    EXPECT_TRUE(recorder.liveTakes().empty());
    const TakeFile first = readTake(dir.file("first.wav"));
    ASSERT_TRUE(first.opened);
    EXPECT_TRUE(first.samples[0].empty());

    // A start while recording is refused and the running recording goes on.
    ASSERT_TRUE(recorder.start({{"a", 0, dir.file("run.wav"), 1}}, kRate, 0, 100, error));
    error.clear();
    // Refused because a recording is running; the running recording keeps only its own track.
    EXPECT_FALSE(recorder.start({{"b", 0, dir.file("other.wav"), 1}}, kRate, 0, 100, error));
    EXPECT_EQ(error, "Recorder already active.");
    EXPECT_TRUE(recorder.isActive());
    // 100 frames in two blocks of 50 fill the punch range [0, 100) of take "a" exactly.
    play(recorder, 1, 100, 50, [](int, std::int64_t t) { return static_cast<float>(t); });
    const std::vector<TakeResult> results = recorder.stopAndFinalize();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].trackId, "a");
    EXPECT_EQ(results[0].lengthSamples, 100);
}

TEST(Recorder, StartReplacesAnExistingFile) {
    TempDir dir;
    // A 10,000-byte non-WAV file already sits at the second take's path. It must be overwritten,
    // not appended to.
    std::ofstream(dir.file("take.wav")) << std::string(10000, 'z');
    Recorder recorder;
    std::string error;
    // The folder "sub" does not exist yet. The later read only succeeds because start creates it.
    ASSERT_TRUE(recorder.start({{"a", 0, dir.file("sub/take.wav"), 1}, {"b", 0, dir.file("take.wav"), 1}}, kRate, 0, 64,
                               error));
    play(recorder, 1, 64, 64, [](int, std::int64_t t) { return static_cast<float>(t) * 0.25f; });
    recorder.stopAndFinalize();
    for (const char* name : {"sub/take.wav", "take.wav"}) {
        const TakeFile file = readTake(dir.file(name));
        ASSERT_TRUE(file.opened) << name;
        ASSERT_EQ(file.samples[0].size(), 64u) << name;
        // The last sample is 15.75, exact in float, so equality holds.
        EXPECT_EQ(file.samples[0][63], 63 * 0.25f) << name;
    }
}
