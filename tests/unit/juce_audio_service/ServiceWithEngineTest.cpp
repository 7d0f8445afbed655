// The device service in front of the real engine: once blocks stop (a pump has
// returned, or "audio.stop" has detached the callback from a running device),
// the block path's mark on the graph is gone, so every publication frees the
// graph it replaces at once instead of keeping it and waiting for the mark.
// And the pump's samples are the same, bit for bit, with one mix thread as with
// the default pool.
#include "engine/dispatcher/Dispatcher.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/juce_audio_service/JuceAudioService.h"
#include "engine/mix_worker_pool/MixWorkerPool.h"
#include "tests/unit/assets/AssetFixtures.h"
#include "tests/unit/juce_audio_service/AudioServiceTestSupport.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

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
    static void setPortWatch(JuceAudioService& service, JuceAudioService::InputPortWatch* watch) {
        service.portWatch = watch;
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
    // Whether the default pool spreads a pass is its cost model's call, made from
    // measured times (on two CPUs it may keep every pass on the caller); the mixer
    // tests with a pool that spreads every set show that spread passes give the
    // same samples. What holds here, whatever it decided, is the same output.
    RecordProperty("defaultPoolWorkers", workers[1]);
    RecordProperty("defaultPoolParallelSets", static_cast<int>(parallelSets[1]));
}

// Two inputs and two outputs. Its thread hands the device manager the inputs it
// holds active as two constant signals, 0.25 on the first and -0.5 on the
// second. Like a JACK device it keeps the inputs it last found connected (here
// only the first) until it is told to read its ports again, which restarts it.
class PortsDevice : public DescribedDevice {
public:
    PortsDevice() : DescribedDevice(2, 2, 44100.0, 64) { activeIn.setBit(0); }
    ~PortsDevice() override { stop(); }

    void start(juce::AudioIODeviceCallback* newCallback) override {
        stop();
        callback = newCallback;
        running = true;
        thread = std::thread([this] {
            callback->audioDeviceAboutToStart(this);
            std::vector<float> first(64, 0.25f), second(64, -0.5f), left(64), right(64);
            const float* ins[2] = {};
            int numIns = 0;
            if (activeIn[0])
                ins[numIns++] = first.data();
            if (activeIn[1])
                ins[numIns++] = second.data();
            float* outs[2] = {left.data(), right.data()};
            while (running) {
                callback->audioDeviceIOCallbackWithContext(ins, numIns, outs, 2, 64, {});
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
    juce::BigInteger getActiveInputChannels() const override { return activeIn; }

    // Reads the ports again: both have a source. Message thread.
    void rereadPorts() {
        juce::AudioIODeviceCallback* wasRunning = isPlaying() ? callback : nullptr;
        stop();
        activeIn.setRange(0, 2, true);
        if (wasRunning != nullptr)
            start(wasRunning);
    }

private:
    juce::BigInteger activeIn; // main (message) thread
    juce::AudioIODeviceCallback* callback = nullptr;
    std::atomic<bool> running{false};
    std::thread thread;
};

class PortsDeviceType : public juce::AudioIODeviceType {
public:
    explicit PortsDeviceType(PortsDevice*& made) : juce::AudioIODeviceType("Ports"), made(made) {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool) const override { return juce::StringArray("described"); }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    int getIndexOfDevice(juce::AudioIODevice* device, bool) const override { return device != nullptr ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice(const juce::String& outputName, const juce::String& inputName) override {
        if (outputName != "described" && inputName != "described")
            return nullptr;
        made = new PortsDevice();
        return made;
    }

private:
    PortsDevice*& made;
};

// Both ports have a source; asked to, the device reads them again on the message loop, as
// a JACK device does when a port-connection notification reaches it.
class PortsWatch final : public JuceAudioService::InputPortWatch {
public:
    explicit PortsWatch(PortsDevice*& device) : device(device) {}
    std::vector<int> connectedInputs() override { return {2}; }
    void askDeviceToReread() override {
        ++asks;
        juce::MessageManager::callAsync([d = device] { d->rereadPorts(); });
    }
    int asks = 0;

private:
    PortsDevice*& device;
};

// The dispatcher's answer's result, or the refusal as a test failure.
json dispatched(Dispatcher& dispatcher, const char* method, const json& params = json::object()) {
    bridge::Request request;
    request.id = "r";
    request.method = method;
    request.params = params;
    const json response = json::parse(dispatcher.dispatch(request).response);
    EXPECT_TRUE(response.value("ok", false)) << method << ": " << response.dump();
    return response.value("result", json());
}

TEST(TakeInputs, ATakeStartsOnEveryInputTheDevicesPortsHave) {
    juce::ScopedJuceInitialiser_GUI juce;
    TempDir dir;
    ScopedEnv cache("QUENLAR_CACHE_DIR", dir.file("cache"));
    EngineCore core{nullptr};
    JuceAudioService service(&core);
    PortsDevice* device = nullptr;
    JuceAudioServiceTestAccess::addDeviceType(service, std::make_unique<PortsDeviceType>(device));
    PortsWatch watch(device);
    JuceAudioServiceTestAccess::setPortWatch(service, &watch);
    Dispatcher dispatcher(&service, &core);
    dispatched(dispatcher, "engine.hello", {{"protocolVersions", json::array({1u})}});
    ASSERT_EQ(dispatched(dispatcher, "audio.start")["inputChannels"], 1); // the device's stale view
    ASSERT_NE(device, nullptr);
    const std::string track = dispatched(dispatcher, "session.addTrack", {{"name", "in"}})["trackId"];
    dispatched(dispatcher, "session.setTrackArmed", {{"trackId", track}, {"armed", true}, {"inputChannel", 0}});

    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE(take);
        dispatched(dispatcher, "transport.record", {{"takeDir", dir.path()}, {"punchInSample", 0}});
        // The first take made the device read its ports; the second finds them up to date.
        EXPECT_EQ(watch.asks, 1);
        EXPECT_EQ(service.getState()["inputChannels"], 2);
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (dispatched(dispatcher, "transport.getState")["positionSamples"].get<std::int64_t>() < 4096 &&
               std::chrono::steady_clock::now() < bound)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const json takes = dispatched(dispatcher, "transport.stop")["recordedTakes"];
        ASSERT_EQ(takes.size(), 1u);
        ASSERT_GE(takes[0]["lengthSamples"].get<std::int64_t>(), 4096);

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader(
            formats.createReaderFor(juce::File(juce::String(takes[0]["filePath"].get<std::string>()))));
        ASSERT_NE(reader, nullptr);
        ASSERT_EQ(reader->numChannels, 2u);
        juce::AudioBuffer<float> samples(2, static_cast<int>(reader->lengthInSamples));
        ASSERT_TRUE(reader->read(&samples, 0, samples.getNumSamples(), 0, true, true));
        int unlike = 0;
        for (int i = 0; i < samples.getNumSamples(); ++i)
            unlike += (samples.getSample(0, i) != 0.25f) + (samples.getSample(1, i) != -0.5f);
        EXPECT_EQ(unlike, 0) << "samples not from their own input";
        dispatched(dispatcher, "transport.locate", {{"positionSamples", 0}});
    }
    dispatched(dispatcher, "audio.stop");
}

} // namespace
} // namespace testing
} // namespace quenlar::engine
