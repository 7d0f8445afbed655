// The device service in front of the real engine: once blocks stop (a pump has
// returned, or "audio.stop" has detached the callback from a running device),
// the block path's mark on the graph is gone, so every publication frees the
// graph it replaces at once instead of keeping it and waiting for the mark.
// And the pump's samples are the same, bit for bit, with one mix thread as with
// the default pool.
#include "engine/engine_core/EngineCore.h"
#include "engine/juce_audio_service/JuceAudioService.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "tests/unit/assets/AssetFixtures.h"
#include "tests/unit/juce_audio_service/AudioServiceTestSupport.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

namespace quenlar::engine {

// The core and the service befriend these names.
struct JuceAudioServiceTestAccess {
    // Before the first device is opened: the manager then lists only this type.
    static void addDeviceType(JuceAudioService& service, std::unique_ptr<juce::AudioIODeviceType> type) {
        service.deviceManager.addAudioDeviceType(std::move(type));
    }
};

namespace testing {
namespace {

// A stereo output device whose own thread calls the device manager with
// 64-sample blocks about every millisecond while it is started.
class ClockedDevice : public DescribedDevice {
public:
    ClockedDevice() : DescribedDevice(2, 0, 44100.0, 64) {}
    ~ClockedDevice() override { stop(); }

    void start(juce::AudioIODeviceCallback* callback) override {
        stop();
        running = true;
        thread = std::thread([this, callback] {
            callback->audioDeviceAboutToStart(this);
            std::vector<float> left(64), right(64);
            float* outs[2] = {left.data(), right.data()};
            while (running) {
                callback->audioDeviceIOCallbackWithContext(nullptr, 0, outs, 2, 64, {});
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            callback->audioDeviceStopped();
        });
    }
    void stop() override {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    bool isPlaying() override { return thread.joinable(); }

private:
    std::atomic<bool> running{false};
    std::thread thread;
};

class ClockedDeviceType : public juce::AudioIODeviceType {
public:
    ClockedDeviceType() : juce::AudioIODeviceType("Clocked") {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool wantInputNames) const override {
        return wantInputNames ? juce::StringArray() : juce::StringArray("described");
    }
    int getDefaultDeviceIndex(bool forInput) const override { return forInput ? -1 : 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool asInput) const override {
        return device != nullptr && !asInput ? 0 : -1;
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String&) override {
        return outputName == "described" ? new ClockedDevice() : nullptr;
    }
};

class ServiceWithEngineTest : public ::testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI juce;
    EngineCore core{nullptr};
    JuceAudioService service{&core};
    std::string trackId;

    void SetUp() override {
        std::string code, message;
        trackId = runEditRow(core, "addTrack", {{"name", "t"}}, code, message)["trackId"];
        ASSERT_EQ(code, "") << message;
    }

    // 50 edits that each publish a graph: every one frees the graph it replaced.
    void expectEditsFreeWhatTheyReplace() {
        for (int i = 0; i < 50; ++i) {
            std::string code, message;
            runEditRow(core, "setTrackArmed", {{"trackId", trackId}, {"armed", i % 2 == 0}}, code, message);
            ASSERT_EQ(code, "") << message;
            ASSERT_EQ(EngineCoreTestAccess::retiredGraphs(core), 0u) << "edit " << i;
        }
    }
};

TEST_F(ServiceWithEngineTest, AfterAPumpEditsFreeTheGraphsTheyReplace) {
    runMethod(core, "transport.play");
    std::string code, message;
    runAudio(service, "testPump", {{"blocks", 4}}, code, message);
    ASSERT_EQ(code, "") << message;
    runMethod(core, "transport.stop");
    expectEditsFreeWhatTheyReplace();
}

TEST_F(ServiceWithEngineTest, AfterAudioStopEditsFreeTheGraphsTheyReplace) {
    JuceAudioServiceTestAccess::addDeviceType(service, std::make_unique<ClockedDeviceType>());
    std::string code, message;
    ASSERT_EQ(service.start(code, message)["running"], true) << code << " " << message;
    runMethod(core, "transport.play");
    // Wait (at most ten seconds) until the device has run some blocks through the engine.
    for (int i = 0; i < 1000 && service.getState()["callbacks"].get<std::uint64_t>() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(service.getState()["callbacks"].get<std::uint64_t>(), 20u);
    EXPECT_EQ(service.stop()["running"], false);
    runMethod(core, "transport.stop");
    expectEditsFreeWhatTheyReplace();
}

// The engine's block path, with every output block kept.
class CapturingProcessor final : public IRealtimeProcessor {
public:
    explicit CapturingProcessor(EngineCore& core) : core(core) {}
    void processBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                      const HardwareLayout* layout) override {
        core.processBlock(ins, numIns, outs, numOuts, numSamples, layout);
        captured.resize(static_cast<std::size_t>(numOuts));
        for (int c = 0; c < numOuts; ++c)
            captured[static_cast<std::size_t>(c)].insert(captured[static_cast<std::size_t>(c)].end(), outs[c],
                                                         outs[c] + numSamples);
    }
    void blocksStopped() noexcept override { core.blocksStopped(); }

    EngineCore& core;
    std::vector<std::vector<float>> captured;
};

TEST(MixThreads, OneThreadAndTheDefaultPoolPumpTheSameSamples) {
    // 48 tracks of one looping sine clip, each with its own gain, pan and a
    // reverb or a compressor: enough work per block that the default pool spreads it.
    juce::ScopedJuceInitialiser_GUI juce;
    TempDir dir;
    const std::string wav = dir.file("loop.wav");
    writeWav(wav, 44100.0, {sine(441.0, 44100.0, 44100, 0.3f), sine(662.0, 44100.0, 44100, 0.3f)}, true);
    json tracks = json::array();
    for (int i = 0; i < 48; ++i) {
        const std::string n = std::to_string(i);
        tracks.push_back({{"id", "t" + n},
                          {"gain", 0.02 + 0.001 * i},
                          {"pan", -0.9 + 0.04 * i},
                          {"clips", json::array({{{"id", "c" + n}, {"kind", "audio"}, {"filePath", wav},
                                                  {"timelineStartSample", 37 * i}, {"sourceOffsetSamples", 0},
                                                  {"lengthSamples", 44100 - 37 * i}}})},
                          {"inserts", json::array({{{"id", "fx" + n},
                                                    {"type", i % 2 == 0 ? "reverb" : "compressor"},
                                                    {"params", json::object()}}})}});
    }
    const std::string project = dir.file("mix.qnl");
    std::ofstream(project) << json{{"schemaVersion", 24}, {"sampleRate", 44100}, {"tracks", tracks}}.dump();

    ScopedEnv testMode("QUENLAR_TEST_MODE", "1");
    ScopedEnv cache("QUENLAR_CACHE_DIR", dir.file("cache"));
    std::vector<std::vector<float>> pumped[2];
    std::uint64_t parallelSets[2] = {0, 0};
    int workers[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        ScopedEnv threads("QUENLAR_MIX_THREADS", k == 0 ? std::optional<std::string>("1") : std::nullopt);
        EngineCore core{nullptr};
        CapturingProcessor capture(core);
        JuceAudioService service(&capture);
        std::string code, message;
        runMethod(core, "session.load", {{"path", project}}, code, message);
        ASSERT_EQ(code, "") << message;
        runMethod(core, "transport.play");
        runAudio(service, "testPump", {{"blocks", 120}, {"blockSize", 512}, {"channels", 4}}, code, message);
        ASSERT_EQ(code, "") << message;
        pumped[k] = capture.captured;
        parallelSets[k] = EngineCoreTestAccess::pool(core).parallelSets();
        workers[k] = EngineCoreTestAccess::pool(core).workerCount();
    }
    ASSERT_EQ(pumped[0].size(), 4u);
    ASSERT_EQ(pumped[1].size(), 4u);
    for (std::size_t c = 0; c < 4; ++c) {
        ASSERT_EQ(pumped[0][c].size(), 120u * 512u);
        ASSERT_EQ(pumped[1][c].size(), pumped[0][c].size());
        EXPECT_EQ(std::memcmp(pumped[0][c].data(), pumped[1][c].data(), pumped[0][c].size() * sizeof(float)), 0)
            << "channel " << c;
    }
    float peak = 0.0f;
    for (float v : pumped[0][0])
        peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.0f);
    EXPECT_EQ(workers[0], 0);
    EXPECT_EQ(parallelSets[0], 0u);
    if (workers[1] > 0)
        EXPECT_GT(parallelSets[1], 0u) << "the default pool never spread a pass";
}

} // namespace
} // namespace testing
} // namespace quenlar::engine
