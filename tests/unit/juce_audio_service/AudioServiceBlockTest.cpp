// The device callback driven by hand: device start, layout recomputation,
// injected input for long blocks, the input monitor and overrun counting.
#include "tests/unit/juce_audio_service/AudioServiceTestSupport.h"

#include <gtest/gtest.h>

namespace quenlar::engine::testing {
namespace {

class DeviceBlockTest : public ::testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    RecordingProcessor processor;
    JuceAudioService service{&processor};

    void callback(const float* const* ins, int numIns, int numOuts, int numSamples) {
        storage.assign(static_cast<std::size_t>(numOuts * numSamples), 0.0f);
        outs.clear();
        for (int c = 0; c < numOuts; ++c)
            outs.push_back(storage.data() + c * numSamples);
        service.audioDeviceIOCallbackWithContext(ins, numIns, outs.data(), numOuts, numSamples, {});
    }
    std::vector<float> storage;
    std::vector<float*> outs;
};

TEST_F(DeviceBlockTest, DeviceStartIndexesPairsByTheChannelsTheDeviceHas) {
    service.setSessionPairs(0b1010); // pairs 1 and 3; a 4-output device has no pair 3
    DescribedDevice device(4, 0, 48000.0, 256);
    service.audioDeviceAboutToStart(&device);
    HardwareLayout layout = service.currentLayout();
    EXPECT_EQ(layout.mainPair, 0);
    EXPECT_EQ(layout.pairs[1], 2);
    EXPECT_EQ(layout.pairs[3], -1);

    // Restarted with only channels 0 and 1 connected: pair 1 is gone.
    device.activeOut.clear();
    device.activeOut.setRange(0, 2, true);
    service.audioDeviceAboutToStart(&device);
    layout = service.currentLayout();
    EXPECT_EQ(layout.mainPair, 0);
    EXPECT_EQ(layout.pairs[1], -1);

    // Restarted with only channels 2 and 3: pair 1 is the block's first channel.
    device.activeOut.clear();
    device.activeOut.setRange(2, 2, true);
    service.audioDeviceAboutToStart(&device);
    layout = service.currentLayout();
    EXPECT_EQ(layout.pairs[1], 0);

    // The callback hands the block path exactly that table.
    callback(nullptr, 0, 2, 64);
    ASSERT_EQ(processor.blocks.size(), 1u);
    EXPECT_EQ(processor.blocks[0].layout.pairs[1], 0);
    EXPECT_EQ(service.getState()["callbacks"], 1);
}

TEST_F(DeviceBlockTest, MonoInputIsMonitoredOnBothSides) {
    std::string code, message;
    runAudio(service, "setInputMonitor", {{"enabled", true}}, code, message);
    const std::vector<float> dc(512, 0.25f);
    const float* ins[1] = {dc.data()};
    callback(ins, 1, 2, 512);
    for (int i = 0; i < 512; ++i) {
        const float expected = std::min((i + 1) / 256.0f, 1.0f) * 0.25f;
        ASSERT_FLOAT_EQ(outs[0][i], expected) << "sample " << i;
        ASSERT_FLOAT_EQ(outs[1][i], expected) << "sample " << i;
    }
}

TEST_F(DeviceBlockTest, SlowBlocksCountAsOverrunsOnlyWhileADeviceRuns) {
    DescribedDevice device(2, 0, 44100.0, 64); // about 1.5 ms per block
    service.audioDeviceAboutToStart(&device);
    processor.delay = std::chrono::milliseconds(20);
    callback(nullptr, 0, 2, 64);
    EXPECT_EQ(service.getState()["xruns"], 1);

    // The pump runs without a device clock: afterwards nothing counts until a device starts.
    processor.delay = std::chrono::milliseconds(0);
    std::string code, message;
    runAudio(service, "testPump", {{"blocks", 1}}, code, message);
    ASSERT_EQ(code, "") << message;
    processor.delay = std::chrono::milliseconds(20);
    callback(nullptr, 0, 2, 64);
    EXPECT_EQ(service.getState()["xruns"], 1);
}

class LongBlockTest : public DeviceBlockTest {
protected:
    ScopedInputTone inputTone{"1000"};
    // Made after the variable is set, so this one injects.
    JuceAudioService injecting{&processor};
};

TEST_F(LongBlockTest, InjectedInputFillsBlocksLongerThanTheMixerSlice) {
    constexpr int kSamples = 10000;
    DescribedDevice device(2, 0, 48000.0, kSamples);
    injecting.audioDeviceAboutToStart(&device);
    std::vector<float> left(kSamples), right(kSamples);
    float* outputs[2] = {left.data(), right.data()};
    injecting.audioDeviceIOCallbackWithContext(nullptr, 0, outputs, 2, kSamples, {});
    ASSERT_EQ(processor.blocks.size(), 1u);
    const SeenBlock& block = processor.blocks[0];
    ASSERT_EQ(block.numIns, 2);
    const double step = 1000.0 * kTwoPi / 48000.0;
    for (int i : {0, 100, 8191, 8192, 9000, kSamples - 1}) {
        EXPECT_NEAR(block.ins[0][static_cast<std::size_t>(i)], 0.5 * std::sin(i * step), 1e-6) << "sample " << i;
        EXPECT_EQ(block.ins[1][static_cast<std::size_t>(i)], -block.ins[0][static_cast<std::size_t>(i)]);
    }
}

} // namespace
} // namespace quenlar::engine::testing
