// The device service in front of the real engine: once blocks stop (a pump has
// returned, or "audio.stop" has detached the callback from a running device),
// the block path's mark on the graph is gone, so every publication frees the
// graph it replaces at once instead of keeping it and waiting for the mark.
#include "engine/engine_core/EngineCore.h"
#include "engine/juce_audio_service/JuceAudioService.h"
#include "tests/unit/juce_audio_service/AudioServiceTestSupport.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
        trackId = core.editCommand("addTrack", {{"name", "t"}}, code, message)["trackId"];
        ASSERT_EQ(code, "") << message;
    }

    // 50 edits that each publish a graph: every one frees the graph it replaced.
    void expectEditsFreeWhatTheyReplace() {
        for (int i = 0; i < 50; ++i) {
            std::string code, message;
            core.editCommand("setTrackArmed", {{"trackId", trackId}, {"armed", i % 2 == 0}}, code, message);
            ASSERT_EQ(code, "") << message;
            ASSERT_EQ(EngineCoreTestAccess::retiredGraphs(core), 0u) << "edit " << i;
        }
    }
};

TEST_F(ServiceWithEngineTest, AfterAPumpEditsFreeTheGraphsTheyReplace) {
    core.transportPlay();
    std::string code, message;
    service.testPump({{"blocks", 4}}, code, message);
    ASSERT_EQ(code, "") << message;
    core.transportStop();
    expectEditsFreeWhatTheyReplace();
}

TEST_F(ServiceWithEngineTest, AfterAudioStopEditsFreeTheGraphsTheyReplace) {
    JuceAudioServiceTestAccess::addDeviceType(service, std::make_unique<ClockedDeviceType>());
    std::string code, message;
    ASSERT_EQ(service.start(code, message)["running"], true) << code << " " << message;
    core.transportPlay();
    // Wait (at most ten seconds) until the device has run some blocks through the engine.
    for (int i = 0; i < 1000 && service.getState()["callbacks"].get<std::uint64_t>() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(service.getState()["callbacks"].get<std::uint64_t>(), 20u);
    EXPECT_EQ(service.stop()["running"], false);
    core.transportStop();
    expectEditsFreeWhatTheyReplace();
}

} // namespace
} // namespace testing
} // namespace quenlar::engine
