// JuceAudioService: the request side (device selection, channel layout, test
// signal settings, meter snapshots and the test pump). Main thread, except
// meterSnapshot (meter thread).
#include "engine/juce_audio_service/JuceAudioService.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonNumbers.h"
#include "engine/juce_audio_service/AudioMessages.h"
#include "engine/platform/JackPorts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quenlar::engine {

namespace {

namespace msg = audio_msg;

// Largest block the test pump runs, and the smallest per-channel capacity of the injected test
// input, so the input buffers are always at least this long.
constexpr int kMaxBlock = 8192;
// Pair k covers device channels 2k and 2k+1; bits 0..7 of sessionPairs and layout slots 1..8 map
// to these pairs.
constexpr int kHardwarePairs = 8;
// The test pump runs on the main thread and blocks every request while it runs;
// a larger count is cut to this many blocks (about 25 minutes of audio at the
// default block of 512 samples and 44.1 kHz).
constexpr std::int64_t kMaxPumpBlocks = 131072;

// Copies JUCE names into a JSON array of UTF-8 strings, in their order.
json stringArray(const juce::StringArray& names) {
    json out = json::array();
    for (const juce::String& name : names)
        out.push_back(name.toStdString());
    return out;
}

// Counts the set bits under `limit`, which gives a channel's position among the enabled channels.
// For example, with enabled {0,1,4,5} and limit 4, the result is 2.
int countBelow(const juce::BigInteger& bits, int limit) {
    int n = 0;
    for (int i = 0; i < limit; ++i)
        if (bits[i])
            ++n;
    return n;
}

} // namespace

// Starts with the main pair at index 0 and every hardware pair unused (-1), and with all meters at
// zero. The test input is sized before any block can run.
JuceAudioService::JuceAudioService(IRealtimeProcessor* p) : processor(p) {
    layout[0].store(0, std::memory_order_relaxed);
    for (int k = 0; k < kHardwarePairs; ++k)
        layout[1 + k].store(-1, std::memory_order_relaxed);
    for (auto* meters : {&outPeak, &outRms, &inPeak})
        for (auto& m : *meters)
            m.store(0.0f, std::memory_order_relaxed);
    // When this environment variable is present, generated input is fed into the blocks at the
    // frequency it gives.
    if (const char* text = std::getenv("QUENLAR_TEST_INPUT_TONE_HZ")) {
        injectTestInput = true;
        testInputHz = std::strtod(text, nullptr); // no leading number reads as 0
    }
    sizeTestInput(kMaxBlock);
}

// Detaches the callback before closing the device, so no callback runs into a half-closed device.
JuceAudioService::~JuceAudioService() {
    if (callbackAttached.load()) {
        deviceManager.removeAudioCallback(this);
        callbackAttached.store(false);
    }
    deviceManager.closeAudioDevice();
}

// Only grows and never shrinks. Both channels share one vector, with channel 1 starting at
// `samples`. The pointers are set again after each assign because reallocation moves the data. For
// example, 512 becomes 8192, which fits an 8192 capacity and returns; 16384 reallocates 32768
// floats.
void JuceAudioService::sizeTestInput(int samples) {
    samples = std::max(samples, kMaxBlock);
    if (samples <= testInputCapacity)
        return;
    testInput.assign(static_cast<std::size_t>(samples) * 2, 0.0f);
    testInputCapacity = samples;
    testInputChannels[0] = testInput.data();
    testInputChannels[1] = testInput.data() + samples;
}

HardwareLayout JuceAudioService::currentLayout() const noexcept {
    HardwareLayout out;
    out.mainPair = layout[0].load(std::memory_order_relaxed);
    for (int k = 0; k < kHardwarePairs; ++k)
        out.pairs[k] = layout[1 + k].load(std::memory_order_relaxed);
    return out;
}

bool JuceAudioService::ensureInitialised(std::string& code, std::string& message) {
    if (initialised)
        return true;
    if (initialiseAttempted) {
        // Devices may have appeared since (a JACK server started): list them afresh
        // so the default is the first type that now has a device.
        for (juce::AudioIODeviceType* type : deviceManager.getAvailableDeviceTypes())
            type->scanForDevices();
    }
    initialiseAttempted = true;
    // Asks for no input channels and two output channels on the default devices.
    juce::String error = deviceManager.initialiseWithDefaultDevices(0, 2);
    // A JACK server that answers its clients late (a busy machine) lists no device
    // for one scan: before reporting that none is open, the lists are scanned again.
    for (int pauseMs = 100; error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr && pauseMs <= 400;
         pauseMs *= 2) {
        juce::Thread::sleep(pauseMs);
        for (juce::AudioIODeviceType* type : deviceManager.getAvailableDeviceTypes())
            type->scanForDevices();
        error = deviceManager.initialiseWithDefaultDevices(0, 2);
    }
    if (error.isNotEmpty()) {
        code = errors::kDeviceUnusable;
        message = std::string(msg::kOpenDefaultDeviceFailedPrefix) + error.toStdString();
        return false;
    }
    // Without any device there is nothing to remember: the next call tries again.
    if (deviceManager.getCurrentAudioDevice() == nullptr)
        return true;
    initialised = true;
    // Hardware pairs the session reported while no device was open take effect now.
    std::string layoutCode, layoutMessage;
    // Its refusal is dropped; the stored outputChannel, falling back to 0 if it does not fit, and
    // sessionPairs decide the channels.
    applyChannelLayout(-1, layoutCode, layoutMessage);
    return true;
}

// Rescans every device type on each call, so the lists show the devices present now. "current"
// gives the names in the manager's setup.
json JuceAudioService::getDevices() {
    json types = json::array();
    for (juce::AudioIODeviceType* type : deviceManager.getAvailableDeviceTypes()) {
        type->scanForDevices();
        types.push_back({{"type", type->getTypeName().toStdString()},
                         {"outputs", stringArray(type->getDeviceNames(false))},
                         {"inputs", stringArray(type->getDeviceNames(true))}});
    }
    const juce::AudioDeviceManager::AudioDeviceSetup setup = deviceManager.getAudioDeviceSetup();
    return {{"deviceTypes", std::move(types)},
            {"current",
             {{"outputDevice", setup.outputDeviceName.toStdString()},
              {"inputDevice", setup.inputDeviceName.toStdString()}}}};
}

json JuceAudioService::getState() {
    juce::AudioIODevice* device = deviceManager.getCurrentAudioDevice();
    // "running" needs the callback attached, an open device and that device playing.
    json state = {
        {"running", callbackAttached.load() && device != nullptr && device->isPlaying()},
        {"deviceOpen", device != nullptr},
        {"xruns", xruns.load(std::memory_order_relaxed)},
        {"callbacks", callbacks.load(std::memory_order_relaxed)},
        {"cpuLoad", deviceManager.getCpuUsage()},
        {"testTone", {{"enabled", testToneEnabled.load()}, {"frequencyHz", static_cast<double>(testToneHz.load())}}},
        {"inputMonitor", inputMonitor.load()},
    };
    // Without a device, the reply holds only the counters, the test tone and the monitor fields.
    if (device == nullptr)
        return state;

    json rates = json::array();
    for (double rate : device->getAvailableSampleRates())
        rates.push_back(rate);
    json sizes = json::array();
    for (int size : device->getAvailableBufferSizes())
        sizes.push_back(size);
    const juce::BigInteger activeOut = device->getActiveOutputChannels();
    const juce::BigInteger activeIn = device->getActiveInputChannels();
    const juce::StringArray outNames = device->getOutputChannelNames();
    const juce::StringArray inNames = device->getInputChannelNames();
    json pairs = json::array();
    // Lists the first channel of each even-aligned pair whose even channel is active; for example,
    // active {0,1,2,3} gives [0,2].
    for (int ch = 0; ch <= activeOut.getHighestBit(); ch += 2)
        if (activeOut[ch])
            pairs.push_back(ch);

    state["deviceName"] = device->getName().toStdString();
    state["sampleRate"] = device->getCurrentSampleRate();
    state["bufferSize"] = device->getCurrentBufferSizeSamples();
    state["availableSampleRates"] = std::move(rates);
    state["availableBufferSizes"] = std::move(sizes);
    state["inputChannels"] = activeIn.countNumberOfSetBits();
    state["outputChannels"] = activeOut.countNumberOfSetBits();
    state["totalInputChannels"] = inNames.size();
    state["totalOutputChannels"] = outNames.size();
    state["outputChannel"] = outputChannel;
    state["activeOutputPairs"] = std::move(pairs);
    state["outputChannelNames"] = stringArray(outNames);
    state["inputChannelNames"] = stringArray(inNames);
    state["latencySamples"] = device->getOutputLatencyInSamples() + device->getInputLatencyInSamples();
    return state;
}

// Starts from the current setup and changes only the members the request carries. A refused setup
// returns the state with the code already set and leaves the layout untouched.
json JuceAudioService::configure(const DeviceRequest& request, std::int64_t requested, std::string& code,
                                 std::string& message) {
    juce::AudioDeviceManager::AudioDeviceSetup setup = deviceManager.getAudioDeviceSetup();
    const juce::String previousOutput = setup.outputDeviceName;
    if (request.outputDevice)
        setup.outputDeviceName = juce::String::fromUTF8(request.outputDevice->c_str());
    if (request.inputDevice) {
        setup.inputDeviceName = juce::String::fromUTF8(request.inputDevice->c_str());
        setup.useDefaultInputChannels = true;
    }
    // A value of 0 marks "no rate asked", which turns off the refused-rate check below.
    const double requestedRate = request.sampleRate.value_or(0.0);
    if (request.sampleRate)
        setup.sampleRate = requestedRate;
    if (request.bufferSize)
        setup.bufferSize = *request.bufferSize;

    const juce::String error = deviceManager.setAudioDeviceSetup(setup, true);
    if (error.isNotEmpty()) {
        code = errors::kDeviceUnusable;
        message = std::string(msg::kDeviceConfigurationFailedPrefix) + error.toStdString();
        return getState();
    }
    // When no channel was asked for and the output device changed, the old channel index belongs
    // to the previous device, so the main pair goes back to 0.
    if (requested < 0 && deviceManager.getAudioDeviceSetup().outputDeviceName != previousOutput)
        outputChannel = 0;
    // Waits for the device to show the new outputs only when the layout was applied.
    if (applyChannelLayout(requested, code, message))
        awaitEnabledOutputs();

    json state = getState();
    // A device that runs more than 1 Hz away from the asked rate is reported as refusing it. For
    // example, asking 48000 and running at 44100 gives "Device '<name>' refused 48000 Hz and is
    // running at 44100 Hz.", and the state is still returned.
    if (code.empty() && requestedRate > 0.0) {
        auto rate = state.find("sampleRate");
        if (rate != state.end() && rate->is_number() && std::abs(rate->get<double>() - requestedRate) > 1.0) {
            const auto name = state.find("deviceName");
            const std::string deviceName =
                name != state.end() && name->is_string() ? name->get<std::string>() : msg::kUnknownDeviceName;
            code = errors::kDeviceInvalid;
            message = msg::kDevicePrefix + deviceName + msg::kRefusedRate +
                      std::to_string(bridge::saturatingInt64(json(requestedRate))) + msg::kRunningAt +
                      std::to_string(bridge::saturatingInt64(*rate)) + msg::kHz;
        }
    }
    return state;
}

// Chooses the main output channel, enables it together with the session's hardware pairs and all
// inputs of a named input device, then republishes the pair table. A requested channel of -1 keeps
// the stored one.
bool JuceAudioService::applyChannelLayout(std::int64_t requested, std::string& code, std::string& message) {
    juce::AudioIODevice* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return true;
    const int numOut = device->getOutputChannelNames().size();
    const int numIn = device->getInputChannelNames().size();

    std::int64_t ch = 0;
    if (requested < 0) {
        ch = outputChannel;
        // The stored pair no longer fits the device, so it falls back to 0. For example, a stored
        // 6 on a device with 4 outputs becomes 0.
        if (ch > 0 && ch + 1 >= numOut)
            ch = 0;
    } else if (requested == 0 || requested + 1 < numOut) {
        ch = requested;
    } else {
        code = errors::kDeviceInvalid;
        message = msg::kOutputChannelPrefix + std::to_string(requested) + msg::kOutOfRangeDevice +
                  device->getName().toStdString() + msg::kDeviceHas + std::to_string(numOut) + msg::kOutputChannels;
        return false;
    }
    outputChannel = static_cast<int>(ch);

    juce::BigInteger outputs;
    outputs.setBit(outputChannel);
    // On a device with a single output, only that one channel is enabled.
    if (numOut - outputChannel >= 2)
        outputs.setBit(outputChannel + 1);
    // A session pair is added only when the device has both of its channels. For example, mask
    // 0b101 with 4 outputs adds 0 and 1, and skips pair 2 because that needs 6 outputs.
    for (int k = 0; k < kHardwarePairs; ++k)
        if ((sessionPairs >> k & 1u) != 0 && numOut > 2 * k + 1) {
            outputs.setBit(2 * k);
            outputs.setBit(2 * k + 1);
        }
    juce::AudioDeviceManager::AudioDeviceSetup setup = deviceManager.getAudioDeviceSetup();
    juce::BigInteger inputs;
    if (numIn > 0 && setup.inputDeviceName.isNotEmpty())
        inputs.setRange(0, numIn, true);

    // Recorded before the comparison, so awaitEnabledOutputs has the target even when nothing
    // needs to change.
    enabledOutputs = outputs;
    // Nothing to change on the device: only the index table is published again.
    if (device->getActiveOutputChannels() == outputs && device->getActiveInputChannels() == inputs) {
        publishPackedTable(outputs, outputChannel, numOut);
        return true;
    }
    setup.outputChannels = outputs;
    setup.useDefaultOutputChannels = false;
    // An empty input set leaves the setup's input members as they were.
    if (!inputs.isZero()) {
        setup.inputChannels = inputs;
        setup.useDefaultInputChannels = false;
    }
    const juce::String error = deviceManager.setAudioDeviceSetup(setup, true);
    if (error.isNotEmpty()) {
        // Cleared so that awaitEnabledOutputs returns at once after a failed layout.
        enabledOutputs.clear();
        code = errors::kDeviceUnusable;
        message = std::string(msg::kChannelLayoutFailedPrefix) + error.toStdString();
        return false;
    }
    publishPackedTable(outputs, outputChannel, numOut);
    return true;
}

// Slot 0 holds the main pair's index among the enabled channels, or 0 if its channel is off. Each
// pair slot holds an index, or -1 unless the session uses the pair, the device has both channels
// and the even one is enabled. For example, enabled {0,1,4,5} with session bits 1 and 2 gives slot
// 2 = -1 and slot 3 = 2.
void JuceAudioService::publishPackedTable(const juce::BigInteger& enabled, int mainChannel, int numDeviceOutputs) {
    layout[0].store(enabled[mainChannel] ? countBelow(enabled, mainChannel) : 0, std::memory_order_relaxed);
    for (int k = 0; k < kHardwarePairs; ++k) {
        const bool used = (sessionPairs >> k & 1u) != 0 && numDeviceOutputs >= 2 * k + 2 && enabled[2 * k];
        layout[1 + k].store(used ? countBelow(enabled, 2 * k) : -1, std::memory_order_relaxed);
    }
}

void JuceAudioService::audioDeviceAboutToStart(juce::AudioIODevice* device) {
    // No block runs while the device starts, so the buffers may be resized here.
    const double rate = device->getCurrentSampleRate();
    const int bufferSize = device->getCurrentBufferSizeSamples();
    // A device reporting no rate counts as 44100 Hz, with a block length of 0 seconds.
    sampleRate = rate > 0.0 ? rate : 44100.0;
    blockSeconds = rate > 0.0 ? bufferSize / rate : 0.0;
    // The tone starts again from phase 0 at each device start.
    tonePhase = 0.0;
    sizeTestInput(bufferSize);
    // A JACK device restarts with whatever ports are connected, which the
    // outside may have changed: index the pairs by the channels it really has.
    publishPackedTable(device->getActiveOutputChannels(), outputChannel, device->getOutputChannelNames().size());
}

void JuceAudioService::audioDeviceStopped() {}

// A repeated mask does nothing. Without a device, the mask is only stored and takes effect when
// initialisation opens one. Layout refusals are dropped.
void JuceAudioService::setSessionPairs(unsigned mask) {
    if (mask == sessionPairs)
        return;
    sessionPairs = mask;
    if (deviceManager.getCurrentAudioDevice() != nullptr) {
        std::string code, message;
        applyChannelLayout(-1, code, message);
    }
}

json JuceAudioService::start(std::string& code, std::string& message) {
    if (!ensureInitialised(code, message))
        return getState();
    if (deviceManager.getCurrentAudioDevice() == nullptr) {
        code = errors::kDeviceUnusable;
        message = msg::kNoDeviceOpen;
        return getState();
    }
    // Attaches at most once, so a repeated start does not add the callback twice.
    if (!callbackAttached.load()) {
        deviceManager.addAudioCallback(this);
        callbackAttached.store(true);
    }
    awaitEnabledOutputs();
    return getState();
}

void JuceAudioService::awaitEnabledOutputs() {
    // A JACK device counts a port as active once the server shows it connected,
    // which on a busy server trails the connection by some cycles; the device then
    // updates its channels from the message loop. A reply describes the device as
    // the layout left it, so it waits for that (bounded: a device that never shows
    // the channels is reported as it is).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        juce::AudioIODevice* device = deviceManager.getCurrentAudioDevice();
        // Returns at once when there is no device, when there is no target (no layout applied, or
        // it failed), or when the device already shows exactly the enabled outputs.
        if (device == nullptr || enabledOutputs.isZero() || device->getActiveOutputChannels() == enabledOutputs ||
            std::chrono::steady_clock::now() >= deadline)
            return;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    }
}

namespace {

// The JACK graph as the engine's own client sees it.
class JackPortWatch final : public JuceAudioService::InputPortWatch {
public:
    std::vector<int> connectedInputs() override { return jack_ports::connectedDeviceInputs(); }
    void askDeviceToReread() override { jack_ports::announceConnectionChange(); }
};

} // namespace

// Acts only while the callback is attached. An injected portWatch comes first; otherwise a device
// whose type name is "JACK" uses the JACK watch, and any other device returns.
void JuceAudioService::refreshActiveInputs() {
    juce::AudioIODevice* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr || !callbackAttached.load())
        return;
    JackPortWatch jackWatch;
    InputPortWatch* watch = portWatch != nullptr ? portWatch : device->getTypeName() == "JACK" ? &jackWatch : nullptr;
    if (watch == nullptr)
        return;
    const std::vector<int> connected = watch->connectedInputs();
    const auto reported = [this] {
        juce::AudioIODevice* current = deviceManager.getCurrentAudioDevice();
        return current != nullptr ? current->getActiveInputChannels().countNumberOfSetBits() : -1;
    };
    // True when the watch lists nothing, or when its list holds the number of input channels the
    // device now reports as active.
    const auto upToDate = [&] {
        return connected.empty() || std::find(connected.begin(), connected.end(), reported()) != connected.end();
    };
    if (upToDate())
        return;
    // Asks the device to read its ports again, then pumps the message loop for up to 2 s until the
    // count matches.
    watch->askDeviceToReread();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!upToDate() && std::chrono::steady_clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
}

// blocksStopped is called only when a callback was attached, since only then could a block have
// been in flight. The meters are zeroed on every stop.
json JuceAudioService::stop() {
    if (callbackAttached.load()) {
        deviceManager.removeAudioCallback(this);
        callbackAttached.store(false);
        // The device no longer calls: no block is in flight.
        if (processor != nullptr)
            processor->blocksStopped();
    }
    for (auto* meters : {&outPeak, &outRms, &inPeak})
        for (auto& m : *meters)
            m.store(0.0f, std::memory_order_relaxed);
    return getState();
}

// Held to 20..20000 Hz; for example, 5 becomes 20.
void JuceAudioService::setTestToneFrequency(float hz) { testToneHz.store(std::clamp(hz, 20.0f, 20000.0f)); }

// Gains above 0 dB are held at unity, and anything under -60 dB becomes 0.001. For example, 6
// gives 1.0 and -6 gives about 0.501.
void JuceAudioService::setTestToneGainDb(float d) {
    testToneLevel.store(d < -60.0f ? 0.001f : std::pow(10.0f, std::min(d, 0.0f) / 20.0f));
}

json JuceAudioService::enableTestTone(bool enabled) {
    testToneEnabled.store(enabled);
    // Replies with the stored values, so the frequency shown is the clamped one.
    return {{"enabled", testToneEnabled.load()}, {"frequencyHz", static_cast<double>(testToneHz.load())}};
}

json JuceAudioService::setInputMonitor(bool enabled) {
    inputMonitor.store(enabled);
    return {{"enabled", inputMonitor.load()}};
}

// Returns null while no callback is attached; otherwise each meter is a two-element array.
json JuceAudioService::meterSnapshot() {
    if (!callbackAttached.load())
        return nullptr;
    auto pair = [](const std::array<std::atomic<float>, 2>& m) {
        return json::array({static_cast<double>(m[0].load(std::memory_order_relaxed)),
                            static_cast<double>(m[1].load(std::memory_order_relaxed))});
    };
    return {{"outPeak", pair(outPeak)},
            {"outRms", pair(outRms)},
            {"inPeak", pair(inPeak)},
            {"cpuLoad", deviceManager.getCpuUsage()},
            {"xruns", xruns.load(std::memory_order_relaxed)}};
}

json JuceAudioService::testPump(std::int64_t blocks, std::int64_t blockSize, int channels) {
    // Blocks are capped at kMaxPumpBlocks; a count of zero or less runs no block and reports that
    // count.
    blocks = std::min(blocks, kMaxPumpBlocks);
    // The block size is held to 1..8192 samples.
    const int size = static_cast<int>(std::clamp<std::int64_t>(blockSize, 1, kMaxBlock));

    // The pump always runs at 44100 Hz, with a block length of 0 seconds.
    sampleRate = 44100.0;
    blockSeconds = 0.0;

    std::vector<float> storage(static_cast<std::size_t>(channels) * static_cast<std::size_t>(size), 0.0f);
    std::vector<float*> outs(static_cast<std::size_t>(channels));
    for (int c = 0; c < channels; ++c)
        outs[static_cast<std::size_t>(c)] = storage.data() + static_cast<std::size_t>(c) * size;
    HardwareLayout pumpLayout;
    pumpLayout.mainPair = 0;
    for (int k = 0; k < kHardwarePairs; ++k)
        pumpLayout.pairs[k] = channels >= 2 * k + 2 ? 2 * k : -1;

    std::vector<float> peaks(static_cast<std::size_t>(channels), 0.0f);
    for (std::int64_t b = 0; b < blocks; ++b) {
        const float* noInput[1] = {nullptr};
        int numIns = 0;
        // maybeInjectInput may substitute the generated test input for the empty input set.
        const float* const* ins = maybeInjectInput(noInput, numIns, size);
        processAudioBlock(ins, numIns, outs.data(), channels, size, &pumpLayout);
        for (int c = 0; c < channels; ++c) {
            const float* data = outs[static_cast<std::size_t>(c)];
            float& peak = peaks[static_cast<std::size_t>(c)];
            // Each channel's peak is the largest absolute sample over all pumped blocks.
            for (int i = 0; i < size; ++i)
                peak = std::max(peak, std::abs(data[i]));
        }
    }
    // The pump's last block has returned: none is in flight.
    if (processor != nullptr)
        processor->blocksStopped();

    json channelPeaks = json::array();
    for (float peak : peaks)
        channelPeaks.push_back(static_cast<double>(peak));
    return {{"blocks", blocks},
            {"blockSize", size},
            {"sampleRate", 44100.0},
            {"channels", channels},
            {"channelPeaks", std::move(channelPeaks)}};
}

} // namespace quenlar::engine
