// The "audio." commands over the audio device service. Each reads its params,
// refuses what it cannot take in the order the checks are written, and leaves
// the device work to JuceAudioService. Main thread.
#include "engine/juce_audio_service/AudioCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/TestMode.h"
#include "bridge/JsonNumbers.h"
#include "engine/juce_audio_service/AudioMessages.h"
#include "engine/juce_audio_service/JuceAudioService.h"

#include <cstdlib>
#include <cstring>

namespace quenlar::engine {
namespace {

using json = nlohmann::json;
namespace msg = audio_msg;

// Every device refusal of this family carries the same code.
bool refuse(ServiceCall& call, const char* text) { return call.fail(errors::kDeviceInvalid, text); }

bool getDevices(JuceAudioService& audio, ServiceCall& call) { return call.answer(audio.getDevices()); }

bool getState(JuceAudioService& audio, ServiceCall& call) { return call.answer(audio.getState()); }

// The device members of "audio.configure"; each must have its JSON type when present.
bool readDeviceRequest(ServiceCall& call, JuceAudioService::DeviceRequest& out) {
    const bridge::Params& p = call.params;
    if (p.has("outputDevice")) {
        const json* name = p.string("outputDevice");
        if (name == nullptr)
            return refuse(call, msg::kOutputDeviceNotString);
        out.outputDevice = name->get<std::string>();
    }
    if (p.has("inputDevice")) {
        const json* name = p.string("inputDevice");
        if (name == nullptr)
            return refuse(call, msg::kInputDeviceNotString);
        out.inputDevice = name->get<std::string>();
    }
    if (p.has("sampleRate")) {
        const json* rate = p.number("sampleRate");
        if (rate == nullptr)
            return refuse(call, msg::kSampleRateNotNumber);
        out.sampleRate = rate->get<double>();
    }
    if (p.has("bufferSize")) {
        const std::optional<int> size = p.saturatedInt("bufferSize");
        if (!size)
            return refuse(call, msg::kBufferSizeNotInteger);
        out.bufferSize = *size;
    }
    return true;
}

// The output channel is checked before a device is opened; the device members
// after, so a device that cannot open is reported first.
bool configure(JuceAudioService& audio, ServiceCall& call) {
    std::int64_t requestedChannel = -1;
    if (call.params.has("outputChannel")) {
        const std::optional<std::int64_t> channel = call.params.saturatedInt64("outputChannel");
        if (!channel || *channel < 0 || *channel % 2 != 0)
            return refuse(call, msg::kOutputChannelEven);
        requestedChannel = *channel;
    }
    if (!audio.ensureInitialised(call.code, call.message))
        return call.answer(audio.getState());
    JuceAudioService::DeviceRequest request;
    if (!readDeviceRequest(call, request))
        return call.answer(audio.getState());
    return call.answer(audio.configure(request, requestedChannel, call.code, call.message));
}

bool start(JuceAudioService& audio, ServiceCall& call) { return call.answer(audio.start(call.code, call.message)); }

bool stop(JuceAudioService& audio, ServiceCall& call) { return call.answer(audio.stop()); }

// A frequency given before a refused gain stays set.
bool setTestTone(JuceAudioService& audio, ServiceCall& call) {
    const json* enabled = call.params.boolean("enabled");
    if (enabled == nullptr)
        return refuse(call, msg::kSetTestToneRequires);
    if (call.params.has("frequencyHz")) {
        const json* hz = call.params.number("frequencyHz");
        if (hz == nullptr)
            return refuse(call, msg::kFrequencyNotNumber);
        audio.setTestToneFrequency(hz->get<float>());
    }
    if (call.params.has("gainDb")) {
        const json* gainDb = call.params.number("gainDb");
        if (gainDb == nullptr)
            return refuse(call, msg::kGainDbNotNumber);
        audio.setTestToneGainDb(gainDb->get<float>());
    }
    return call.answer(audio.enableTestTone(enabled->get<bool>()));
}

bool setInputMonitor(JuceAudioService& audio, ServiceCall& call) {
    const json* enabled = call.params.boolean("enabled");
    if (enabled == nullptr)
        return refuse(call, msg::kSetInputMonitorRequires);
    return call.answer(audio.setInputMonitor(enabled->get<bool>()));
}

// A count that is a number of any kind, its fraction cut off and held to
// int64; `fallback` when absent. False when present and no number.
bool readCount(ServiceCall& call, const char* key, std::int64_t fallback, const char* refusal, std::int64_t& out) {
    out = fallback;
    if (!call.params.has(key))
        return true;
    const json* value = call.params.number(key);
    if (value == nullptr)
        return refuse(call, refusal);
    out = bridge::saturatingInt64(*value);
    return true;
}

bool testPump(JuceAudioService& audio, ServiceCall& call) {
    if (!bridge::testModeEnabled())
        return call.fail(bridge::kTestModeOffCode, bridge::testModeOffMessage("audio.testPump"));
    // The device would run the same block path on its own thread at the same time.
    if (audio.callbackAttachedNow())
        return refuse(call, msg::kTestPumpWhileRunning);
    std::int64_t blocks = 0, blockSize = 0;
    if (!readCount(call, "blocks", 10, msg::kTestPumpBlocksNotNumber, blocks) ||
        !readCount(call, "blockSize", 512, msg::kTestPumpBlockSizeNotNumber, blockSize))
        return false;
    int channels = 2;
    if (call.params.has("channels")) {
        const std::int64_t c = call.params.saturatedInt64("channels").value_or(-1);
        if (c < 2 || c > 16 || c % 2 != 0)
            return refuse(call, msg::kTestPumpChannels);
        channels = static_cast<int>(c);
    }
    return call.answer(audio.testPump(blocks, blockSize, channels));
}

constexpr ServiceRow<JuceAudioService> kRows[] = {
    {"getDevices", getDevices},
    {"getState", getState},
    {"configure", configure},
    {"start", start},
    {"stop", stop},
    {"setTestTone", setTestTone},
    {"setInputMonitor", setInputMonitor},
    {"testPump", testPump},
};

} // namespace

ServiceTable<JuceAudioService> audioCommands() { return kRows; }

} // namespace quenlar::engine
