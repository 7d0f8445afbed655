// "audio.testPump" and the test signals, driven without a device: what the
// engine's block processing is handed, and what leaves on each channel.
#include "tests/unit/juce_audio_service/AudioServiceTestSupport.h"

#include "bridge/ErrorCodes.h"
#include "engine/juce_audio_service/AudioMessages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quenlar::engine::testing {
namespace {

// Matches the pump's default sample rate, so the expected tone and input phases below advance by
// the same step per sample as the service's generators.
constexpr double kRate = 44100.0;

// Each test gets a fresh service over a RecordingProcessor that only stores what each block was
// handed. State such as tone settings and stored blocks carries over between calls within one
// test.
class PumpTest : public ::testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    RecordingProcessor processor;
    JuceAudioService service{&processor};

    // Records a refusal as a failure but still returns the reply, so the caller can go on and
    // check its fields.
    json pump(const json& params) {
        std::string code, message;
        json result = runAudio(service, "testPump", params, code, message);
        EXPECT_EQ(code, "") << message;
        return result;
    }
    std::pair<std::string, std::string> refusal(const json& params) {
        std::string code, message;
        runAudio(service, "testPump", params, code, message);
        return {code, message};
    }
    // ASSERT inside a void helper returns only from the helper; the calling test goes on after a
    // refused tone.
    void tone(const json& params) {
        std::string code, message;
        runAudio(service, "setTestTone", params, code, message);
        ASSERT_EQ(code, "") << message;
    }
};

TEST_F(PumpTest, DefaultsRunTenStereoBlocksWithTheFullLayoutAndNoInput) {
    const json result = pump(json::object());
    EXPECT_EQ(result, (json{{"blocks", 10}, {"blockSize", 512}, {"sampleRate", 44100.0}, {"channels", 2},
                            {"channelPeaks", {0.0, 0.0}}}));
    ASSERT_EQ(processor.blocks.size(), 10u);
    for (const SeenBlock& block : processor.blocks) {
        EXPECT_EQ(block.numIns, 0);
        EXPECT_EQ(block.numOuts, 2);
        EXPECT_EQ(block.numSamples, 512);
        ASSERT_TRUE(block.hadLayout);
        EXPECT_EQ(block.layout.mainPair, 0);
        EXPECT_EQ(block.layout.pairs[0], 0);
        // Eight pair slots: with two channels only pair 0 exists, so slots 1 to 7 hold -1.
        for (int k = 1; k < 8; ++k)
            EXPECT_EQ(block.layout.pairs[k], -1);
    }
    // After its last block the pump tells the engine that no block is in flight.
    EXPECT_EQ(processor.stoppedCalls, 1);
}

TEST_F(PumpTest, LayoutCoversEveryPairOfTheChannels) {
    pump({{"blocks", 1}, {"channels", 6}});
    ASSERT_EQ(processor.blocks.size(), 1u);
    const HardwareLayout& layout = processor.blocks[0].layout;
    EXPECT_EQ(layout.mainPair, 0);
    // Pair k starts at channel 2k while both of its channels exist. Six channels give pairs 0, 1
    // and 2 at channels 0, 2 and 4; the rest are -1.
    const int expected[8] = {0, 2, 4, -1, -1, -1, -1, -1};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(layout.pairs[k], expected[k]) << "pair " << k;
}

TEST_F(PumpTest, BlockSizeIsClampedAndTruncatedAndCountsSaturate) {
    struct Case {
        json params;
        int blockSize;
        std::int64_t blocksRun;
    };
    // The block size is truncated toward zero (29.9 gives 29) and clamped to 1..8192; a uint64
    // maximum clamps high rather than wrapping negative. Block counts are truncated too (2.7 gives
    // 2), and zero or negative counts run nothing but still answer.
    const Case cases[] = {
        {{{"blocks", 1}, {"blockSize", 4}}, 4, 1},
        {{{"blocks", 1}, {"blockSize", 29.9}}, 29, 1},
        {{{"blocks", 1}, {"blockSize", 1e300}}, 8192, 1},
        {{{"blocks", 1}, {"blockSize", -1e300}}, 1, 1},
        {{{"blocks", 1}, {"blockSize", std::numeric_limits<std::uint64_t>::max()}}, 8192, 1},
        {{{"blocks", 0}}, 512, 0},
        {{{"blocks", -5}}, 512, 0},
        {{{"blocks", 2.7}}, 512, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        // The processor keeps every block across pumps, so each case starts from an empty list.
        processor.blocks.clear();
        const json result = pump(c.params);
        EXPECT_EQ(result["blockSize"], c.blockSize);
        EXPECT_EQ(static_cast<std::int64_t>(processor.blocks.size()), c.blocksRun);
        for (const SeenBlock& block : processor.blocks)
            EXPECT_EQ(block.numSamples, c.blockSize);
    }
}

// Only the bounds and the agreement are checked: the reported count must equal the blocks actually
// run, whatever the cap is.
TEST_F(PumpTest, AnEnormousBlockCountIsCappedAndReportedAsRun) {
    const json result = pump({{"blocks", std::numeric_limits<std::uint64_t>::max()}, {"blockSize", 16}});
    const auto reported = result["blocks"].get<std::int64_t>();
    EXPECT_GT(reported, 0);
    EXPECT_LT(reported, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(static_cast<std::int64_t>(processor.blocks.size()), reported);
}

TEST_F(PumpTest, BadParametersAreRefused) {
    // An odd count, zero, 18, a float and a string all get the same message, so any channel-count
    // refusal reads alike.
    const std::string channels = audio_msg::kTestPumpChannels;
    const struct {
        json params;
        std::string message;
    } cases[] = {
        {{{"channels", 3}}, channels},
        {{{"channels", 0}}, channels},
        {{{"channels", 18}}, channels},
        {{{"channels", 2.0}}, channels},
        {{{"channels", "2"}}, channels},
        {{{"blocks", "ten"}}, audio_msg::kTestPumpBlocksNotNumber},
        {{{"blockSize", true}}, audio_msg::kTestPumpBlockSizeNotNumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params.dump());
        EXPECT_EQ(refusal(c.params), std::make_pair(std::string(errors::kDeviceInvalid), c.message));
    }
    // No refused case reaches the block path.
    EXPECT_TRUE(processor.blocks.empty());
}

// The tone starts at gain 0 and climbs 1/256 per sample toward the default level 0.1, reaching it
// at sample 25. Channels 0 and 1 carry identical samples, while channels 2 and 3 of the four stay
// exactly zero.
TEST_F(PumpTest, ToneRampsInOnTheMainPairOnly) {
    tone({{"enabled", true}});
    pump({{"blocks", 1}, {"channels", 4}});
    ASSERT_EQ(processor.blocks.size(), 1u);
    const SeenBlock& block = processor.blocks[0];
    for (int i = 0; i < 512; ++i) {
        const float expected = toneSample(i, 0.0f, 0.1f, 440.0, kRate);
        ASSERT_NEAR(block.outs[0][static_cast<std::size_t>(i)], expected, 1e-6f) << "sample " << i;
        ASSERT_EQ(block.outs[1][static_cast<std::size_t>(i)], block.outs[0][static_cast<std::size_t>(i)]);
        ASSERT_EQ(block.outs[2][static_cast<std::size_t>(i)], 0.0f);
        ASSERT_EQ(block.outs[3][static_cast<std::size_t>(i)], 0.0f);
    }
}

TEST_F(PumpTest, DisabledToneFadesOutInsteadOfStopping) {
    tone({{"enabled", true}});
    pump({{"blocks", 1}});
    tone({{"enabled", false}});
    pump({{"blocks", 1}});
    ASSERT_EQ(processor.blocks.size(), 2u);
    const std::vector<float>& out = processor.blocks[1].outs[0];
    const double step = 440.0 * kTwoPi / kRate;
    // The second pump continues the tone's phase from where the first block's 512 samples ended;
    // it does not restart at zero.
    const double phase = std::fmod(512 * step, kTwoPi);
    for (int i = 0; i < 512; ++i) {
        // From level 0.1 the gain falls 1/256 per sample: silent from sample 25 on.
        const float g = std::max(0.1f - (i + 1) / 256.0f, 0.0f);
        ASSERT_NEAR(out[static_cast<std::size_t>(i)], g * std::sin(phase + i * step), 1e-6) << "sample " << i;
    }
    // A hard stop would make the first sample zero; a fade leaves it non-zero.
    EXPECT_NE(out[0], 0.0f);
}

TEST_F(PumpTest, ToneSettingsClampFrequencyAndLevel) {
    struct Case {
        json params;
        double frequency;
        double level;
    };
    // Frequency is clamped to 20..20000 Hz. Gain +6 dB is capped at level 1.0, and gain at or
    // below -60 dB floors at 0.001. The last three cases give no frequency and report 441 from the
    // earlier case, since the service keeps it. The reply carries no gain.
    const Case cases[] = {
        {{{"enabled", true}, {"frequencyHz", 5}}, 20.0, 0.1},
        {{{"enabled", true}, {"frequencyHz", 30000}}, 20000.0, 0.1},
        {{{"enabled", true}, {"frequencyHz", 441}, {"gainDb", 6}}, 441.0, 1.0},
        {{{"enabled", true}, {"gainDb", -70}}, 441.0, 0.001},
        {{{"enabled", true}, {"gainDb", -60}}, 441.0, 0.001},
        {{{"enabled", true}, {"gainDb", -20}}, 441.0, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params.dump());
        std::string code, message;
        const json result = runAudio(service, "setTestTone", c.params, code, message);
        ASSERT_EQ(code, "");
        EXPECT_EQ(result, (json{{"enabled", true}, {"frequencyHz", c.frequency}}));
        // Let any ramp settle, then measure one further second: a sine's peak is its level.
        pump({{"blocks", 100}});
        const json peaks = pump({{"blocks", 100}})["channelPeaks"];
        for (const json& peak : peaks)
            EXPECT_NEAR(peak.get<double>(), c.level, c.level * 2e-3);
    }
}

TEST_F(PumpTest, ARefusedGainKeepsTheFrequencyGivenBeforeIt) {
    std::string code, message;
    // Fields are applied in turn: the frequency is stored before the gain is refused. The refusal
    // undoes nothing and leaves the tone disabled.
    runAudio(service, "setTestTone", {{"enabled", true}, {"frequencyHz", 1000}, {"gainDb", "loud"}}, code, message);
    EXPECT_EQ(code, errors::kDeviceInvalid);
    EXPECT_EQ(message, audio_msg::kGainDbNotNumber);
    EXPECT_EQ(service.getState()["testTone"], (json{{"enabled", false}, {"frequencyHz", 1000.0}}));

    const struct {
        json params;
        const char* message;
    } refusals[] = {
        {json::object(), audio_msg::kSetTestToneRequires},
        {{{"enabled", 1}}, audio_msg::kSetTestToneRequires},
        {{{"enabled", true}, {"frequencyHz", "high"}}, audio_msg::kFrequencyNotNumber},
    };
    for (const auto& r : refusals) {
        code.clear();
        runAudio(service, "setTestTone", r.params, code, message);
        EXPECT_EQ(code, errors::kDeviceInvalid);
        EXPECT_EQ(message, r.message);
    }
    // None of the refused calls switched the tone on.
    EXPECT_EQ(service.getState()["testTone"]["enabled"], false);

    code.clear();
    // Only a boolean "enabled" is accepted; the string "yes" is refused.
    runAudio(service, "setInputMonitor", {{"enabled", "yes"}}, code, message);
    EXPECT_EQ(code, errors::kDeviceInvalid);
    EXPECT_EQ(message, audio_msg::kSetInputMonitorRequires);
}

TEST_F(PumpTest, NoDeviceMeansNoMeterSnapshot) {
    tone({{"enabled", true}});
    pump({{"blocks", 2}});
    EXPECT_TRUE(service.meterSnapshot().is_null());
    const json state = service.getState();
    EXPECT_EQ(state["deviceOpen"], false);
    EXPECT_EQ(state["running"], false);
    // Pumped blocks are not device callbacks, so the count stays at 0 even after two blocks with a
    // tone.
    EXPECT_EQ(state["callbacks"], 0); // the pump counts no callbacks
}

// The injected test input replaces the (absent) input of pumped blocks.
class InjectedInputPumpTest : public ::testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    // Members are built in declaration order, so the variable is set when the service reads it. It
    // is unset again only after the service is destroyed.
    ScopedInputTone inputTone{"1000"};
    RecordingProcessor processor;
    JuceAudioService service{&processor};
};

TEST_F(InjectedInputPumpTest, StereoSineContinuesAcrossBlocks) {
    std::string code, message;
    runAudio(service, "testPump", {{"blocks", 2}, {"blockSize", 300}}, code, message);
    ASSERT_EQ(code, "");
    ASSERT_EQ(processor.blocks.size(), 2u);
    const double step = 1000.0 * kTwoPi / kRate;
    for (int b = 0; b < 2; ++b) {
        const SeenBlock& block = processor.blocks[static_cast<std::size_t>(b)];
        // With no device input at all, the injected tone still gives each block two input
        // channels.
        ASSERT_EQ(block.numIns, 2);
        for (int i = 0; i < 300; ++i) {
            // Block 1 starts 300 samples into the sine, so the injected input runs on unbroken
            // across pumped blocks. The second channel is the exact negation of the first.
            const double phase = b * 300 * step + i * step;
            ASSERT_NEAR(block.ins[0][static_cast<std::size_t>(i)], 0.5 * std::sin(phase), 1e-6);
            ASSERT_EQ(block.ins[1][static_cast<std::size_t>(i)], -block.ins[0][static_cast<std::size_t>(i)]);
        }
    }
}

TEST_F(InjectedInputPumpTest, MonitorAddsTheInputToTheMainPair) {
    std::string code, message;
    json result = runAudio(service, "testPump", {{"blocks", 20}}, code, message);
    // The injected input reaches the processor, but with monitoring off nothing of it reaches the
    // outputs.
    EXPECT_EQ(result["channelPeaks"], (json{0.0, 0.0})); // monitor off: the input is not heard

    runAudio(service, "setInputMonitor", {{"enabled", true}}, code, message);
    ASSERT_EQ(code, "");
    result = runAudio(service, "testPump", {{"blocks", 20}}, code, message);
    for (const json& peak : result["channelPeaks"])
        EXPECT_NEAR(peak.get<double>(), 0.5, 1e-3);
}

} // namespace
} // namespace quenlar::engine::testing
