#pragma once
// Serve pool fixtures: a small in-process plugin, an exchange block seen from
// both sides, and an instance prepared into a pool as "plug.prepare" does.

#include "engine/plugin_sandbox/ShmRegion.h"
#include "host/serve/ServePool.h"
#include "tests/unit/support/BareProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace quenlar::host::test {

// A hosted parameter with the ID "gain" and the name "Gain".
class FakeGainParameter final : public juce::AudioPluginInstance::HostedParameter {
public:
    float get() const { return value.load(); }
    float getValue() const override { return value.load(); }
    void setValue(float v) override {
        if (onSet)
            onSet(v);
        value.store(v);
    }
    float getDefaultValue() const override { return 1.0f; }
    juce::String getName(int maximumLength) const override { return juce::String("Gain").substring(0, maximumLength); }
    juce::String getLabel() const override { return {}; }
    float getValueForText(const juce::String& text) const override { return text.getFloatValue(); }
    juce::String getParameterID() const override { return "gain"; }

    std::function<void(float)> onSet; // called before a value is taken (set before serving starts)

private:
    std::atomic<float> value{1.0f};
};

// A stereo gain (gain = the "gain" parameter's normalised value) that counts
// its resets and blocks. onReset runs inside reset (set before serving starts).
class FakePlugin final : public engine::BareProcessor<juce::AudioPluginInstance> {
public:
    FakePlugin()
        : BareProcessor(BusesProperties()
                                        .withInput("In", juce::AudioChannelSet::stereo(), true)
                                        .withOutput("Out", juce::AudioChannelSet::stereo(), true)) {
        auto parameter = std::make_unique<FakeGainParameter>();
        gain = parameter.get();
        addHostedParameter(std::move(parameter));
    }

    std::atomic<int> resets{0};
    std::atomic<int> blocks{0};
    std::function<void(int)> onReset;     // called with the reset's number (1, 2, ...)
    std::function<void()> onBlock;        // called at the start of every block
    FakeGainParameter* gain = nullptr;

    void fillInPluginDescription(juce::PluginDescription& d) const override { d.name = "Fake"; }
    const juce::String getName() const override { return "Fake"; }
    void reset() override {
        const int n = resets.fetch_add(1) + 1;
        if (onReset)
            onReset(n);
    }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
        if (onBlock)
            onBlock();
        buffer.applyGain(gain->get());
        blocks.fetch_add(1);
    }
    void setStateInformation(const void*, int) override {}
};

// A block made as the engine makes it; `engine` is the engine's own mapping,
// `host` a mapping that a ServeState takes over (and unmaps when unloaded).
struct TestBlock {
    std::string name;
    engine::ShmRegion* engine = nullptr;
    engine::ShmRegion* host = nullptr;

    TestBlock() {
        static std::atomic<int> counter{0};
        name = "/qnl-serve-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        std::string error;
        engine = engine::createShmRegion(name, error);
        reopen();
    }
    ~TestBlock() {
        engine::unmapShmRegion(engine);
        ::shm_unlink(name.c_str());
    }
    TestBlock(const TestBlock&) = delete;
    TestBlock& operator=(const TestBlock&) = delete;

    // A new host mapping, for the next instance loaded into the same block.
    void reopen() {
        engine::ShmOpenFailure failure;
        host = engine::openShmRegion(name, failure);
    }

    // Posts a block of `samples` samples on two channels; returns its sequence number.
    std::uint64_t post(int samples) {
        engine->samples = samples;
        engine->channels = 2;
        engine->eventCount = 0;
        engine->hasMidi = 0;
        const std::uint64_t seq = engine::shmLoad(engine->requestSeq, std::memory_order_relaxed) + 1;
        engine::shmStore(engine->requestSeq, seq);
        return seq;
    }
};

// An instance over the block's host mapping, prepared as "plug.prepare" prepares it.
inline std::unique_ptr<ServeState> preparedState(TestBlock& block, std::unique_ptr<juce::AudioPluginInstance> plugin,
                                                 int maxBlock = 512) {
    auto state = std::make_unique<ServeState>();
    state->block = block.host;
    state->mapping = block.host;
    state->plugin = std::move(plugin);
    state->plugin->setRateAndBufferSizeDetails(48000.0, maxBlock);
    state->plugin->prepareToPlay(48000.0, maxBlock);
    state->scratch.prepare(*state->plugin, std::max(maxBlock, 8192));
    state->delivery.prepare(*state->plugin);
    state->preparedBlock = maxBlock;
    state->captureParameters();
    return state;
}

// Waits up to 5 s for the condition; false when it never held.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A named wake semaphore for one test (its name removed at once).
inline sem_t* testSemaphore() {
    static std::atomic<int> counter{0};
    const std::string name = "/qnl-serve-sem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    sem_t* sem = ::sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
    ::sem_unlink(name.c_str());
    return sem == SEM_FAILED ? nullptr : sem;
}

} // namespace quenlar::host::test
