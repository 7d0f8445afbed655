// The raw test plugin's processor is driven here as VST3 lets a host drive it:
// one thread processes block after block, each bringing a change of the gain,
// while another reads and sets the processor's state at the same time (a save
// or "session.getInsertState" during playback, in a host that does not hold
// the plugin away from its processing thread). The plugin's sources are built
// into this program with ThreadSanitizer, which reports any of the plugin's
// memory touched from both threads without an order between them; a report
// fails the test (the sanitizer's exit code). What both threads see is also
// checked: every state read is whole and holds one of the gains given, and
// every block plays one of them.
#include "tests/plugins/RawParamVariants.h"

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

// The raw plugin's entry point, built into this program.
extern "C" IPluginFactory* PLUGIN_API GetPluginFactory();

namespace {

constexpr int32 kBlock = 64;
// Blocks processed at least; the processing thread goes on after these until
// the state thread has read and set kStatesAtLeast states, so that the two
// always overlap however the threads are scheduled.
constexpr int kBlocks = 3000;
constexpr int kStatesAtLeast = 16;
constexpr float kInput = 0.25f;
// The gains the processing thread and the state thread give, as normalized
// values that floats hold exactly.
constexpr std::array<float, 4> kGains{0.125f, 0.25f, 0.5f, 0.75f};

bool isGiven(float gain) { return std::find(kGains.begin(), kGains.end(), gain) != kGains.end(); }

class MemoryStream final : public IBStream {
public:
    explicit MemoryStream(std::vector<char> bytes = {}) : bytes(std::move(bytes)) {}

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IBStream)
        QUERY_INTERFACE(iid, obj, IBStream::iid, IBStream)
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    tresult PLUGIN_API read(void* buffer, int32 size, int32* done) override {
        const auto n = static_cast<int32>(std::min<std::size_t>(static_cast<std::size_t>(std::max(size, 0)),
                                                                 bytes.size() - position));
        std::memcpy(buffer, bytes.data() + position, static_cast<std::size_t>(n));
        position += static_cast<std::size_t>(n);
        if (done != nullptr)
            *done = n;
        return kResultOk;
    }
    tresult PLUGIN_API write(void* buffer, int32 size, int32* done) override {
        const auto* from = static_cast<const char*>(buffer);
        bytes.insert(bytes.end(), from, from + size);
        position = bytes.size();
        if (done != nullptr)
            *done = size;
        return kResultOk;
    }
    tresult PLUGIN_API seek(int64 pos, int32 mode, int64* result) override {
        const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? static_cast<int64>(position)
                                                                       : static_cast<int64>(bytes.size());
        position = static_cast<std::size_t>(std::clamp<int64>(base + pos, 0, static_cast<int64>(bytes.size())));
        if (result != nullptr)
            *result = static_cast<int64>(position);
        return kResultOk;
    }
    tresult PLUGIN_API tell(int64* pos) override {
        *pos = static_cast<int64>(position);
        return kResultOk;
    }

    std::vector<char> bytes;
    std::size_t position = 0;
};

// One point for parameter 0 at the block's start.
class GainChange final : public IParamValueQueue, public IParameterChanges {
public:
    tresult PLUGIN_API queryInterface(const TUID, void** obj) override {
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    ParamID PLUGIN_API getParameterId() override { return 0; }
    int32 PLUGIN_API getPointCount() override { return 1; }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, ParamValue& v) override {
        if (index != 0)
            return kInvalidArgument;
        offset = 0;
        v = value;
        return kResultOk;
    }
    tresult PLUGIN_API addPoint(int32, ParamValue, int32&) override { return kResultFalse; }

    int32 PLUGIN_API getParameterCount() override { return 1; }
    IParamValueQueue* PLUGIN_API getParameterData(int32 index) override { return index == 0 ? this : nullptr; }
    IParamValueQueue* PLUGIN_API addParameterData(const ParamID&, int32&) override { return nullptr; }

    ParamValue value = 0.5;
};

struct Instance {
    IComponent* component = nullptr;
    IAudioProcessor* processor = nullptr;

    explicit Instance(FUnknown* made) {
        made->queryInterface(IComponent::iid, reinterpret_cast<void**>(&component));
        made->queryInterface(IAudioProcessor::iid, reinterpret_cast<void**>(&processor));
        made->release();
    }
    ~Instance() {
        if (processor != nullptr)
            processor->release();
        if (component != nullptr)
            component->release();
    }
};

// The raw gain's processor class, made through the plugin's factory.
FUnknown* makeRawGainProcessor() {
    IPluginFactory* factory = GetPluginFactory();
    IPluginFactory3* factory3 = nullptr;
    factory->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&factory3));
    FUnknown* made = nullptr;
    for (int32 i = 0; factory3 != nullptr && i < factory3->countClasses() && made == nullptr; ++i) {
        PClassInfoW info;
        if (factory3->getClassInfoUnicode(i, &info) == kResultOk &&
            std::strcmp(info.category, kVstAudioEffectClass) == 0)
            factory3->createInstance(info.cid, FUnknown::iid, reinterpret_cast<void**>(&made));
    }
    if (factory3 != nullptr)
        factory3->release();
    factory->release();
    return made;
}

// A state of the processor's format with gain `gain`: the processor's own
// state, read before the threads start, with its gain replaced (the gain is
// the float after the four-byte magic in every raw variant).
std::vector<char> stateWithGain(std::vector<char> state, float gain) {
    std::memcpy(state.data() + 4, &gain, sizeof(gain));
    return state;
}

float gainOfState(const std::vector<char>& state) {
    float gain = 0;
    std::memcpy(&gain, state.data() + 4, sizeof(gain));
    return gain;
}

struct Seen {
    int statesRead = 0;
    int statesSet = 0;
    std::vector<std::string> faults;
};

void runAtOnce(Instance& plugin, const char magic[4], Seen& seen) {
    ASSERT_NE(plugin.component, nullptr);
    ASSERT_NE(plugin.processor, nullptr);
    ASSERT_EQ(plugin.component->initialize(nullptr), kResultOk);
    SpeakerArrangement stereo[1] = {SpeakerArr::kStereo};
    SpeakerArrangement stereoOut[1] = {SpeakerArr::kStereo};
    ASSERT_EQ(plugin.processor->setBusArrangements(stereo, 1, stereoOut, 1), kResultTrue);
    ProcessSetup setup{kRealtime, kSample32, kBlock, 48000.0};
    ASSERT_EQ(plugin.processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(plugin.component->setActive(true), kResultOk);
    plugin.processor->setProcessing(true);

    MemoryStream first;
    ASSERT_EQ(plugin.component->getState(&first), kResultOk);
    ASSERT_GE(first.bytes.size(), 8u);
    ASSERT_EQ(std::memcmp(first.bytes.data(), magic, 4), 0);

    std::atomic<bool> processing{true};
    // Written by the state thread after each state set, read by the processing thread.
    std::atomic<int> statesSet{0};
    std::vector<std::string> blockFaults;
    std::thread audio([&] {
        std::array<std::array<float, kBlock>, 2> in{}, out{};
        for (auto& channel : in)
            channel.fill(kInput);
        float* inputs[2] = {in[0].data(), in[1].data()};
        float* outputs[2] = {out[0].data(), out[1].data()};
        AudioBusBuffers inBus;
        inBus.numChannels = 2;
        inBus.channelBuffers32 = inputs;
        AudioBusBuffers outBus;
        outBus.numChannels = 2;
        outBus.channelBuffers32 = outputs;
        ProcessContext context{};
        context.state = ProcessContext::kPlaying | ProcessContext::kTempoValid;
        context.tempo = 120;
        context.sampleRate = 48000;
        GainChange change;
        for (int b = 0; b < kBlocks || statesSet.load() < kStatesAtLeast; ++b) {
            change.value = kGains[static_cast<std::size_t>(b) % kGains.size()];
            context.projectTimeSamples = static_cast<int64>(b) * kBlock;
            ProcessData data;
            data.processMode = kRealtime;
            data.symbolicSampleSize = kSample32;
            data.numSamples = kBlock;
            data.numInputs = 1;
            data.numOutputs = 1;
            data.inputs = &inBus;
            data.outputs = &outBus;
            data.inputParameterChanges = &change;
            data.processContext = &context;
            if (plugin.processor->process(data) != kResultOk) {
                blockFaults.push_back("block " + std::to_string(b) + " failed");
                break;
            }
            // Every sample of the block plays one gain given (2 x gain x input).
            const float played = out[0][kBlock - 1] / (2.0f * kInput);
            if (!isGiven(played) || out[1][kBlock - 1] != out[0][kBlock - 1])
                blockFaults.push_back("block " + std::to_string(b) + " played " + std::to_string(played));
        }
        processing.store(false);
    });

    // Reads and sets the state for as long as the blocks come (the blocks come
    // until this loop has read and set kStatesAtLeast states).
    for (int i = 0; processing.load(); ++i) {
        MemoryStream read;
        if (plugin.component->getState(&read) != kResultOk || read.bytes.size() != first.bytes.size() ||
            std::memcmp(read.bytes.data(), magic, 4) != 0 || !isGiven(gainOfState(read.bytes)))
            seen.faults.push_back("state read " + std::to_string(i) + " is not one given");
        ++seen.statesRead;
        MemoryStream next(stateWithGain(first.bytes, kGains[static_cast<std::size_t>(i) % kGains.size()]));
        if (plugin.component->setState(&next) != kResultOk)
            seen.faults.push_back("state set " + std::to_string(i) + " refused");
        ++seen.statesSet;
        statesSet.store(seen.statesSet);
    }
    audio.join();
    seen.faults.insert(seen.faults.end(), blockFaults.begin(), blockFaults.end());

    plugin.processor->setProcessing(false);
    plugin.component->setActive(false);
    plugin.component->terminate();
}

TEST(RawPluginThreads, TheGainsStateIsReadAndSetWhileItProcesses) {
    Instance plugin(makeRawGainProcessor());
    Seen seen;
    runAtOnce(plugin, "QRG1", seen);
    EXPECT_GE(seen.statesRead, kStatesAtLeast);
    EXPECT_GE(seen.statesSet, kStatesAtLeast);
    EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
}

TEST(RawPluginThreads, EachParameterRoleVariantsStateIsReadAndSetWhileItProcesses) {
    for (const auto kind : {rawparams::Kind::programs, rawparams::Kind::midiMapped, rawparams::Kind::meters}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Instance plugin(rawparams::makeProcessor(kind, FUID(1, 2, 3, 4)));
        Seen seen;
        runAtOnce(plugin, "QRP1", seen);
        EXPECT_GE(seen.statesRead, kStatesAtLeast);
        EXPECT_GE(seen.statesSet, kStatesAtLeast);
        EXPECT_TRUE(seen.faults.empty()) << seen.faults.front();
    }
}

} // namespace
