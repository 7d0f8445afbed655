#pragma once
// The engine's audio device service: opens and configures the device, keeps the
// table of where the main and hardware output pairs sit among the device's
// channels, and calls the real-time processor for every device block. Request
// operations run on the main thread (JuceAudioService.cpp; the "audio." commands
// that read their params and call them are AudioCommands.cpp); the block path
// runs on the device's audio thread, or on the main thread for the test pump
// (JuceAudioServiceBlock.cpp).

#include "engine/model/IRealtimeProcessor.h"

#include <nlohmann/json.hpp>

#include <juce_audio_devices/juce_audio_devices.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

class JuceAudioService : public juce::AudioIODeviceCallback {
public:
    // What "audio.configure" asks of the device; an empty member keeps the device's setting.
    struct DeviceRequest {
        std::optional<std::string> outputDevice;
        std::optional<std::string> inputDevice;
        std::optional<double> sampleRate;
        std::optional<int> bufferSize;
    };

    // Opens no device.
    explicit JuceAudioService(IRealtimeProcessor* processor);
    // Detaches the callback when attached, then closes the device.
    ~JuceAudioService() override;

    JuceAudioService(const JuceAudioService&) = delete;
    JuceAudioService& operator=(const JuceAudioService&) = delete;

    // The request side: main thread, except meterSnapshot (meter thread). Each
    // answer is what the command replies; an operation that can fail sets code
    // and message (empty on entry).
    json getDevices();
    json getState();
    // Applies the request and then the output channel (`requestedChannel`, or
    // the stored one for -1). After ensureInitialised succeeded.
    json configure(const DeviceRequest& request, std::int64_t requestedChannel, std::string& code,
                   std::string& message);
    json start(std::string& code, std::string& message);
    json stop();
    // Test tone settings: the frequency is held to 20..20000 Hz, the gain to at
    // most 0 dB (below -60 dB: a level of 0.001). enableTestTone answers the tone's state.
    void setTestToneFrequency(float hz);
    void setTestToneGainDb(float gainDb);
    json enableTestTone(bool enabled);
    json setInputMonitor(bool enabled);
    // The device part of "audio.meters"; null while no device callback is attached. Meter thread.
    json meterSnapshot();
    // Whether the device calls the block path now.
    bool callbackAttachedNow() const { return callbackAttached.load(); }
    // Runs `blocks` blocks (at most a cap, none below 1) of `blockSize` samples
    // (held to 16..8192) over `channels` outputs through the block path on the
    // calling thread, at 44.1 kHz, without a device. Only while no callback is attached.
    json testPump(std::int64_t blocks, std::int64_t blockSize, int channels);

    // juce::AudioIODeviceCallback: the block runs on the audio thread; the start
    // and stop notifications on the thread that (re)starts the device.
    void audioDeviceIOCallbackWithContext(const float* const* ins, int numIns, float* const* outs, int numOuts,
                                          int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart(juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    // Opens the default device on first need; a call after an attempt that opened
    // no device tries again (with freshly scanned device lists). Main thread.
    bool ensureInitialised(std::string& code, std::string& message);
    // Enables the main pair (first channel `requestedChannel`, or the stored one
    // for -1) and the session's hardware pairs on the device, and refreshes the
    // layout. Without a device it does nothing and succeeds. Main thread.
    bool applyChannelLayout(std::int64_t requestedChannel, std::string& code, std::string& message);
    // Computes the layout from the enabled output set. Main thread.
    void publishPackedTable(const juce::BigInteger& enabledOutputs, int mainChannel, int numDeviceOutputs);
    // The session's hardware output pairs (bit k: channels 2k, 2k+1); re-selects the
    // device's channels when the mask changes. Main thread, under the core mutex.
    void setSessionPairs(unsigned mask);

    // The layout the next block will use (a copy). Any thread.
    HardwareLayout currentLayout() const noexcept;
    // Runs the message loop until the device's active outputs are the ones the last
    // layout enabled, for at most a few seconds. Main thread, without the core mutex.
    void awaitEnabledOutputs();

    // Where the service learns how many of the device's inputs have a source
    // apart from the device, and asks the device to read its ports again.
    class InputPortWatch {
    public:
        virtual ~InputPortWatch() = default;
        // Candidate counts of connected inputs (one per device client that could
        // be this engine's); empty when unknown.
        virtual std::vector<int> connectedInputs() = 0;
        // Makes the device read its ports again on the message loop.
        virtual void askDeviceToReread() = 0;
    };
    // Before a take starts: when the running device reports fewer or more
    // active inputs than its ports have sources (a JACK device that read its
    // ports before a new connection showed), makes it read them again and runs
    // the message loop until it reports them, for at most two seconds, so a take
    // never starts on a stale set of inputs. JACK devices only (or the watch a
    // test set). Main thread, without the core mutex.
    void refreshActiveInputs();

private:
    friend struct JuceAudioServiceTestAccess; // unit tests hand the device manager a device type of their own

    // Block path (JuceAudioServiceBlock.cpp).
    const float* const* maybeInjectInput(const float* const* ins, int& numIns, int numSamples) noexcept;
    void processAudioBlock(const float* const* ins, int numIns, float* const* outs, int numOuts, int numSamples,
                           const HardwareLayout* layout) noexcept;
    // Makes the injected-input buffers hold at least `samples` per channel. Never
    // called while a block runs.
    void sizeTestInput(int samples);

    InputPortWatch* portWatch = nullptr; // set by tests; otherwise JACK devices use the JACK graph

    IRealtimeProcessor* processor; // not owned
    juce::AudioDeviceManager deviceManager;
    bool initialised = false;                // a default device has been opened
    bool initialiseAttempted = false;        // a failed attempt makes the next one rescan the devices
    std::atomic<bool> callbackAttached{false}; // main thread writes; meter thread reads
    int outputChannel = 0;                   // first device channel of the main pair; even
    std::uint32_t sessionPairs = 0;          // bit k: the session uses hardware pair k
    juce::BigInteger enabledOutputs;         // the device channels the last layout enabled
    // HardwareLayout as nine values: main pair index, then the eight hardware
    // pairs. Written by the main thread, copied by the block path at each block.
    std::array<std::atomic<std::int32_t>, 9> layout;

    // Test signals: written by the main thread, read by the block path.
    std::atomic<bool> testToneEnabled{false};
    std::atomic<float> testToneHz{440.0f};
    std::atomic<float> testToneLevel{0.1f};
    std::atomic<bool> inputMonitor{false};

    // Device meters and counters: written by the block path, read by the meter
    // thread and "audio.getState".
    std::array<std::atomic<float>, 2> outPeak{};
    std::array<std::atomic<float>, 2> outRms{};
    std::array<std::atomic<float>, 2> inPeak{};
    std::atomic<std::uint64_t> xruns{0};
    std::atomic<std::uint64_t> callbacks{0};

    // Owned by whichever thread runs the block path (set at device start or by the pump).
    double tonePhase = 0.0;     // radians
    double sampleRate = 44100.0; // rate of the test signals
    double blockSeconds = 0.0;   // buffer duration of the running device; 0 counts no overrun
    float toneGain = 0.0f;
    float monitorGain = 0.0f;
    // Injected stereo test input: two channels of testInputCapacity samples.
    std::vector<float> testInput;
    int testInputCapacity = 0;
    const float* testInputChannels[2] = {nullptr, nullptr};
    double testInputPhase = 0.0;
    // QUENLAR_TEST_INPUT_TONE_HZ, read when the service is built: the test input
    // replaces the device input while it is set.
    bool injectTestInput = false;
    double testInputHz = 0.0;
};

} // namespace quenlar::engine
