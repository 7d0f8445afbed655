#pragma once
// A recording stand-in for the engine's block processing and a device that only
// describes itself, so the device service's block path can be driven directly.

#include "engine/juce_audio_service/AudioCommands.h"
#include "engine/juce_audio_service/JuceAudioService.h"
#include "engine/model/IRealtimeProcessor.h"

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quenlar::engine::testing {

constexpr double kTwoPi = 6.283185307179586476925286766559;

// What processBlock saw of one block: the inputs and the outputs as the device
// service handed them over (cleared, test tone written).
struct SeenBlock {
    int numIns = 0;
    int numOuts = 0;
    int numSamples = 0;
    bool hadLayout = false;
    HardwareLayout layout;
    std::vector<std::vector<float>> ins;
    std::vector<std::vector<float>> outs;
};

class RecordingProcessor : public IRealtimeProcessor {
public:
    void processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                      const HardwareLayout* layout) override {
        SeenBlock seen;
        seen.numIns = numIns;
        seen.numOuts = numOuts;
        seen.numSamples = numSamples;
        seen.hadLayout = layout != nullptr;
        if (layout != nullptr)
            seen.layout = *layout;
        for (int c = 0; c < numIns; ++c)
            seen.ins.emplace_back(ins != nullptr && ins[c] != nullptr ? ins[c] : nullptr,
                                  ins != nullptr && ins[c] != nullptr ? ins[c] + numSamples : nullptr);
        for (int c = 0; c < numOuts; ++c)
            seen.outs.emplace_back(outs[c], outs[c] + numSamples);
        blocks.push_back(std::move(seen));
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
    }
    void blocksStopped() noexcept override { ++stoppedCalls; }

    std::vector<SeenBlock> blocks;
    int stoppedCalls = 0;
    std::chrono::milliseconds delay{0};
};

// A device that reports a fixed configuration; it never runs by itself.
class DescribedDevice : public juce::AudioIODevice {
public:
    DescribedDevice(int outputs, int inputs, double rate, int bufferSize)
        : juce::AudioIODevice("described", "test"), outputs(outputs), inputs(inputs), rate(rate),
          bufferSize(bufferSize) {
        activeOut.setRange(0, outputs, true);
    }

    juce::StringArray getOutputChannelNames() override { return names("out", outputs); }
    juce::StringArray getInputChannelNames() override { return names("in", inputs); }
    juce::Array<double> getAvailableSampleRates() override { return {rate}; }
    juce::Array<int> getAvailableBufferSizes() override { return {bufferSize}; }
    int getDefaultBufferSize() override { return bufferSize; }
    juce::String open(const juce::BigInteger&, const juce::BigInteger&, double, int) override { return {}; }
    void close() override {}
    bool isOpen() override { return true; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return false; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOut; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

    juce::BigInteger activeOut;

private:
    static juce::StringArray names(const char* stem, int n) {
        juce::StringArray out;
        for (int i = 0; i < n; ++i)
            out.add(juce::String(stem) + juce::String(i + 1));
        return out;
    }
    int outputs, inputs;
    double rate;
    int bufferSize;
};

// Sample i of the test tone from a phase of 0: the gain moves 1/256 per sample
// toward `level` (from `startGain`) before each sample is written.
inline float toneSample(int i, float startGain, float level, double hz, double rate) {
    float g = startGain;
    for (int k = 0; k <= i; ++k)
        g = g < level ? std::min(g + 1.0f / 256.0f, level) : std::max(g - 1.0f / 256.0f, level);
    return static_cast<float>(g * std::sin(i * hz * kTwoPi / rate));
}

} // namespace quenlar::engine::testing

namespace quenlar::engine::testing {

// "audio.testPump" runs only in test mode, which the service reads once.
inline const bool kTestModeSet = [] {
    ::setenv("QUENLAR_TEST_MODE", "1", 1);
    return true;
}();

// The service reads QUENLAR_TEST_INPUT_TONE_HZ when it is built: set while one is made.
class ScopedInputTone {
public:
    explicit ScopedInputTone(const char* hz) { ::setenv("QUENLAR_TEST_INPUT_TONE_HZ", hz, 1); }
    ~ScopedInputTone() { ::unsetenv("QUENLAR_TEST_INPUT_TONE_HZ"); }
};

// Runs the "audio." command `name` (without its prefix) on the service from its
// row, as the dispatcher does: the reply, or with code and message set, the refusal.
inline nlohmann::json runAudio(JuceAudioService& service, const char* name, const nlohmann::json& params,
                               std::string& code, std::string& message) {
    const ServiceRow<JuceAudioService>* row = findServiceCommand(audioCommands(), name);
    if (row == nullptr)
        throw std::logic_error(std::string("no audio command ") + name);
    ServiceCall call(params);
    row->run(service, call);
    code = call.code;
    message = call.message;
    return call.reply;
}

} // namespace quenlar::engine::testing
