// The raw test plugin's variants with parameter roles (see RawParamVariants.h).
//
// Component state, little-endian: "QRP1"; the settings as floats (gain,
// program, trim A, trim B); the grid (uint32); then the log, which setState
// reads past without taking: MIDI events made from mapped parameters, writes
// of the hidden parameter, writes of read-only parameters, program loads and
// writes of the gain (uint32 each, counted since the instance was made).

#include "RawParamVariants.h"

#include "RawObjects.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace rawparams {
namespace {

// The magic at the start of every component state of these variants; readSettings rejects any
// other.
constexpr char kMagic[4] = {'Q', 'R', 'P', '1'};
// Ids repeat between kinds (1 is Program or Level, 2 is Hidden or Peak), so every check on them
// also checks the kind.
constexpr ParamID kGain = 0, kProgram = 1, kHidden = 2, kLevel = 1, kPeak = 2, kGainShown = 3, kTrimA = 4,
                  kTrimB = 5;
// First id of the mapped controller parameters: channel c, controller n has id 1000 + c *
// kCountCtrlNumber + n.
constexpr ParamID kMappedBase = 1000;
constexpr int kChannels = 16;
constexpr int kProgramSteps = 2;
// The gain each of the three programs loads, indexed by program number 0..2.
constexpr float kProgramGains[kProgramSteps + 1] = {0.5f, 0.25f, 0.75f};

// The controller that drives the gain, as a sample gain drives its gain from
// controller 7: the mod wheel of the first channel, which has no parameter of its own.
bool isGainController(int channel, int cc) { return channel == 0 && cc == kCtrlModWheel; }

// One parameter as the controller lists it: id, title, ParameterInfo flags, step count and
// normalised default.
struct ParamDef {
    ParamID id;
    std::u16string title;
    int32 flags;
    int32 steps;
    double defaultValue;
};

// Every kind starts with Gain at id 0 and adds its own parameters after it, and midiOnly adds
// none. The order of this vector is the parameter index the host sees.
std::vector<ParamDef> paramsOf(Kind kind) {
    std::vector<ParamDef> defs{{kGain, u"Gain", ParameterInfo::kCanAutomate, 0, 0.5}};
    switch (kind) {
    case Kind::programs:
        defs.push_back({kProgram, u"Program",
                        ParameterInfo::kIsProgramChange | ParameterInfo::kCanAutomate | ParameterInfo::kIsList,
                        kProgramSteps, 0.0});
        break;
    case Kind::midiMapped:
        defs.push_back({kHidden, u"Hidden", ParameterInfo::kIsHidden | ParameterInfo::kIsReadOnly, 0, 0.0});
        // One parameter per controller on each of the 16 channels, except the one isGainController
        // sends to Gain.
        for (int channel = 0; channel < kChannels; ++channel)
            for (int cc = 0; cc < kCountCtrlNumber; ++cc) {
                if (isGainController(channel, cc))
                    continue;
                // The title is built from channel and controller, so channel 2, controller 7 gives
                // "MIDI CC 2|7"; the digits are ASCII, so each char widens to one char16_t.
                std::u16string title = u"MIDI CC ";
                for (char c : std::to_string(channel) + "|" + std::to_string(cc))
                    title += static_cast<char16_t>(c);
                // Pitch bend rests at its centre, 0.5; every other controller rests at 0.
                defs.push_back({static_cast<ParamID>(kMappedBase + channel * kCountCtrlNumber + cc), title, 0, 0,
                                cc == kPitchBend ? 0.5 : 0.0});
            }
        break;
    case Kind::meters:
        defs.push_back({kLevel, u"Level", ParameterInfo::kIsReadOnly, 0, 0.0});
        defs.push_back({kPeak, u"Peak", ParameterInfo::kIsReadOnly, 0, 0.0});
        // Gain and Trim titles each appear twice in this kind, so only the id tells these
        // parameters apart.
        defs.push_back({kGainShown, u"Gain", ParameterInfo::kIsReadOnly, 0, 0.5});
        defs.push_back({kTrimA, u"Trim", ParameterInfo::kCanAutomate, 0, 0.5});
        defs.push_back({kTrimB, u"Trim", ParameterInfo::kCanAutomate, 0, 0.5});
        break;
    case Kind::midiOnly:
        break;
    }
    return defs;
}

// True for exactly the ids paramsOf makes for mapped controllers: within the channel range and not
// the first channel's mod wheel, which maps to Gain.
bool isMapped(Kind kind, ParamID id) {
    return kind == Kind::midiMapped && id >= kMappedBase && id < kMappedBase + kChannels * kCountCtrlNumber &&
           id != kMappedBase + kCtrlModWheel;
}

bool isReadOnly(Kind kind, ParamID id) {
    return kind == Kind::meters && (id == kLevel || id == kPeak || id == kGainShown);
}

// The settings a state carries, at their defaults; grid is saved and restored, and only a program
// load changes it, setting it to 0.
struct Settings {
    float gain = 0.5f;
    float program = 0.0f;
    float trimA = 0.5f;
    float trimB = 0.5f;
    uint32 grid = 0;
};

// The counters getState writes after the settings; process adds to them and nothing resets them.
struct Log {
    uint32 midiEvents = 0;
    uint32 hiddenWrites = 0;
    uint32 readOnlyWrites = 0;
    uint32 programLoads = 0;
    uint32 gainWrites = 0;
};

// The processor's settings and log as process() and a state read or write
// share them: VST3 lets a host call getState() and setState() while a block is
// processed, so each value is an atomic and neither side takes a lock. (A state
// set during a block may meet one of the block's changes value by value.)
struct SharedSettings {
    std::atomic<float> gain{Settings{}.gain};
    std::atomic<float> program{Settings{}.program};
    std::atomic<float> trimA{Settings{}.trimA};
    std::atomic<float> trimB{Settings{}.trimB};
    std::atomic<uint32> grid{Settings{}.grid};

    // Each field is loaded on its own, so a store between loads can mix old and new values.
    Settings load() const { return {gain.load(), program.load(), trimA.load(), trimB.load(), grid.load()}; }
    void store(const Settings& s) {
        gain = s.gain;
        program = s.program;
        trimA = s.trimA;
        trimB = s.trimB;
        grid = s.grid;
    }
};

// Counted by process() alone, read by getState().
struct SharedLog {
    std::atomic<uint32> midiEvents{0};
    std::atomic<uint32> hiddenWrites{0};
    std::atomic<uint32> readOnlyWrites{0};
    std::atomic<uint32> programLoads{0};
    std::atomic<uint32> gainWrites{0};

    Log load() const {
        return {midiEvents.load(), hiddenWrites.load(), readOnlyWrites.load(), programLoads.load(), gainWrites.load()};
    }
};

using rawobjects::readAll;
using rawobjects::writeAll;

// Reads the magic and the five four-byte fields into a local, committing only when all of them
// arrive; the log after them is left unread.
bool readSettings(IBStream* stream, Settings& out) {
    char magic[4]{};
    Settings s;
    if (!readAll(stream, magic, 4) || std::memcmp(magic, kMagic, 4) != 0 || !readAll(stream, &s.gain, 4) ||
        !readAll(stream, &s.program, 4) || !readAll(stream, &s.trimA, 4) || !readAll(stream, &s.trimB, 4) ||
        !readAll(stream, &s.grid, 4))
        return false;
    out = s;
    return true;
}

// Reports a value to the host at sample 0 of the block; without an output changes object the call
// does nothing.
void addOutput(ProcessData& data, ParamID id, double value) {
    if (data.outputParameterChanges == nullptr)
        return;
    int32 index = 0;
    if (IParamValueQueue* queue = data.outputParameterChanges->addParameterData(id, index))
        queue->addPoint(0, value, index);
}

// The audio side of all four kinds: applies each block's parameter changes as its kind defines,
// counts them in the log and scales stereo audio by twice the gain. For meters, it also reports
// level, peak and gain back.
class Processor final : public IComponent, public IAudioProcessor {
public:
    RAW_REFCOUNT(Processor)

    Processor(Kind kind, const FUID& controllerId) : kind(kind), controllerId(controllerId) {}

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

    // midiOnly has no audio bus at all.
    bool audio() const { return kind != Kind::midiOnly; }
    // Audio kinds have one audio bus each way and no event bus; midiOnly has only one event input
    // bus.
    int32 PLUGIN_API getBusCount(MediaType type, BusDirection dir) override {
        if (type == kAudio)
            return audio() ? 1 : 0;
        return kind == Kind::midiOnly && dir == kInput ? 1 : 0;
    }
    tresult PLUGIN_API getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) override {
        if (index != 0 || getBusCount(type, dir) == 0)
            return kInvalidArgument;
        bus.mediaType = type;
        bus.direction = dir;
        // The event bus reports 16 channels, matching kChannels.
        bus.channelCount = type == kAudio ? 2 : 16;
        std::memcpy(bus.name, dir == kInput ? u"In" : u"Out", 3 * sizeof(char16));
        bus.busType = kMain;
        bus.flags = BusInfo::kDefaultActive;
        return kResultOk;
    }
    tresult PLUGIN_API getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
    tresult PLUGIN_API activateBus(MediaType type, BusDirection dir, int32 index, TBool) override {
        return index == 0 && getBusCount(type, dir) > 0 ? kResultOk : kInvalidArgument;
    }
    tresult PLUGIN_API setActive(TBool) override { return kResultOk; }

    tresult PLUGIN_API setState(IBStream* state) override {
        // The log is the instance's own: a state restores the settings only.
        Settings s;
        // A stream that fails to read leaves the settings as they were.
        if (!readSettings(state, s))
            return kResultFalse;
        settings.store(s);
        return kResultOk;
    }
    tresult PLUGIN_API getState(IBStream* state) override {
        const Settings s = settings.load();
        const Log l = log.load();
        // The log goes out as the raw Log struct, five uint32 in declaration order after the grid.
        return writeAll(state, kMagic, 4) && writeAll(state, &s.gain, 4) && writeAll(state, &s.program, 4) &&
                       writeAll(state, &s.trimA, 4) && writeAll(state, &s.trimB, 4) &&
                       writeAll(state, &s.grid, 4) && writeAll(state, &l, sizeof(l))
                   ? kResultOk
                   : kResultFalse;
    }

    tresult PLUGIN_API setBusArrangements(SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                          int32 numOuts) override {
        // midiOnly accepts only an arrangement with no buses.
        if (!audio())
            return numIns == 0 && numOuts == 0 ? kResultTrue : kResultFalse;
        const bool stereo = numIns == 1 && numOuts == 1 && inputs[0] == SpeakerArr::kStereo &&
                            outputs[0] == SpeakerArr::kStereo;
        return stereo ? kResultTrue : kResultFalse;
    }
    tresult PLUGIN_API getBusArrangement(BusDirection dir, int32 index, SpeakerArrangement& arr) override {
        if (index != 0 || !audio())
            return kInvalidArgument;
        arr = SpeakerArr::kStereo;
        (void)dir;
        return kResultOk;
    }
    tresult PLUGIN_API canProcessSampleSize(int32 size) override {
        return size == kSample32 ? kResultTrue : kResultFalse;
    }
    uint32 PLUGIN_API getLatencySamples() override { return 0; }
    tresult PLUGIN_API setupProcessing(ProcessSetup&) override { return kResultOk; }
    tresult PLUGIN_API setProcessing(TBool) override { return kResultOk; }
    uint32 PLUGIN_API getTailSamples() override { return 0; }

    // Changes are taken before the audio, so a new gain applies from this block's first sample,
    // and they are taken even when the call carries no audio.
    tresult PLUGIN_API process(ProcessData& data) override {
        if (IParameterChanges* changes = data.inputParameterChanges)
            for (int32 i = 0; i < changes->getParameterCount(); ++i)
                if (IParamValueQueue* queue = changes->getParameterData(i))
                    take(data, *queue);
        if (data.numSamples <= 0 || data.numInputs < 1 || data.numOutputs < 1)
            return kResultOk;
        const AudioBusBuffers& in = data.inputs[0];
        AudioBusBuffers& out = data.outputs[0];
        const int32 channels = std::min(in.numChannels, out.numChannels);
        // Gain is read once so the whole block uses one value.
        const float gain = settings.gain.load();
        double sum = 0, peak = 0;
        for (int32 c = 0; c < channels; ++c)
            for (int32 i = 0; i < data.numSamples; ++i) {
                const float x = in.channelBuffers32[c][i];
                sum += std::fabs(x);
                peak = std::max(peak, static_cast<double>(std::fabs(x)));
                out.channelBuffers32[c][i] = x * 2.0f * gain;
            }
        out.silenceFlags = 0;
        if (kind == Kind::meters) {
            // Level is the mean absolute sample: two channels of four samples at 0.5 sum to 4, and
            // 4 / 8 gives 0.5. max(1, ...) keeps a zero-channel block from dividing by zero, and
            // level and peak are both capped at 1.
            addOutput(data, kLevel, std::min(1.0, sum / std::max(1, channels * data.numSamples)));
            addOutput(data, kPeak, std::min(1.0, peak));
            // Reports the gain this block actually used.
            addOutput(data, kGainShown, gain);
        }
        return kResultOk;
    }

private:
    // One parameter's changes of a block: its last point counts, as a setting;
    // every point of a mapped controller is a MIDI event.
    void take(ProcessData& data, IParamValueQueue& queue) {
        const int32 points = queue.getPointCount();
        int32 offset = 0;
        ParamValue value = 0;
        // A queue with no points or an unreadable last point changes nothing, not even the log.
        if (points <= 0 || queue.getPoint(points - 1, offset, value) != kResultOk)
            return;
        const ParamID id = queue.getParameterId();
        const float v = static_cast<float>(std::clamp(value, 0.0, 1.0));
        if (isMapped(kind, id)) {
            // A mapped controller's value is not kept; each of its points counts as one MIDI
            // event, so a queue of three points adds 3.
            log.midiEvents.fetch_add(static_cast<uint32>(points));
        } else if (isReadOnly(kind, id)) {
            // Writes to read-only meters are counted and otherwise dropped.
            log.readOnlyWrites.fetch_add(1);
        } else if (kind == Kind::midiMapped && id == kHidden) {
            log.hiddenWrites.fetch_add(1);
        } else if (id == kGain) {
            settings.gain = v;
            log.gainWrites.fetch_add(1);
        } else if (kind == Kind::programs && id == kProgram) {
            // Every write loads its program, as some frameworks do.
            const int program = std::clamp(static_cast<int>(std::lround(v * kProgramSteps)), 0, kProgramSteps);
            // v 0.4 gives lround(0.8) = 1, so program 1, value 0.5 and gain 0.25; v 0.8 gives
            // lround(1.6) = 2, value 1 and gain 0.75.
            const float programValue = static_cast<float>(program) / kProgramSteps;
            settings.program = programValue;
            // Loading a program overwrites the gain and clears the grid.
            settings.gain = kProgramGains[program];
            settings.grid = 0;
            log.programLoads.fetch_add(1);
            // Tells the host the gain the program set and the program value snapped to its step.
            addOutput(data, kGain, kProgramGains[program]);
            addOutput(data, kProgram, programValue);
        } else if (kind == Kind::meters && id == kTrimA) {
            settings.trimA = v;
        } else if (kind == Kind::meters && id == kTrimB) {
            settings.trimB = v;
        }
    }

    const Kind kind;
    const FUID controllerId;
    // Shared with setState and getState, which may run while a block is processed.
    SharedSettings settings;
    SharedLog log;
};

// The edit side: lists paramsOf(kind) and keeps one normalised value per entry, following the
// component state. For midiMapped, it tells the host which parameter each MIDI controller drives.
class Controller final : public IEditController, public IMidiMapping {
public:
    RAW_REFCOUNT(Controller)

    explicit Controller(Kind kind) : kind(kind), defs(paramsOf(kind)) {
        for (const ParamDef& def : defs)
            values.push_back(def.defaultValue);
    }

    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        QUERY_INTERFACE(iid, obj, FUnknown::iid, IEditController)
        QUERY_INTERFACE(iid, obj, IPluginBase::iid, IEditController)
        QUERY_INTERFACE(iid, obj, IEditController::iid, IEditController)
        QUERY_INTERFACE(iid, obj, IMidiMapping::iid, IMidiMapping)
        *obj = nullptr;
        return kNoInterface;
    }

    tresult PLUGIN_API initialize(FUnknown*) override { return kResultOk; }
    tresult PLUGIN_API terminate() override { return kResultOk; }

    // Copies only the settings this kind has parameters for; the grid has no parameter and is not
    // kept.
    tresult PLUGIN_API setComponentState(IBStream* state) override {
        Settings s;
        if (!readSettings(state, s))
            return kResultFalse;
        set(kGain, s.gain);
        if (kind == Kind::programs)
            set(kProgram, s.program);
        if (kind == Kind::meters) {
            set(kTrimA, s.trimA);
            set(kTrimB, s.trimB);
        }
        return kResultOk;
    }
    tresult PLUGIN_API setState(IBStream*) override { return kResultOk; }
    tresult PLUGIN_API getState(IBStream*) override { return kResultOk; }
    int32 PLUGIN_API getParameterCount() override { return static_cast<int32>(defs.size()); }
    tresult PLUGIN_API getParameterInfo(int32 index, ParameterInfo& info) override {
        if (index < 0 || index >= getParameterCount())
            return kInvalidArgument;
        const ParamDef& def = defs[static_cast<std::size_t>(index)];
        info = ParameterInfo{};
        info.id = def.id;
        // Titles longer than 127 char16 are cut; info was zeroed, so a terminator always follows
        // the copied text.
        const std::size_t n = std::min<std::size_t>(def.title.size(), 127);
        std::memcpy(info.title, def.title.data(), n * sizeof(char16));
        std::memcpy(info.shortTitle, def.title.data(), std::min<std::size_t>(n, 127) * sizeof(char16));
        info.stepCount = def.steps;
        info.defaultNormalizedValue = def.defaultValue;
        info.flags = def.flags;
        return kResultOk;
    }
    tresult PLUGIN_API getParamStringByValue(ParamID, ParamValue, String128 text) override {
        // Every value shows as an empty string.
        text[0] = 0;
        return kResultOk;
    }
    tresult PLUGIN_API getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
    // Parameters have no plain unit, so normalised and plain values are the same.
    ParamValue PLUGIN_API normalizedParamToPlain(ParamID, ParamValue value) override { return value; }
    ParamValue PLUGIN_API plainParamToNormalized(ParamID, ParamValue plain) override { return plain; }
    ParamValue PLUGIN_API getParamNormalized(ParamID id) override {
        const int index = indexOf(id);
        // Unknown ids read as 0.
        return index < 0 ? 0.0 : values[static_cast<std::size_t>(index)];
    }
    tresult PLUGIN_API setParamNormalized(ParamID id, ParamValue value) override {
        return set(id, value) ? kResultOk : kInvalidArgument;
    }
    // The handler is not kept, so this controller never asks the host to restart.
    tresult PLUGIN_API setComponentHandler(IComponentHandler*) override { return kResultOk; }
    IPlugView* PLUGIN_API createView(FIDString) override { return nullptr; }

    tresult PLUGIN_API getMidiControllerAssignment(int32 busIndex, int16 channel, CtrlNumber cc,
                                                   ParamID& id) override {
        // Only the midiMapped kind maps, and only for bus 0, the 16 channels and controllers below
        // kCountCtrlNumber.
        if (kind != Kind::midiMapped || busIndex != 0 || channel < 0 || channel >= kChannels || cc < 0 ||
            cc >= kCountCtrlNumber)
            return kResultFalse;
        // The first channel's mod wheel drives Gain; every other pair gets the id paramsOf gave
        // it, for example channel 1, controller 7 gets 1000 + kCountCtrlNumber + 7.
        id = isGainController(channel, cc) ? kGain : kMappedBase + static_cast<ParamID>(channel * kCountCtrlNumber + cc);
        return kResultTrue;
    }

private:
    // Linear search over defs; returns -1 for an id this kind does not list.
    int indexOf(ParamID id) const {
        for (std::size_t i = 0; i < defs.size(); ++i)
            if (defs[i].id == id)
                return static_cast<int>(i);
        return -1;
    }
    // Unknown ids are refused, and known ones are clamped to 0..1.
    bool set(ParamID id, double value) {
        const int index = indexOf(id);
        if (index < 0)
            return false;
        values[static_cast<std::size_t>(index)] = std::clamp(value, 0.0, 1.0);
        return true;
    }

    const Kind kind;
    const std::vector<ParamDef> defs;
    std::vector<double> values;
};

} // namespace

// The IComponent cast makes the returned FUnknown unambiguous; the caller holds the one reference
// the count starts with.
FUnknown* makeProcessor(Kind kind, const FUID& controllerId) {
    return static_cast<IComponent*>(new Processor(kind, controllerId));
}

// Likewise cast through IEditController, with the caller holding the only reference.
FUnknown* makeController(Kind kind) { return static_cast<IEditController*>(new Controller(kind)); }

} // namespace rawparams
