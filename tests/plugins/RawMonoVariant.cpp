// The raw test plugin's mono variant (see RawMonoVariant.h).

#include "RawMonoVariant.h"

#include "RawObjects.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace rawmono {
namespace {

// The four bytes every component state of this variant starts with; readValues rejects a stream
// that does not begin with them.
constexpr char kMagic[4] = {'Q', 'R', 'M', '1'};
constexpr int kParams = 3;
constexpr ParamID kGain = 0, kDrive = 1, kBias = 2;
// Normalised defaults for Gain, Drive and Bias, indexed by ParamID; with these, shape returns its
// input unchanged.
constexpr std::array<double, kParams> kDefaults{0.5, 0.0, 0.5};
constexpr std::array<const char16*, kParams> kTitles{u"Gain", u"Drive", u"Bias"};
// The plain ranges the controller keeps its values in (dB, percent, percent).
constexpr std::array<float, kParams> kPlainMin{-60.0f, 0.0f, -50.0f};
// Gain spans -60 to +6 dB, Drive 0 to 100 percent and Bias -50 to +50 percent, each given as
// minimum plus span.
constexpr std::array<float, kParams> kPlainSpan{66.0f, 100.0f, 100.0f};

// Linear map without clamping: Gain 0.5 gives -60 + 0.5 * 66 = -27 dB, and Bias 0.5 gives 0
// percent.
float toPlain(ParamID id, double normalised) {
    return kPlainMin[id] + static_cast<float>(normalised) * kPlainSpan[id];
}

// Inverse of toPlain, clamped to 0..1, so -27 dB for Gain gives 33 / 66 = 0.5 and anything above
// +6 dB gives 1. The round trip through float is why a value set and read back may differ in its
// last bits.
double toNormalised(ParamID id, float plain) {
    return std::clamp((plain - kPlainMin[id]) / kPlainSpan[id], 0.0f, 1.0f);
}

using Values = std::array<float, kParams>;

// The defaults as floats, the form in which the processor keeps its values.
Values defaults() { return {static_cast<float>(kDefaults[0]), static_cast<float>(kDefaults[1]), static_cast<float>(kDefaults[2])}; }

using rawobjects::readAll;
using rawobjects::writeAll;

// Reads the magic and the three floats, copied byte for byte, into a local, so a short or foreign
// stream leaves values untouched; only a complete read is clamped to 0..1 and stored.
bool readValues(IBStream* stream, Values& values) {
    char magic[4]{};
    Values read{};
    if (!readAll(stream, magic, 4) || std::memcmp(magic, kMagic, 4) != 0 ||
        !readAll(stream, read.data(), static_cast<int32>(sizeof(float) * kParams)))
        return false;
    for (float& v : read)
        v = std::clamp(v, 0.0f, 1.0f);
    values = read;
    return true;
}

// The audio side: one mono bus in and one out, three normalised values taken from parameter
// changes and states, and each sample run through shape.
class Processor final : public IComponent, public IAudioProcessor {
public:
    RAW_REFCOUNT(Processor)

    explicit Processor(const FUID& controllerId) : controllerId(controllerId) {}

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IComponent)
        QUERY_INTERFACE(iid, obj, IPluginBase::iid, IComponent)
        QUERY_INTERFACE(iid, obj, IComponent::iid, IComponent)
        QUERY_INTERFACE(iid, obj, IAudioProcessor::iid, IAudioProcessor)
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }
    tresult PLUGIN_API getControllerClassId(TUID classId) override {
        controllerId.toTUID(classId);
        return kResultOk;
    }
    tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
    // One audio bus in each direction and no event bus.
    int32 PLUGIN_API getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
    tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
        if (type != kAudio || index != 0)
            return kInvalidArgument;
        bus.mediaType = kAudio;
        bus.direction = dir;
        bus.channelCount = 1;
        // Three char16 cover the two letters and the terminator.
        std::memcpy(bus.name, dir == kInput ? u"In" : u"Out", 3 * sizeof(char16));
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(MediaType type, BusDirection, int32 index, TBool) override {
        return type == kAudio && index == 0 ? kResultOk : kInvalidArgument;
    }
    tresult PLUGIN_API setActive(TBool) override { return kResultOk; }
    // On a failed read the current values stay and the host gets kResultFalse.
    tresult PLUGIN_API setState(IBStream* state) override {
        return readValues(state, values) ? kResultOk : kResultFalse;
    }
    tresult PLUGIN_API getState(IBStream* state) override {
        // Copies the values first so both writes come from one snapshot, in the layout readValues
        // expects.
        const Values now = values;
        return writeAll(state, kMagic, 4) && writeAll(state, now.data(), static_cast<int32>(sizeof(float) * kParams))
                   ? kResultOk
                   : kResultFalse;
    }

    // Mono in and mono out only.
    tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                          int32 numOuts) override {
        // The short-circuit checks both counts before inputs[0] and outputs[0] are read, so empty
        // arrays are never indexed.
        const bool mono = numIns == 1 && numOuts == 1 && inputs[0] == SpeakerArr::kMono &&
                          outputs[0] == SpeakerArr::kMono;
        return mono ? kResultTrue : kResultFalse;
    }
    tresult PLUGIN_API getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arr) override {
        if (index != 0)
            return kInvalidArgument;
        arr = SpeakerArr::kMono;
        return kResultOk;
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override {
        return size == kSample32 ? kResultTrue : kResultFalse;
    }
    uint32 PLUGIN_API getLatencySamples() override { return 0; }
    tresult PLUGIN_API setupProcessing(ProcessSetup&) override { return kResultOk; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    // Only the last point of each queue is used, and it holds for the whole block; earlier points
    // and sample offsets are ignored.
    tresult PLUGIN_API process(ProcessData& data) override {
        if (IParameterChanges* changes = data.inputParameterChanges) {
            for (int32 i = 0; i < changes->getParameterCount(); ++i) {
                IParamValueQueue* queue = changes->getParameterData(i);
                int32 offset = 0;
                ParamValue value = 0;
                // Skips null queues, ids beyond the three parameters, empty queues and points that
                // fail to read.
                if (queue == nullptr || queue->getParameterId() >= kParams || queue->getPointCount() <= 0 ||
                    queue->getPoint(queue->getPointCount() - 1, offset, value) != kResultOk)
                    continue;
                values[queue->getParameterId()] = static_cast<float>(std::clamp(value, 0.0, 1.0));
            }
        }
        // Parameter changes are taken even when the call carries no audio, so a call with zero
        // samples still updates the values.
        if (data.numSamples <= 0 || data.numInputs < 1 || data.numOutputs < 1)
            return kResultOk;
        const AudioBusBuffers& in = data.inputs[0];
        AudioBusBuffers& out = data.outputs[0];
        // Processes only the channels both buses have.
        const int32 channels = std::min(in.numChannels, out.numChannels);
        for (int32 c = 0; c < channels; ++c)
            for (int32 i = 0; i < data.numSamples; ++i)
                out.channelBuffers32[c][i] = shape(in.channelBuffers32[c][i], values[kGain], values[kDrive], values[kBias]);
        // Every output sample is written, so no channel is reported silent.
        out.silenceFlags = 0;
        return kResultOk;
    }

private:
    FUID controllerId;
    // Starts at the defaults; setState and process write it, and getState and process read it.
    Values values = defaults();
};

// The edit side: keeps each value as a plain float in its unit and converts to and from normalised
// form on request. It takes its values from the component's state when the host hands that over,
// and keeps no state of its own.
class Controller final : public IEditController {
public:
    RAW_REFCOUNT(Controller)

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IEditController)
        QUERY_INTERFACE(iid, obj, IPluginBase::iid, IEditController)
        QUERY_INTERFACE(iid, obj, IEditController::iid, IEditController)
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    // The values follow the component's state, and the host is asked to read them all again.
    tresult PLUGIN_API setComponentState(IBStream* state) override {
        // Read into a local so a rejected stream leaves plain unchanged.
        Values read{};
        if (!readValues(state, read))
            return kResultFalse;
        for (int i = 0; i < kParams; ++i)
            plain[static_cast<std::size_t>(i)] = toPlain(static_cast<ParamID>(i), read[static_cast<std::size_t>(i)]);
        // The restart is asked for only after every plain value is stored, so the host's re-read
        // sees the new ones; with no handler set, the values change silently.
        if (IComponentHandler* to = handler.load())
            to->restartComponent(kParamValuesChanged);
        return kResultOk;
    }
    // Its values come from the component state alone, so its own state is empty both ways.
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
    int32 PLUGIN_API getParameterCount() override { return kParams; }
    tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
        if (index < 0 || index >= kParams)
            return kInvalidArgument;
        info = ParameterInfo{};
        info.id = static_cast<ParamID>(index);
        const char16* title = kTitles[static_cast<std::size_t>(index)];
        // Copies the title with its terminator into both title and shortTitle; the titles are far
        // shorter than the 128-char16 fields.
        std::size_t n = 0;
        for (; title[n] != 0; ++n)
            info.title[n] = info.shortTitle[n] = title[n];
        info.title[n] = info.shortTitle[n] = 0;
        info.stepCount = 0;
        info.defaultNormalizedValue = kDefaults[static_cast<std::size_t>(index)];
        info.flags = ParameterInfo::kCanAutomate;
        return kResultOk;
    }
    tresult PLUGIN_API getParamStringByValue(ParamID id, ParamValue value, String128 text) override {
        if (id >= kParams)
            return kInvalidArgument;
        // Rounds to a whole percent: 0.456 gives 46 and "46%", 0.05 gives "5%", and 1.0 gives 100,
        // which the three branches below spell "100%".
        const int percent = static_cast<int>(value * 100.0 + 0.5);
        char16* p = text;
        if (percent >= 100)
            *p++ = u'1';
        if (percent >= 10)
            *p++ = static_cast<char16>(u'0' + percent / 10 % 10);
        *p++ = static_cast<char16>(u'0' + percent % 10);
        *p++ = u'%';
        *p = 0;
        return kResultOk;
    }
    tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
    ParamValue PLUGIN_API normalizedParamToPlain(ParamID id, ParamValue value) override {
        // Ids outside the three parameters pass through unchanged in both directions.
        return id < kParams ? toPlain(id, value) : value;
    }
    ParamValue PLUGIN_API plainParamToNormalized(ParamID id, ParamValue value) override {
        return id < kParams ? toNormalised(id, static_cast<float>(value)) : value;
    }
    // Read back from the plain value it keeps, so it may differ from the value
    // set in its last bits, as a framework's own conversion does.
    ParamValue PLUGIN_API getParamNormalized(ParamID id) override {
        // Unknown ids read as 0.
        return id < kParams ? toNormalised(id, plain[id].load()) : 0.0;
    }
    tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override {
        if (id >= kParams)
            return kInvalidArgument;
        // The value is clamped before conversion so plain stays within its unit's range.
        plain[id] = toPlain(id, std::clamp(value, 0.0, 1.0));
        return kResultOk;
    }
    // The new handler gains a reference before it is stored; the exchange hands back the previous
    // one, which is released once. Passing null releases the current handler.
    tresult PLUGIN_API setComponentHandler(IComponentHandler* to) override {
        if (to != nullptr)
            to->addRef();
        if (IComponentHandler* old = handler.exchange(to))
            old->release();
        return kResultOk;
    }
    IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

    // Drops the reference to the host's handler if one is held.
    ~Controller() { setComponentHandler(nullptr); }

private:
    // Starts at the plain form of the defaults: -27 dB, 0 percent and 0 percent.
    std::array<std::atomic<float>, kParams> plain{toPlain(kGain, kDefaults[0]), toPlain(kDrive, kDefaults[1]),
                                                  toPlain(kBias, kDefaults[2])};
    // Holds one reference to the host's handler while set; setComponentState reads it to ask for
    // the restart.
    std::atomic<IComponentHandler*> handler{nullptr};
};

} // namespace

// With gain 0.5, s equals x, and bias 0.5 adds nothing. Drive 1 then bends x = 0.5 to 0.5 / (1 + 4
// * 0.5) = 0.1667, while drive 0 leaves s as it is.
float shape(float x, float gain, float drive, float bias) {
    const float s = 2.0f * gain * x;
    return s / (1.0f + 4.0f * drive * std::fabs(s)) + (bias - 0.5f);
}

// The cast picks the IComponent base so the returned FUnknown is unambiguous; Counted starts the
// count at 1, the caller's reference.
FUnknown* makeProcessor(const FUID& controllerId) { return static_cast<IComponent*>(new Processor(controllerId)); }

// Likewise cast through IEditController, with the count starting at the caller's one reference.
FUnknown* makeController() { return static_cast<IEditController*>(new Controller()); }

} // namespace rawmono
