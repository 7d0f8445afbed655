// A test plugin written on the VST3 interfaces alone, as plugins of other
// makers are: a stereo gain (one parameter, 0..1 scaling by 0..2) with its edit
// controller in a class of its own, and a factory that describes its classes
// only through IPluginFactory3's UTF-16 class info, under a non-ASCII name.
//
// The gain and its lazy, echo and reset-on-activate copies report as their
// latency the number (0 to 2^32 - 1) that the file "<bundle>.latency" (say
// "QuenlarRawGain.latency") holds in the directory QUENLAR_TEST_PLUGIN_CONTROL
// names, read when initialized (none: no latency); their audio is not delayed.
//
// It also reports the process context it is given. While a block's input is
// silent it writes, from the block's first sample on both channels, the
// marker kReportMarker (-1) and then the fields of ContextReport in order,
// each divided by its kReportScale so that it fits a sample (integer PCM files
// keep -1..1). Its state holds the gain (a float after "QRG1") and then the
// report of the last block of samples it processed, as unscaled doubles.
// VST3 lets a host read or set the state while a block is processed: the gain
// and the report are kept so that both may run at once with no lock.
//
// Copies of the binary pick a variant by their bundle's name:
// - QuenlarRawGainLazy returns from a process call of no samples at once,
//   without reading the parameter changes it brings (as some plugin
//   frameworks do): a change reaches it only in a call with samples.
// - QuenlarRawEcho adds to each output sample 0.9 times the one before
//   (a decaying feedback, cleared when activated) and writes no reports: after
//   its input ends the tail decays through the denormal range, unless the
//   thread flushes denormals to zero.
// - QuenlarRawResetOnActivate sets its gain back to the default whenever it is
//   activated (RawActivationVariant.h). Its factory also lists its classes in
//   the plain PClassInfo form, under an ASCII name, so that JUCE's own VST3
//   hosting runs it (and resets it as JUCE does: deactivated, activated).
// - QuenlarRawLookahead delays its audio (unity gain, no reports) by a latency
//   its parameter sets, and announces each change of it to the host
//   (RawLookahead.h).
// - QuenlarRawPrograms, QuenlarRawMidiMapped, QuenlarRawMeters and
//   QuenlarRawMidiOnly have parameters with VST3 roles (a program change,
//   MIDI-mapped and hidden, read-only, no audio at all): RawParamVariants.h.
// - QuenlarRawMonoShaper is a mono effect (one mono input, one mono output)
//   with three named parameters that shape its sound: RawMonoVariant.h. Its
//   factory lists its classes in the plain form too, so JUCE's VST3 hosting
//   runs it.

#include "RawActivationVariant.h"

#include "RawObjects.h"
#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/vsttypes.h"

#include "RawLookahead.h"
#include "RawMonoVariant.h"
#include "RawParamVariants.h"
#include "RawSnapshot.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr float kReportMarker = -1.0f;
constexpr char16 kVendor[] = u"Quenlar Test";
constexpr char kStateMagic[4] = {'Q', 'R', 'G', '1'};
constexpr double kEchoFeedback = 0.9;
constexpr float kDefaultGain = 0.5f;

enum class Variant { gain, lazy, echo, resetOnActivate, lookahead, programs, midiMapped, meters, midiOnly, monoShaper };

struct VariantInfo {
    const char* bundle;
    const char16* name;
    uint32 idTail; // last word of both class ids
};
constexpr VariantInfo kVariants[] = {
    {"QuenlarRawGain", u"Quenlar Rå Gain", 0x01},
    {"QuenlarRawGainLazy", u"Quenlar Rå Gain Lazy", 0x02},
    {"QuenlarRawEcho", u"Quenlar Rå Echo", 0x03},
    {"QuenlarRawResetOnActivate", u"Quenlar Raw Reset On Activate", 0x64a1},
    {"QuenlarRawLookahead", u"Quenlar Rå Lookahead", 0x04},
    {"QuenlarRawPrograms", u"Quenlar Rå Programs", 0x40},
    {"QuenlarRawMidiMapped", u"Quenlar Rå MIDI Mapped", 0x41},
    {"QuenlarRawMeters", u"Quenlar Rå Meters", 0x42},
    {"QuenlarRawMidiOnly", u"Quenlar Rå MIDI Only", 0x43},
    {"QuenlarRawMonoShaper", u"Quenlar Raw Mono Shaper", 0x64c1},
};

// The variants with parameter roles, whose classes live in RawParamVariants.cpp.
bool hasParamRoles(Variant v) {
    return v == Variant::programs || v == Variant::midiMapped || v == Variant::meters || v == Variant::midiOnly;
}

rawparams::Kind paramRolesKind(Variant v) {
    switch (v) {
    case Variant::programs: return rawparams::Kind::programs;
    case Variant::midiMapped: return rawparams::Kind::midiMapped;
    case Variant::meters: return rawparams::Kind::meters;
    default: return rawparams::Kind::midiOnly;
    }
}

// The variant named by the bundle this binary was loaded from (the binary's
// file name without ".so"); an unknown name is the plain gain.
Variant variantOfThisBinary() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&variantOfThisBinary), &info) == 0 || info.dli_fname == nullptr)
        return Variant::gain;
    std::string file = info.dli_fname;
    file = file.substr(file.find_last_of('/') + 1);
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0)
        file.resize(file.size() - 3);
    for (std::size_t i = 0; i < std::size(kVariants); ++i)
        if (file == kVariants[i].bundle)
            return static_cast<Variant>(i);
    return Variant::gain;
}

const Variant kVariant = variantOfThisBinary();
const VariantInfo& kInfo = kVariants[static_cast<int>(kVariant)];
const char16* const kClassName = kInfo.name;
const FUID kProcessorId(0x51524731, 0x50726f63, 0x6573736f, 0x72000000 | kInfo.idTail);
const FUID kControllerId(0x51524731, 0x436f6e74, 0x726f6c6c, 0x65720000 | kInfo.idTail);

// What the last block was told, as doubles; the order is the report's order.
struct ContextReport {
    double tempo = 0;
    double quarterNotes = 0;      // projectTimeMusic
    double playing = 0;
    double samples = 0;           // projectTimeSamples
    double barStart = 0;          // barPositionMusic
    double numerator = 0;
    double denominator = 0;
    double recording = 0;
    double looping = 0;           // cycle active
    double loopStart = 0;
    double loopEnd = 0;
};
constexpr int kReportFields = sizeof(ContextReport) / sizeof(double);
constexpr std::array<double, kReportFields> kReportScale{1000, 1000, 1, 16777216, 1000, 100, 100, 1, 1, 1000, 1000};

ContextReport reportOf(const ProcessContext* context) {
    ContextReport r;
    if (context == nullptr)
        return r;
    const auto has = [&](uint32 flag) { return (context->state & flag) != 0; };
    r.tempo = has(ProcessContext::kTempoValid) ? context->tempo : 0;
    r.quarterNotes = has(ProcessContext::kProjectTimeMusicValid) ? context->projectTimeMusic : 0;
    r.playing = has(ProcessContext::kPlaying) ? 1 : 0;
    r.samples = static_cast<double>(context->projectTimeSamples);
    r.barStart = has(ProcessContext::kBarPositionValid) ? context->barPositionMusic : 0;
    r.numerator = has(ProcessContext::kTimeSigValid) ? context->timeSigNumerator : 0;
    r.denominator = has(ProcessContext::kTimeSigValid) ? context->timeSigDenominator : 0;
    r.recording = has(ProcessContext::kRecording) ? 1 : 0;
    r.looping = has(ProcessContext::kCycleActive) ? 1 : 0;
    r.loopStart = has(ProcessContext::kCycleValid) ? context->cycleStartMusic : 0;
    r.loopEnd = has(ProcessContext::kCycleValid) ? context->cycleEndMusic : 0;
    return r;
}

using rawobjects::readAll;
using rawobjects::writeAll;

// Reads the gain from a component state; false when it is not one.
bool readGain(IBStream* stream, float& gain) {
    char magic[4]{};
    float value = 0;
    if (!readAll(stream, magic, 4) || std::memcmp(magic, kStateMagic, 4) != 0 || !readAll(stream, &value, 4))
        return false;
    gain = std::clamp(value, 0.0f, 1.0f);
    return true;
}

// The latency the control directory's "<bundle>.latency" gives (0 without one).
uint32 latencyFromControl() {
    const char* dir = std::getenv("QUENLAR_TEST_PLUGIN_CONTROL");
    if (dir == nullptr || *dir == '\0')
        return 0;
    const std::string path = std::string(dir) + "/" + kInfo.bundle + ".latency";
    unsigned long long samples = 0;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%llu", &samples) != 1)
            samples = 0;
        std::fclose(f);
    }
    return static_cast<uint32>(samples);
}

// The lookahead variant's processor and controller talk over connection points
// (the others have none): the processor tells the controller its latency changed.
class LookaheadConnection : public IConnectionPoint {
public:
    tresult PLUGIN_API connect(IConnectionPoint* other) override {
        if (other == nullptr)
            return kInvalidArgument;
        other->addRef();
        if (IConnectionPoint* old = peer.exchange(other))
            old->release();
        return kResultOk;
    }
    tresult PLUGIN_API disconnect(IConnectionPoint*) override {
        if (IConnectionPoint* old = peer.exchange(nullptr))
            old->release();
        return kResultOk;
    }
    // The processor's side: tells the controller.
    void announceLatencyChanged() {
        raw_lookahead::LatencyChangedMessage message;
        if (IConnectionPoint* other = peer.load())
            other->notify(&message);
    }

protected:
    ~LookaheadConnection() { disconnect(nullptr); }
    std::atomic<IConnectionPoint*> peer{nullptr};
};

class RawGainProcessor final : public IComponent, public IAudioProcessor, public LookaheadConnection {
public:
    RAW_REFCOUNT(RawGainProcessor)

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IComponent)
        QUERY_INTERFACE(iid, obj, IPluginBase::iid, IComponent)
        QUERY_INTERFACE(iid, obj, IComponent::iid, IComponent)
        QUERY_INTERFACE(iid, obj, IAudioProcessor::iid, IAudioProcessor)
        if (kVariant == Variant::lookahead)
            QUERY_INTERFACE(iid, obj, IConnectionPoint::iid, IConnectionPoint)
        *obj = nullptr;
        return kNoInterface;
    }
    tresult PLUGIN_API notify(IMessage*) override { return kResultOk; }

    tresult PLUGIN_API initialize(FUnknown*) override {
        if (kVariant != Variant::lookahead)
            reportedLatency = latencyFromControl();
        return kResultOk;
    }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    tresult PLUGIN_API getControllerClassId(TUID classId) override {
        kControllerId.toTUID(classId);
        return kResultOk;
    }
    tresult PLUGIN_API setIoMode(IoMode) override { return kResultOk; }
    int32 PLUGIN_API getBusCount(MediaType type, BusDirection) override { return type == kAudio ? 1 : 0; }
    tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
        if (type != kAudio || index != 0)
            return kInvalidArgument;
        bus.mediaType = kAudio;
        bus.direction = dir;
        bus.channelCount = 2;
        std::memcpy(bus.name, dir == kInput ? u"In" : u"Out", 3 * sizeof(char16));
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(MediaType type, BusDirection, int32 index, TBool) override {
        return type == kAudio && index == 0 ? kResultOk : kInvalidArgument;
    }
    tresult PLUGIN_API setActive(TBool state) override {
        echo = {};
        if (kVariant == Variant::resetOnActivate)
            gain = rawgain::gainAfterActivation(state != 0, gain.load(), kDefaultGain);
        lookahead.clear();
        return kResultOk;
    }

    tresult PLUGIN_API setState(IBStream* state) override {
        float value = 0;
        if (!readGain(state, value))
            return kResultFalse;
        gain = value;
        followLookahead();
        return kResultOk;
    }
    tresult PLUGIN_API getState(IBStream* state) override {
        const float value = gain.load();
        const ContextReport report = lastReport.load();
        return writeAll(state, kStateMagic, 4) && writeAll(state, &value, 4) &&
                       writeAll(state, &report, sizeof(report))
                   ? kResultOk
                   : kResultFalse;
    }

    tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                          int32 numOuts) override {
        const bool stereo = numIns == 1 && numOuts == 1 && inputs[0] == SpeakerArr::kStereo &&
                            outputs[0] == SpeakerArr::kStereo;
        return stereo ? kResultTrue : kResultFalse;
    }
    tresult PLUGIN_API getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arr) override {
        if (index != 0)
            return kInvalidArgument;
        arr = SpeakerArr::kStereo;
        return kResultOk;
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override {
        return size == kSample32 ? kResultTrue : kResultFalse;
    }
    uint32 PLUGIN_API getLatencySamples() override {
        return kVariant == Variant::lookahead ? static_cast<uint32>(lookahead.latency()) : reportedLatency;
    }
    tresult PLUGIN_API setupProcessing(ProcessSetup&) override { return kResultOk; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    tresult PLUGIN_API process(ProcessData& data) override {
        if (kVariant == Variant::lazy && data.numSamples <= 0)
            return kResultOk;
        if (IParameterChanges* changes = data.inputParameterChanges) {
            for (int32 i = 0; i < changes->getParameterCount(); ++i) {
                IParamValueQueue* queue = changes->getParameterData(i);
                int32 offset = 0;
                ParamValue value = 0;
                if (queue != nullptr && queue->getParameterId() == 0 && queue->getPointCount() > 0 &&
                    queue->getPoint(queue->getPointCount() - 1, offset, value) == kResultOk)
                    gain = static_cast<float>(std::clamp(value, 0.0, 1.0));
            }
        }
        followLookahead();
        if (data.numSamples <= 0 || data.numInputs < 1 || data.numOutputs < 1)
            return kResultOk;
        const ContextReport report = reportOf(data.processContext);
        lastReport.store(report);

        const AudioBusBuffers& in = data.inputs[0];
        AudioBusBuffers& out = data.outputs[0];
        const int32 channels = std::min(in.numChannels, out.numChannels);
        bool silent = true;
        for (int32 c = 0; c < channels; ++c)
            for (int32 i = 0; i < data.numSamples && silent; ++i)
                silent = in.channelBuffers32[c][i] == 0.0f;
        const float scale = 2.0f * gain.load();
        if (kVariant == Variant::lookahead) {
            for (int32 c = 0; c < channels; ++c)
                if (out.channelBuffers32[c] != in.channelBuffers32[c])
                    std::copy_n(in.channelBuffers32[c], data.numSamples, out.channelBuffers32[c]);
            lookahead.process(out.channelBuffers32, channels, data.numSamples);
            out.silenceFlags = 0;
            return kResultOk;
        }
        if (kVariant == Variant::echo) {
            for (int32 c = 0; c < channels && c < 2; ++c)
                for (int32 i = 0; i < data.numSamples; ++i) {
                    echo[c] = in.channelBuffers32[c][i] * scale + static_cast<float>(kEchoFeedback) * echo[c];
                    out.channelBuffers32[c][i] = echo[c];
                }
            out.silenceFlags = 0;
            return kResultOk;
        }
        for (int32 c = 0; c < channels; ++c)
            for (int32 i = 0; i < data.numSamples; ++i)
                out.channelBuffers32[c][i] = in.channelBuffers32[c][i] * scale;
        if (silent) {
            const auto* fields = reinterpret_cast<const double*>(&report);
            for (int32 c = 0; c < channels; ++c) {
                out.channelBuffers32[c][0] = kReportMarker;
                for (int32 f = 0; f < kReportFields && f + 1 < data.numSamples; ++f)
                    out.channelBuffers32[c][f + 1] = static_cast<float>(fields[f] / kReportScale[f]);
            }
        }
        out.silenceFlags = 0;
        return kResultOk;
    }

private:
    // The lookahead variant: its latency follows the parameter, and a change is announced.
    void followLookahead() {
        if (kVariant == Variant::lookahead && lookahead.follow(gain.load()))
            announceLatencyChanged();
    }

    std::atomic<float> gain{kDefaultGain};
    rawgain::Snapshot<ContextReport> lastReport; // written by process() only
    std::array<float, 2> echo{}; // the echo's last output per channel
    raw_lookahead::Lookahead lookahead;
    uint32 reportedLatency = 0; // set in initialize()
};

class RawGainController final : public IEditController, public LookaheadConnection {
public:
    RAW_REFCOUNT(RawGainController)

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IEditController)
        QUERY_INTERFACE(iid, obj, IPluginBase::iid, IEditController)
        QUERY_INTERFACE(iid, obj, IEditController::iid, IEditController)
        if (kVariant == Variant::lookahead)
            QUERY_INTERFACE(iid, obj, IConnectionPoint::iid, IConnectionPoint)
        *obj = nullptr;
        return kNoInterface;
    }
    // The processor's latency changed: the host hears it from here.
    tresult PLUGIN_API notify(IMessage* message) override {
        if (!raw_lookahead::isLatencyChanged(message))
            return kResultFalse;
        if (IComponentHandler* to = handler.load())
            to->restartComponent(kLatencyChanged);
        return kResultOk;
    }

    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    tresult PLUGIN_API setComponentState(IBStream* state) override {
        float value = 0;
        if (!readGain(state, value))
            return kResultFalse;
        gain = value;
        return kResultOk;
    }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
    int32 PLUGIN_API getParameterCount() override { return 1; }
    tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
        if (index != 0)
            return kInvalidArgument;
        info = ParameterInfo{};
        info.id = 0;
        std::memcpy(info.title, u"Gain", 5 * sizeof(char16));
        std::memcpy(info.shortTitle, u"Gain", 5 * sizeof(char16));
        info.stepCount = 0;
        info.defaultNormalizedValue = 0.5;
        info.flags = ParameterInfo::kCanAutomate;
        return kResultOk;
    }
    tresult PLUGIN_API getParamStringByValue(ParamID id, ParamValue value, String128 text) override {
        if (id != 0)
            return kInvalidArgument;
        const int hundredths = static_cast<int>(value * 200.0 + 0.5);
        char16* p = text;
        const int whole = hundredths / 100;
        *p++ = static_cast<char16>(u'0' + whole % 10);
        *p++ = u'.';
        *p++ = static_cast<char16>(u'0' + hundredths / 10 % 10);
        *p++ = static_cast<char16>(u'0' + hundredths % 10);
        *p = 0;
        return kResultOk;
    }
    tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
    ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue value) override { return value * 2.0; }
    ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue plain) override { return plain / 2.0; }
    ParamValue PLUGIN_API getParamNormalized(ParamID id) override { return id == 0 ? gain : 0.0; }
    tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override {
        if (id != 0)
            return kInvalidArgument;
        gain = std::clamp(value, 0.0, 1.0);
        return kResultOk;
    }
    tresult PLUGIN_API setComponentHandler(IComponentHandler* to) override {
        if (to != nullptr)
            to->addRef();
        if (IComponentHandler* old = handler.exchange(to))
            old->release();
        return kResultOk;
    }
    IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

    ~RawGainController() { setComponentHandler(nullptr); }

private:
    double gain = 0.5;
    std::atomic<IComponentHandler*> handler{nullptr};
};

void copyUtf16(char16* out, const char16* text, std::size_t capacity) {
    std::size_t i = 0;
    for (; text[i] != 0 && i + 1 < capacity; ++i)
        out[i] = text[i];
    out[i] = 0;
}

// Lists the two classes only through getClassInfoUnicode: the ASCII and
// PClassInfo2 forms answer "not implemented".
class RawGainFactory final : public IPluginFactory3 {
public:
    RAW_REFCOUNT(RawGainFactory)

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IPluginFactory3)
        QUERY_INTERFACE(iid, obj, IPluginFactory::iid, IPluginFactory3)
        QUERY_INTERFACE(iid, obj, IPluginFactory2::iid, IPluginFactory3)
        QUERY_INTERFACE(iid, obj, IPluginFactory3::iid, IPluginFactory3)
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
        *info = PFactoryInfo("Quenlar Test", "", "", PFactoryInfo::kUnicode);
        return kResultOk;
    }
    int32 PLUGIN_API countClasses() override { return 2; }
    tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
        if (kVariant != Variant::resetOnActivate && kVariant != Variant::monoShaper)
            return kNotImplemented;
        if (index < 0 || index > 1)
            return kInvalidArgument;
        rawgain::describeClassInAscii(index == 0 ? kProcessorId : kControllerId, index == 0, kClassName, *info);
        return kResultOk;
    }
    tresult PLUGIN_API getClassInfo2(int32, PClassInfo2*) override { return kNotImplemented; }
    tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
        if (index < 0 || index > 1)
            return kInvalidArgument;
        *info = PClassInfoW();
        (index == 0 ? kProcessorId : kControllerId).toTUID(info->cid);
        info->cardinality = PClassInfo::kManyInstances;
        std::strcpy(info->category, index == 0 ? kVstAudioEffectClass : kVstComponentControllerClass);
        copyUtf16(info->name, kClassName, PClassInfo::kNameSize);
        info->classFlags = index == 0 ? kDistributable : 0;
        std::strcpy(info->subCategories, index == 0 ? "Fx" : "");
        copyUtf16(info->vendor, kVendor, PClassInfo2::kVendorSize);
        copyUtf16(info->version, u"1.0.0", PClassInfo2::kVersionSize);
        copyUtf16(info->sdkVersion, u"VST 3.7.2", PClassInfo2::kVersionSize);
        return kResultOk;
    }
    tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
        *obj = nullptr;
        FUnknown* made = nullptr;
        if (kVariant == Variant::monoShaper) {
            if (FUnknownPrivate::iidEqual(cid, kProcessorId.toTUID()))
                made = rawmono::makeProcessor(kControllerId);
            else if (FUnknownPrivate::iidEqual(cid, kControllerId.toTUID()))
                made = rawmono::makeController();
        } else if (hasParamRoles(kVariant)) {
            if (FUnknownPrivate::iidEqual(cid, kProcessorId.toTUID()))
                made = rawparams::makeProcessor(paramRolesKind(kVariant), kControllerId);
            else if (FUnknownPrivate::iidEqual(cid, kControllerId.toTUID()))
                made = rawparams::makeController(paramRolesKind(kVariant));
        } else if (FUnknownPrivate::iidEqual(cid, kProcessorId.toTUID()))
            made = static_cast<IComponent*>(new RawGainProcessor());
        else if (FUnknownPrivate::iidEqual(cid, kControllerId.toTUID()))
            made = static_cast<IEditController*>(new RawGainController());
        if (made == nullptr)
            return kNoInterface;
        const tresult result = made->queryInterface(iid, obj);
        made->release();
        return result;
    }
    tresult PLUGIN_API setHostContext(FUnknown*) override { return kResultOk; }
};

} // namespace

extern "C" {

__attribute__((visibility("default"))) IPluginFactory* PLUGIN_API GetPluginFactory() {
    // One factory for the library's life, in static storage: the reference the
    // static holds keeps the count above zero, and nothing is left on the heap
    // once the host unloads the library.
    static RawGainFactory factory;
    factory.addRef();
    return &factory;
}

__attribute__((visibility("default"))) bool ModuleEntry(void*) { return true; }
__attribute__((visibility("default"))) bool ModuleExit() { return true; }

} // extern "C"
