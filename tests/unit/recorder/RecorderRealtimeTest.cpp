// Built with QUENLAR_RT_CHECKS: capture neither allocates nor waits on a lock,
// while recording (the writer thread busy beside it) and while idle.
#include "engine/recorder/Recorder.h"
#include "tests/unit/realtime_rules/RealtimeChecker.h"
#include "tests/unit/recorder/RecorderTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace rtcheck = quenlar::engine::rtcheck;
using quenlar::engine::Recorder;

TEST(RecorderRealtime, CaptureNeitherAllocatesNorLocks) {
    recorder_test::TempDir dir;
    Recorder recorder;
    std::vector<float> a(512, 0.25f), b(512, -0.25f);
    const float* inputs[2] = {a.data(), b.data()};

    rtcheck::reset();
    for (int i = 0; i < 100; ++i)
        recorder.captureBlock(inputs, 2, i * 512, 512); // idle
    EXPECT_EQ(rtcheck::counts().total(), 0);

    std::string error;
    ASSERT_TRUE(recorder.start({{"s", 0, dir.file("s.wav"), 2}, {"m", 1, dir.file("m.wav"), 1}}, 48000.0, 100,
                               std::numeric_limits<std::int64_t>::max(), error));
    rtcheck::reset();
    for (int i = 0; i < 700; ++i) // 358,400 frames: within one ring
        recorder.captureBlock(inputs, 2, i * 512, 512);
    const rtcheck::Counts c = rtcheck::counts();
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
    EXPECT_EQ(c.lockWaits, 0);
    // The captures went somewhere: the writer thread sees them.
    EXPECT_EQ(recorder_test::waitForFrames(recorder, 0, 700 * 512 - 100).lengthSamples, 700 * 512 - 100);
    recorder.stopAndFinalize();
}
