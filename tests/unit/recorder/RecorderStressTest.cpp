// An audio thread capturing without pause while the main thread starts and
// stops recordings: a stop must not free the takes under a capture in progress,
// and must not lose what that capture copied. Also built with AddressSanitizer.
#include "engine/recorder/Recorder.h"
#include "tests/unit/recorder/RecorderTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using quenlar::engine::Recorder;
using quenlar::engine::TakeResult;

TEST(RecorderStress, CaptureRacingStopAndFinalize) {
    recorder_test::TempDir dir;
    Recorder recorder;
    std::atomic<bool> running{true};

    // The audio side: consecutive blocks whose samples are their timeline
    // positions, so a take must hold one run of consecutive values.
    std::thread audio([&] {
        constexpr int kBlock = 256;
        std::vector<float> left(kBlock), right(kBlock);
        const float* inputs[2] = {left.data(), right.data()};
        std::int64_t pos = 0;
        int blocks = 0;
        while (running.load(std::memory_order_relaxed)) {
            for (int i = 0; i < kBlock; ++i) {
                left[static_cast<std::size_t>(i)] = static_cast<float>((pos + i) % (1 << 22));
                right[static_cast<std::size_t>(i)] = -left[static_cast<std::size_t>(i)];
            }
            recorder.captureBlock(inputs, 2, pos, kBlock);
            pos += kBlock;
            if (++blocks % 8 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    int recorded = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::string error;
        const std::string path = dir.file("take" + std::to_string(round) + ".wav");
        ASSERT_TRUE(recorder.start({{"t", 0, path, 2}}, 48000.0, 0, std::numeric_limits<std::int64_t>::max(), error));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 == 0 ? 0 : 3 + round % 7));
        const std::vector<TakeResult> results = recorder.stopAndFinalize();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].droppedSamples, 0);

        const recorder_test::TakeFile file = recorder_test::readTake(path);
        ASSERT_TRUE(file.opened);
        ASSERT_EQ(file.channels, 2);
        ASSERT_EQ(static_cast<std::int64_t>(file.samples[0].size()), results[0].lengthSamples);
        EXPECT_EQ(results[0].lengthSamples % 256, 0); // whole blocks only
        int breaks = 0;
        for (std::size_t k = 0; k < file.samples[0].size(); ++k) {
            const float expected = static_cast<float>(
                (static_cast<std::int64_t>(file.samples[0][0]) + static_cast<std::int64_t>(k)) % (1 << 22));
            breaks += file.samples[0][k] != expected;
            breaks += file.samples[1][k] != -file.samples[0][k];
        }
        EXPECT_EQ(breaks, 0);
        recorded += results[0].lengthSamples > 0;
    }
    running = false;
    audio.join();
    EXPECT_GT(recorded, 0); // the race was exercised with real captures
}
