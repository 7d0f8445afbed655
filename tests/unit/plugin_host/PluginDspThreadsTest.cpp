// An in-process plugin's processing never runs on two threads at once: while
// one thread plays it block after block, the main thread reads and restores
// its state and changes its parameters, as a save, an autosave,
// "session.getInsertState" and "session.setInsertState" do during playback.
// The plugins here watch every call made into them and count the ones that
// overlap another; a state read is the exception, made beside the blocks as
// VST3 lets a host make it. A mono pair (two instances behind one wrapper, with
// the wrapper's scratch and MIDI between them) and a plain instance. The
// playing thread never waits: it keeps making blocks, and no block passes
// through unprocessed while the state is only read.
//
// Also built with ThreadSanitizer (plugin_dsp_threads_tsan_test), which reports
// any access to the wrapper's or the processor's memory from two threads
// without an order between them, and with the real-time checks
// (plugin_dsp_realtime_test), where the playing thread of the reading test
// must neither allocate nor wait on a lock.
#include "engine/platform/RealtimeScope.h"
#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/StereoAdaptedPlugin.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"
#include "tests/unit/support/BareProcessor.h"
#if defined(QUENLAR_RT_CHECKS)
#include "tests/unit/realtime_rules/RealtimeChecker.h"
#endif

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace quenlar::engine {
namespace {

constexpr int kThreadsBlock = 512;

class WatchedGain final : public juce::AudioPluginInstance::HostedParameter {
public:
    float getValue() const override { return value.load(); }
    void setValue(float v) override { value.store(v); }
    float getDefaultValue() const override { return 0.5f; }
    juce::String getName(int) const override { return "Gain"; }
    juce::String getLabel() const override { return {}; }
    float getValueForText(const juce::String& text) const override { return text.getFloatValue(); }
    juce::String getParameterID() const override { return "gain"; }

    std::atomic<float> value{0.5f};
};

// A mono or stereo gain (2 * value) that counts the calls made into it while
// another call into it is in progress. Each call stays inside a while, so that
// a call from another thread, if the host lets one through, lands in it.
class WatchedPlugin final : public BareProcessor<juce::AudioPluginInstance> {
public:
    explicit WatchedPlugin(const juce::AudioChannelSet& channels)
        : BareProcessor(BusesProperties().withInput("In", channels, true).withOutput("Out", channels, true)) {
        auto parameter = std::make_unique<WatchedGain>();
        gain = parameter.get();
        addHostedParameter(std::move(parameter));
    }

    std::atomic<int> overlaps{0};
    std::atomic<int> calls{0};
    WatchedGain* gain = nullptr;

    void fillInPluginDescription(juce::PluginDescription& d) const override { d.name = "Watched"; }
    const juce::String getName() const override { return "Watched"; }
    void prepareToPlay(double, int) override { const Visit visit(*this); }
    void releaseResources() override { const Visit visit(*this); }
    void reset() override { const Visit visit(*this); }
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override {
        const Visit visit(*this);
        const float scale = 2.0f * gain->value.load();
        // The plugin's own memory, as a plugin's filter states are: written by every block.
        for (int c = 0; c < buffer.getNumChannels(); ++c) {
            float* data = buffer.getWritePointer(c);
            for (int i = 0; i < buffer.getNumSamples(); ++i) {
                data[i] *= scale;
                lastSample.store(data[i], std::memory_order_relaxed);
            }
        }
    }
    // Read beside the blocks, as VST3 lets a host read a state while the
    // plugin processes: what it reads is the plugin's own atomics.
    void getStateInformation(juce::MemoryBlock& out) override {
        for (int i = 0; i < 2000; ++i)
            spin.fetch_add(1, std::memory_order_relaxed);
        const float state[2] = {gain->value.load(), lastSample.load(std::memory_order_relaxed)};
        out.replaceAll(state, sizeof state);
    }
    void setStateInformation(const void* data, int size) override {
        const Visit visit(*this);
        float state[2]{};
        if (size != static_cast<int>(sizeof state))
            return;
        std::memcpy(state, data, sizeof state);
        gain->value.store(state[0]);
        lastSample.store(state[1], std::memory_order_relaxed);
    }

private:
    struct Visit {
        explicit Visit(WatchedPlugin& plugin) : plugin_(plugin) {
            if (plugin_.inside.fetch_add(1) != 0)
                plugin_.overlaps.fetch_add(1);
            plugin_.calls.fetch_add(1);
            // A call's own time: long enough that another thread's call falls into it.
            for (int i = 0; i < 2000; ++i)
                plugin_.spin.fetch_add(1, std::memory_order_relaxed);
        }
        ~Visit() { plugin_.inside.fetch_sub(1); }
        WatchedPlugin& plugin_;
    };

    std::atomic<int> inside{0};
    std::atomic<int> spin{0};
    std::atomic<float> lastSample{0.0f}; // written by every block, read by a state read beside them
};

class PluginDspThreadsTest : public WithMessageThread {
protected:
    struct Made {
        std::shared_ptr<PluginDsp> dsp;
        std::vector<WatchedPlugin*> plugins;
    };

    static Made monoPair() {
        auto first = std::make_unique<WatchedPlugin>(juce::AudioChannelSet::mono());
        auto second = std::make_unique<WatchedPlugin>(juce::AudioChannelSet::mono());
        Made made;
        made.plugins = {first.get(), second.get()};
        made.dsp = std::make_shared<PluginDsp>(
            std::make_unique<StereoAdaptedPlugin>(StereoAdaptedPlugin::Fit::dualMono, std::move(first), std::move(second)),
            "watched-mono");
        return made;
    }

    static Made plain() {
        auto plugin = std::make_unique<WatchedPlugin>(juce::AudioChannelSet::stereo());
        Made made;
        made.plugins = {plugin.get()};
        made.dsp = std::make_shared<PluginDsp>(std::move(plugin), "watched");
        return made;
    }

    // One thread plays the processor block after block (never waiting), while
    // this one makes `rounds` of state reads, parameter changes and state
    // restores. Returns the blocks played.
    static long playWhileTheStateIsRead(PluginDsp& dsp, int rounds) {
        std::atomic<bool> stop{false};
        std::atomic<long> blocks{0};
        std::thread player([&] {
            std::array<std::vector<float>, 2> data{std::vector<float>(kThreadsBlock), std::vector<float>(kThreadsBlock)};
            float* channels[] = {data[0].data(), data[1].data()};
            while (!stop.load()) {
                std::fill(data[0].begin(), data[0].end(), 0.25f);
                std::fill(data[1].begin(), data[1].end(), -0.25f);
                dsp.process(channels, 2, kThreadsBlock);
                blocks.fetch_add(1);
            }
        });
        // The playing thread is under way before the first state read.
        while (blocks.load() < 4)
            std::this_thread::yield();
        for (int i = 0; i < rounds; ++i) {
            EXPECT_TRUE(dsp.setParam("Gain", i % 2 == 0 ? 0.25f : 0.75f));
            const std::string state = dsp.getStateBase64();
            dsp.setStateBase64(state);
            (void)dsp.params();
        }
        const long before = blocks.load();
        // It is still making blocks: nothing held it.
        while (blocks.load() < before + 4)
            std::this_thread::yield();
        stop.store(true);
        player.join();
        return blocks.load();
    }
};

// While one thread plays the processor back to back, the main thread reads
// its state and values again and again, as a front end polling
// "session.getInsertState" and a save loop do, with a gain change before each
// read: no block passes through unprocessed (every block plays one of the
// gains set, never the input as it came), and each read holds the gain just set.
TEST_F(PluginDspThreadsTest, ReadingTheStatePassesNoBlockThrough) {
    constexpr float kInput = 0.25f;
    constexpr std::array<float, 2> kGains{0.25f, 0.75f}; // normalised: each plays twice that
    for (Made made : {plain(), monoPair()}) {
        SCOPED_TRACE(made.plugins.size());
        PluginDsp& dsp = *made.dsp;
        dsp.prepare(48000.0, 8192);
        ASSERT_TRUE(dsp.setParam("Gain", kGains[0]));
        std::atomic<bool> stop{false};
        std::atomic<long> blocks{0};
        std::atomic<long> dry{0};
        std::thread player([&] {
            std::array<std::vector<float>, 2> data{std::vector<float>(kThreadsBlock),
                                                   std::vector<float>(kThreadsBlock)};
            float* channels[] = {data[0].data(), data[1].data()};
            const RealtimeScope realtime;
            while (!stop.load()) {
                std::fill(data[0].begin(), data[0].end(), kInput);
                std::fill(data[1].begin(), data[1].end(), kInput);
                dsp.process(channels, 2, kThreadsBlock);
                if (data[0][kThreadsBlock - 1] == kInput || data[1][kThreadsBlock - 1] == kInput)
                    dry.fetch_add(1);
                blocks.fetch_add(1);
            }
        });
        while (blocks.load() < 4)
            std::this_thread::yield();
#if defined(QUENLAR_RT_CHECKS)
        rtcheck::reset();
#endif
        for (int i = 0; i < 400; ++i) {
            const float gain = kGains[static_cast<std::size_t>(i) % kGains.size()];
            ASSERT_TRUE(dsp.setParam("Gain", gain));
            juce::MemoryBlock state;
            ASSERT_TRUE(state.fromBase64Encoding(dsp.getStateBase64()));
            ASSERT_EQ(state.getSize(), 2 * sizeof(float));
            EXPECT_EQ(static_cast<const float*>(state.getData())[0], gain) << i;
            EXPECT_EQ(dsp.params().value("0", -1.0f), gain) << i; // keyed by index: the parameter has no ID JUCE reads
        }
        const long before = blocks.load();
        while (blocks.load() < before + 4)
            std::this_thread::yield();
        stop.store(true);
        player.join();
#if defined(QUENLAR_RT_CHECKS)
        const rtcheck::Counts counts = rtcheck::counts();
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.frees, 0);
        EXPECT_EQ(counts.lockWaits, 0);
#endif
        EXPECT_EQ(dry.load(), 0) << "of " << blocks.load() << " blocks";
        for (WatchedPlugin* plugin : made.plugins)
            EXPECT_EQ(plugin->overlaps.load(), 0);
    }
}

// Reads polled back to back from before playback starts: a read that finds
// no blocks coming holds the plugin, and blocks that arrive meanwhile pass
// through. A read begun once blocks have come goes beside them: no block that
// begins after it passes through (never a chain of blocks passed through
// while each found the next read holding the plugin).
TEST_F(PluginDspThreadsTest, ReadsPolledFromBeforePlaybackHoldTheBlocksOnlyUntilTheyCome) {
    constexpr float kInput = 0.25f;
    constexpr int kBlocks = 400;
    for (Made made : {plain(), monoPair()}) {
        SCOPED_TRACE(made.plugins.size());
        PluginDsp& dsp = *made.dsp;
        dsp.prepare(48000.0, 8192);
        ASSERT_TRUE(dsp.setParam("Gain", 0.25f));
        std::atomic<bool> reading{false};
        std::atomic<bool> stop{false};
        std::atomic<int> blocks{0};
        // Set by the reader between two reads once a block has come: every read from then on is begun after it.
        std::atomic<bool> readsAfterBlocks{false};
        long dryAfter = 0;
        std::thread player([&] {
            std::array<std::vector<float>, 2> data{std::vector<float>(kThreadsBlock),
                                                   std::vector<float>(kThreadsBlock)};
            float* channels[] = {data[0].data(), data[1].data()};
            while (!reading.load())
                std::this_thread::yield();
            for (int block = 0; block < kBlocks; ++block) {
                std::fill(data[0].begin(), data[0].end(), kInput);
                std::fill(data[1].begin(), data[1].end(), kInput);
                const bool after = readsAfterBlocks.load();
                dsp.process(channels, 2, kThreadsBlock);
                if (after && (data[0][kThreadsBlock - 1] == kInput || data[1][kThreadsBlock - 1] == kInput))
                    ++dryAfter;
                blocks.fetch_add(1);
                // A device's period: the reads run between the blocks as they would.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            stop.store(true);
        });
        while (!stop.load()) {
            if (blocks.load() > 0)
                readsAfterBlocks.store(true);
            juce::MemoryBlock state;
            ASSERT_TRUE(state.fromBase64Encoding(dsp.getStateBase64()));
            reading.store(true);
        }
        player.join();
        EXPECT_EQ(dryAfter, 0) << "of " << kBlocks << " blocks";
    }
}

TEST_F(PluginDspThreadsTest, AMonoPairIsNeverCalledFromTwoThreadsAtOnce) {
    Made made = monoPair();
    made.dsp->prepare(48000.0, 8192);
    EXPECT_GT(playWhileTheStateIsRead(*made.dsp, 400), 0);
    for (WatchedPlugin* plugin : made.plugins) {
        EXPECT_GT(plugin->calls.load(), 0);
        EXPECT_EQ(plugin->overlaps.load(), 0);
    }
    // Both sides still play the last gain set (0.75 of 0..1, twice that).
    std::array<std::vector<float>, 2> data{std::vector<float>(kThreadsBlock, 0.25f), std::vector<float>(kThreadsBlock, -0.25f)};
    float* channels[] = {data[0].data(), data[1].data()};
    made.dsp->process(channels, 2, kThreadsBlock);
    EXPECT_FLOAT_EQ(data[0][kThreadsBlock - 1], 0.25f * 1.5f);
    EXPECT_FLOAT_EQ(data[1][kThreadsBlock - 1], -0.25f * 1.5f);
}

TEST_F(PluginDspThreadsTest, APlainInstanceIsNeverCalledFromTwoThreadsAtOnce) {
    Made made = plain();
    made.dsp->prepare(48000.0, 8192);
    EXPECT_GT(playWhileTheStateIsRead(*made.dsp, 400), 0);
    EXPECT_GT(made.plugins[0]->calls.load(), 0);
    EXPECT_EQ(made.plugins[0]->overlaps.load(), 0);
}

} // namespace
} // namespace quenlar::engine
