// processBlock runs on the processing thread: it takes only the instance's
// spin lock (held elsewhere just while the processor is switched on or off)
// and allocates nothing; a restart the plugin asks for there is only noted.
// Everything else runs on the message thread.
#include "engine/plugin_host/Vst3UnicodeInstance.h"

#include "engine/plugin_host/PluginParameters.h"
#include "engine/plugin_host/Vst3ControllerRoles.h"
#include "engine/plugin_host/Vst3HostContext.h"
#include "engine/plugin_host/Vst3HostObject.h"
#include "engine/plugin_sandbox/PluginLatency.h"

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace quenlar::engine {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// Reads a zero-terminated UTF-16 field of the VST3 info structures into a juce::String.
juce::String fromUtf16(const char16* text) {
    return juce::String(juce::CharPointer_UTF16(reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text)));
}

// The 16 bytes of a class ID as hex text. Its hashCode is the uniqueId a description carries, and
// createUnicodeOnlyVst3Instance matches that same hash to find the class again.
juce::String classIdText(const TUID cid) {
    return juce::String::toHexString(reinterpret_cast<const unsigned char*>(cid), 16, 0);
}

// A loaded module and its factory; the last holder unloads it.
class Vst3Module {
public:
    // Loads the shared object and runs ModuleEntry when the module exports it. The module is kept
    // only if its factory offers IPluginFactory3. On every failure the handle is closed and
    // `error` names the file, so a null return leaves no library loaded.
    static std::shared_ptr<Vst3Module> open(const juce::String& fileOrIdentifier, juce::String& error) {
        const juce::File so = vst3ModuleFile(fileOrIdentifier);
        void* handle = dlopen(so.getFullPathName().toRawUTF8(), RTLD_LOCAL | RTLD_NOW);
        if (handle == nullptr) {
            // dlopen's own message is not kept; only the path is reported.
            error = "Cannot open " + so.getFullPathName();
            return nullptr;
        }
        using EntryFn = bool (*)(void*);
        using FactoryFn = IPluginFactory* (*)();
        // A module without ModuleEntry is still used. One whose ModuleEntry returns false is
        // closed without ModuleExit, since it never entered.
        if (auto entry = reinterpret_cast<EntryFn>(dlsym(handle, "ModuleEntry")); entry != nullptr && !entry(handle)) {
            dlclose(handle);
            error = "ModuleEntry failed for " + so.getFullPathName();
            return nullptr;
        }
        auto getFactory = reinterpret_cast<FactoryFn>(dlsym(handle, "GetPluginFactory"));
        // A missing GetPluginFactory export ends as a null factory and takes the failure path
        // below.
        IPluginFactory* factory = getFactory != nullptr ? getFactory() : nullptr;
        IPluginFactory3* factory3 = nullptr;
        // queryInterface adds a reference of its own, so factory and factory3 are each released on
        // their own in the destructor.
        if (factory != nullptr)
            factory->queryInterface(IPluginFactory3::iid, reinterpret_cast<void**>(&factory3));
        if (factory3 == nullptr) {
            if (factory != nullptr)
                factory->release();
            // ModuleExit runs before dlclose here, because ModuleEntry either succeeded or was
            // absent.
            closeModule(handle);
            error = "No VST3 factory with UTF-16 class info in " + so.getFullPathName();
            return nullptr;
        }
        // The constructor is private, so open is the only way to make a module, and every module
        // holds a live handle and both factory interfaces.
        return std::shared_ptr<Vst3Module>(new Vst3Module(handle, factory, factory3));
    }

    // Both factories are released before ModuleExit and dlclose, as their code lives in the
    // library being unloaded.
    ~Vst3Module() {
        factory3->release();
        factory->release();
        closeModule(handle);
    }

    IPluginFactory3& classes() const { return *factory3; }

    // The audio effect classes the UTF-16 info lists, with their index.
    template <typename Fn>
    void forEachEffectClass(Fn&& fn) const {
        // countClasses is asked on each pass. A class whose info cannot be read, or whose category
        // is not the audio effect class, is skipped.
        for (int32 i = 0; i < factory3->countClasses(); ++i) {
            PClassInfoW info;
            if (factory3->getClassInfoUnicode(i, &info) == kResultOk &&
                std::strcmp(info.category, kVstAudioEffectClass) == 0)
                fn(info);
        }
    }

private:
    Vst3Module(void* h, IPluginFactory* f, IPluginFactory3* f3) : handle(h), factory(f), factory3(f3) {}

    // ModuleExit is optional and is called only when exported.
    static void closeModule(void* handle) {
        if (auto exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit")))
            exit();
        dlclose(handle);
    }

    void* handle;
    IPluginFactory* factory;
    IPluginFactory3* factory3;
};

// A growable stream over a memory block, for states.
class BlockStream final : public Vst3HostObject<IBStream> {
public:
    BlockStream() = default;
    // Starts at position 0 over a copy of the block, for a saved state to be read back.
    explicit BlockStream(const juce::MemoryBlock& from) : data(from) {}

    tresult PLUGIN_API read(void* buffer, int32 numBytes, int32* numBytesRead) override {
        // Reads no further than the end: at position 90 of 100 bytes, a request for 32 copies 10
        // and reports 10. At the end n is 0, so nothing is copied and 0 is reported.
        const auto n = static_cast<int32>(std::min<int64>(numBytes, static_cast<int64>(data.getSize()) - position));
        if (n > 0)
            std::memcpy(buffer, static_cast<const char*>(data.getData()) + position, static_cast<std::size_t>(n));
        position += std::max<int32>(n, 0);
        if (numBytesRead != nullptr)
            *numBytesRead = std::max<int32>(n, 0);
        return kResultOk;
    }
    tresult PLUGIN_API write(void* buffer, int32 numBytes, int32* numBytesWritten) override {
        // A negative count is refused. Otherwise the block grows to hold the write, so a state of
        // any size fits.
        if (numBytes < 0)
            return kInvalidArgument;
        // Writing 20 bytes at position 90 of a 100-byte block grows it to 110 before the copy.
        if (static_cast<std::size_t>(position + numBytes) > data.getSize())
            data.setSize(static_cast<std::size_t>(position + numBytes));
        std::memcpy(static_cast<char*>(data.getData()) + position, buffer, static_cast<std::size_t>(numBytes));
        position += numBytes;
        if (numBytesWritten != nullptr)
            *numBytesWritten = numBytes;
        return kResultOk;
    }
    tresult PLUGIN_API seek(int64 pos, int32 mode, int64* result) override {
        // kIBSeekSet counts from 0, kIBSeekCur from the position, and any other mode from the end.
        // The result is clamped into 0..size, so seeking 10 before the start lands on 0.
        const int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? position : static_cast<int64>(data.getSize());
        position = std::clamp<int64>(base + pos, 0, static_cast<int64>(data.getSize()));
        if (result != nullptr)
            *result = position;
        return kResultOk;
    }
    tresult PLUGIN_API tell(int64* pos) override {
        if (pos != nullptr)
            *pos = position;
        return kResultOk;
    }

    // Public so getStateInformation can base64 the bytes the plugin wrote.
    juce::MemoryBlock data;

private:
    // Signed, so a seek's base plus offset can go below zero before the clamp.
    int64 position = 0;
};

// One parameter's change for one block: a single point at the block's start.
class ParamQueue final : public Vst3HostObject<IParamValueQueue> {
public:
    // Filled by processBlock from a pending parameter; the queue itself never allocates.
    ParamID id = 0;
    ParamValue value = 0;

    ParamID PLUGIN_API getParameterId() override { return id; }
    // Always one point, at sample offset 0, so a value set during playback takes effect from the
    // start of the next block.
    int32 PLUGIN_API getPointCount() override { return 1; }
    tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, ParamValue& v) override {
        if (index != 0)
            return kResultFalse;
        sampleOffset = 0;
        v = value;
        return kResultOk;
    }
    // Input queues are read-only to the plugin: adding points is refused.
    tresult PLUGIN_API addPoint(int32, ParamValue, int32&) override { return kResultFalse; }
};

// The changes of one block, in queues made when the instance was (no allocation while processing).
class ParamChanges final : public Vst3HostObject<IParameterChanges> {
public:
    // Sized to the parameter count at construction, so even a block in which every parameter
    // changed finds a queue for each.
    std::vector<ParamQueue> queues;
    // How many queues this block uses. It is reset to 0 at each processBlock before pending values
    // are gathered.
    int32 used = 0;

    int32 PLUGIN_API getParameterCount() override { return used; }
    IParamValueQueue* PLUGIN_API getParameterData(int32 index) override {
        return index >= 0 && index < used ? &queues[static_cast<std::size_t>(index)] : nullptr;
    }
    // Plugins only read input changes, so requests to add a queue get null.
    IParamValueQueue* PLUGIN_API addParameterData(const ParamID&, int32&) override { return nullptr; }
};

// The changes a processor reports for one block: the last point of each
// parameter, in queues made when the instance was (no allocation while processing).
class OutputQueue final : public Vst3HostObject<IParamValueQueue> {
public:
    ParamID id = 0;
    ParamValue value = 0;
    // 0 until the plugin adds a point, then 1, since only the last value added is kept.
    int32 points = 0;

    ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return points; }
    tresult PLUGIN_API getPoint(int32 index, int32& sampleOffset, ParamValue& v) override {
        if (index < 0 || index >= points)
            return kResultFalse;
        sampleOffset = 0;
        v = value;
        return kResultOk;
    }
    // Each new point replaces the value. With points added at offsets 0, 64 and 128, the host sees
    // one point, holding the third value at offset 0.
    tresult PLUGIN_API addPoint(int32, ParamValue v, int32& index) override {
        value = v;
        index = points > 0 ? points - 1 : 0;
        points = 1;
        return kResultOk;
    }
};

class OutputChanges final : public Vst3HostObject<IParameterChanges> {
public:
    // Sized to the parameter count at construction; used is reset before each process call.
    std::vector<OutputQueue> queues;
    int32 used = 0;

    int32 PLUGIN_API getParameterCount() override { return used; }
    IParamValueQueue* PLUGIN_API getParameterData(int32 index) override {
        return index >= 0 && index < used ? &queues[static_cast<std::size_t>(index)] : nullptr;
    }
    // A parameter already reported this block gets its own queue back, so each ID has at most one
    // queue per block.
    IParamValueQueue* PLUGIN_API addParameterData(const ParamID& id, int32& index) override {
        for (int32 i = 0; i < used; ++i)
            if (queues[static_cast<std::size_t>(i)].id == id) {
                index = i;
                return &queues[static_cast<std::size_t>(i)];
            }
        // Once every queue is taken the plugin gets null. That happens only if it reports more
        // distinct IDs in a block than the instance has parameters.
        if (static_cast<std::size_t>(used) >= queues.size())
            return nullptr;
        OutputQueue& queue = queues[static_cast<std::size_t>(used)];
        queue.id = id;
        // points starts at 0, so a queue fetched but never written is skipped by takeOutputs.
        queue.points = 0;
        index = used++;
        return &queue;
    }
};

// The host's transport as VST3's process context.
void fillProcessContext(ProcessContext& context, juce::AudioPlayHead* playHead, double sampleRate) {
    // Reset each block so no flag from an earlier block survives. With no play head, or no
    // position, only the sample rate is set.
    context = ProcessContext{};
    context.sampleRate = sampleRate;
    const auto position = playHead != nullptr ? playHead->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();
    if (!position.hasValue())
        return;
    // A missing time in samples reads as 0.
    context.projectTimeSamples = position->getTimeInSamples().orFallback(0);
    if (const auto bpm = position->getBpm()) {
        // Each optional field raises its validity flag only when the position carries it, so the
        // plugin is never told a tempo, signature or bar is valid when the host gave none.
        context.state |= ProcessContext::kTempoValid;
        context.tempo = *bpm;
    }
    if (const auto sig = position->getTimeSignature()) {
        context.state |= ProcessContext::kTimeSigValid;
        context.timeSigNumerator = sig->numerator;
        context.timeSigDenominator = sig->denominator;
    }
    if (const auto ppq = position->getPpqPosition()) {
        context.state |= ProcessContext::kProjectTimeMusicValid;
        context.projectTimeMusic = *ppq;
    }
    if (const auto bar = position->getPpqPositionOfLastBarStart()) {
        context.state |= ProcessContext::kBarPositionValid;
        context.barPositionMusic = *bar;
    }
    if (const auto loop = position->getLoopPoints()) {
        context.state |= ProcessContext::kCycleValid;
        context.cycleStartMusic = loop->ppqStart;
        context.cycleEndMusic = loop->ppqEnd;
    }
    // Playing, recording and looping are bits in state. Looping sets kCycleActive whether or not
    // loop points were given.
    if (position->getIsPlaying())
        context.state |= ProcessContext::kPlaying;
    if (position->getIsRecording())
        context.state |= ProcessContext::kRecording;
    if (position->getIsLooping())
        context.state |= ProcessContext::kCycleActive;
}

// Declared ahead so ComponentHandler can hold a reference to it; restartComponent is defined after
// the class.
class UnicodeVst3Instance;

// What the edit controller reports to the host: edits (the instance shows no
// editor of its own, so they change nothing here) and restarts, of which a
// changed latency is followed (UnicodeVst3Instance::restartRequested). Any
// thread may call it; it lives as long as its instance.
class ComponentHandler final : public Vst3HostObject<IComponentHandler> {
public:
    // Holds its owner by reference. It is a member of that instance, so it never outlives it.
    explicit ComponentHandler(UnicodeVst3Instance& owner) : owner_(owner) {}
    // Edits are acknowledged and dropped. Parameter values reach the host only through the
    // processor's output changes and state reads.
    tresult PLUGIN_API beginEdit(ParamID) override { return kResultOk; }
    tresult PLUGIN_API performEdit(ParamID, ParamValue) override { return kResultOk; }
    tresult PLUGIN_API endEdit(ParamID) override { return kResultOk; }
    // Hands the flags to restartRequested, which acts only on kLatencyChanged.
    tresult PLUGIN_API restartComponent(int32 flags) override;

private:
    UnicodeVst3Instance& owner_;
};

class Vst3Parameter final : public juce::AudioPluginInstance::HostedParameter {
public:
    // Name and unit come from the info's UTF-16 fields. The value starts at the default, and the
    // instance's constructor then replaces it with the controller's current value.
    Vst3Parameter(ParamID id, const ParameterInfo& info, ParamRole role)
        : id(id), role(role), name(fromUtf16(info.title)), label(fromUtf16(info.units)),
          defaultValue(static_cast<float>(info.defaultNormalizedValue)), steps(info.stepCount),
          value(static_cast<float>(info.defaultNormalizedValue)) {}

    // A relaxed load is enough for a single float; the pending flag is what orders it against the
    // processor.
    float getValue() const override { return value.load(std::memory_order_relaxed); }
    // Any thread: the processor hears it in its next process call.
    void setValue(float newValue) override {
        value.store(newValue, std::memory_order_relaxed);
        // This release store pairs with the acquire exchange in processBlock, so the process call
        // that sees pending also sees this value.
        pending.store(true, std::memory_order_release);
    }
    float getDefaultValue() const override { return defaultValue; }
    juce::String getName(int maximumLength) const override { return name.substring(0, maximumLength); }
    juce::String getLabel() const override { return label; }
    // The text is parsed as a plain number and returned as the normalised value: "0.5" gives 0.5,
    // and "abc" gives 0.
    float getValueForText(const juce::String& text) const override { return text.getFloatValue(); }
    // VST3's stepCount counts steps between values, while JUCE counts values, so a switch with
    // stepCount 1 has 2 steps here. A continuous parameter (stepCount 0) keeps JUCE's default.
    int getNumSteps() const override { return steps > 0 ? steps + 1 : AudioProcessorParameter::getNumSteps(); }
    bool isDiscrete() const override { return steps > 0; }
    // The ID as decimal text, so JUCE's parameter ID is the VST3 ParamID itself.
    juce::String getParameterID() const override { return juce::String(id); }

    const ParamID id;
    const ParamRole role;
    std::atomic<bool> pending{false}; // set by setValue, taken by the next process call

    // The value the plugin reports (message thread, or the processing thread
    // for a processor's output change), not a change to hand it.
    void take(float v) { value.store(v, std::memory_order_relaxed); }

private:
    juce::String name, label;
    float defaultValue;
    int32 steps;
    // Atomic, because setValue writes it from any thread and take writes it from the processing
    // thread, and both read it.
    std::atomic<float> value;
};

// Hosts a VST3 component directly, for classes that only the UTF-16 class info lists. It has
// stereo main buses, no MIDI, no editor and one program, with parameters taken from the edit
// controller.
class UnicodeVst3Instance final : public juce::AudioPluginInstance, public ParameterRoles, private juce::Timer {
public:
    UnicodeVst3Instance(std::shared_ptr<Vst3Module> module, juce::PluginDescription description,
                        IComponent* component, IAudioProcessor* processor, IEditController* controller,
                        bool separateController, bool hasInput)
        : AudioPluginInstance(busesFor(hasInput)), module_(std::move(module)), description_(std::move(description)),
          component_(component), processor_(processor), controller_(controller),
          separateController_(separateController), hasInput_(hasInput) {
        // Without a controller there are no parameters, no handler and no latency timer; the
        // instance still processes audio.
        if (controller_ != nullptr) {
            // Set first, so any restart the controller asks for from here on reaches
            // restartRequested.
            controller_->setComponentHandler(&handler_);
            // A latency change announced off the message thread is taken here.
            startTimer(kLatencyLookMs);
            // The component and controller are connected both ways only when both expose
            // IConnectionPoint; each reference from queryInterface is released in the destructor.
            component_->queryInterface(IConnectionPoint::iid, reinterpret_cast<void**>(&componentPoint_));
            controller_->queryInterface(IConnectionPoint::iid, reinterpret_cast<void**>(&controllerPoint_));
            if (componentPoint_ != nullptr && controllerPoint_ != nullptr) {
                componentPoint_->connect(controllerPoint_);
                controllerPoint_->connect(componentPoint_);
            }
            // The controller is given the component's current state, so the values read below
            // match what the processor holds.
            BlockStream state;
            if (component_->getState(&state) == kResultOk) {
                // The stream is read again from its start, because getState left the position at
                // the end.
                state.seek(0, IBStream::kIBSeekSet, nullptr);
                controller_->setComponentState(&state);
            }
            // The MIDI mapping is read once for every parameter, with the same role rule as
            // vst3ControllerRoles.
            const std::set<ParamID> midiMapped = vst3MidiMappedParameters(*controller_);
            for (int32 i = 0; i < controller_->getParameterCount(); ++i) {
                ParameterInfo info{};
                if (controller_->getParameterInfo(i, info) != kResultOk)
                    continue;
                auto parameter = std::make_unique<Vst3Parameter>(info.id, info, vst3ParameterRole(info, midiMapped));
                // Takes the controller's value without marking it pending, so the processor is not
                // sent back what it already holds.
                parameter->take(static_cast<float>(controller_->getParamNormalized(info.id)));
                // The raw pointer stays valid because addHostedParameter keeps the parameter for
                // the life of the processor.
                parameters_.push_back(parameter.get());
                addHostedParameter(std::move(parameter));
            }
        }
        // One input queue and one output queue per parameter are made now, so processBlock never
        // allocates.
        changes_.queues.resize(parameters_.size());
        outputs_.queues.resize(parameters_.size());
        for (Vst3Parameter* parameter : parameters_)
            byId_.emplace_back(parameter->id, parameter);
        // Sorted by ID so takeOutputs can find a reported parameter by binary search.
        std::sort(byId_.begin(), byId_.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    // An index out of range reads as a setting.
    ParamRole parameterRole(int index) const override {
        return index >= 0 && index < static_cast<int>(parameters_.size())
                   ? parameters_[static_cast<std::size_t>(index)]->role
                   : ParamRole::setting;
    }

    // The timer stops first, so takeLatency cannot run during teardown. Processing is then
    // switched off and the connection undone. The controller is terminated only when it was made
    // from its own class, and it is released along with the component before module_, the first
    // member, is destroyed last and unloads the library.
    ~UnicodeVst3Instance() override {
        stopTimer();
        releaseResources();
        if (componentPoint_ != nullptr && controllerPoint_ != nullptr) {
            componentPoint_->disconnect(controllerPoint_);
            controllerPoint_->disconnect(componentPoint_);
        }
        for (IConnectionPoint* point : {componentPoint_, controllerPoint_})
            if (point != nullptr)
                point->release();
        if (controller_ != nullptr) {
            // The handler is destroyed with this object, so it is withdrawn from the controller
            // first.
            controller_->setComponentHandler(nullptr);
            if (separateController_)
                controller_->terminate();
            controller_->release();
        }
        processor_->release();
        component_->terminate();
        component_->release();
    }

    void fillInPluginDescription(juce::PluginDescription& d) const override { d = description_; }
    const juce::String getName() const override { return description_.name; }
    double getTailLengthSeconds() const override { return 0.0; }
    // With no MIDI input, processBlock hands the plugin no events.
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    // The controller's view is never opened, which is why the handler has no edits to pass on.
    bool hasEditor() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    // A single unnamed program. Program-change parameters are still listed, with the program role.
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}

    // Only stereo is accepted: the output must be stereo and, when the component has an input, so
    // must the input.
    bool isBusesLayoutSupported(const BusesLayout& layout) const override {
        return layout.getMainOutputChannelSet() == juce::AudioChannelSet::stereo() &&
               (!hasInput_ || layout.getMainInputChannelSet() == juce::AudioChannelSet::stereo());
    }

    // Releasing first makes a second prepare restart the processor from off. Then come setup, bus
    // arrangements, bus activation, setActive and setProcessing, in that order. active_ is raised
    // last, under the lock, so processBlock never calls process before setProcessing(true).
    void prepareToPlay(double sampleRate, int maxBlock) override {
        releaseResources();
        ProcessSetup setup{isNonRealtime() ? kOffline : kRealtime, kSample32, maxBlock, sampleRate};
        processor_->setupProcessing(setup);
        SpeakerArrangement in = SpeakerArr::kStereo, out = SpeakerArr::kStereo;
        // An input arrangement is passed only when the component has an input bus.
        processor_->setBusArrangements(&in, hasInput_ ? 1 : 0, &out, 1);
        if (hasInput_)
            component_->activateBus(kAudio, kInput, 0, true);
        component_->activateBus(kAudio, kOutput, 0, true);
        component_->setActive(true);
        processor_->setProcessing(true);
        // Latency is read on the message thread once processing is on, so the reported figure
        // follows this setup.
        takeLatency();
        const juce::SpinLock::ScopedLockType lock(processLock_);
        active_ = true;
    }

    // A second call finds active_ false and returns at once, so the destructor and prepareToPlay
    // may both call it. Clearing active_ under the lock means no process call is running once the
    // lock is let go, and none starts afterwards.
    void releaseResources() override {
        {
            const juce::SpinLock::ScopedLockType lock(processLock_);
            if (!active_)
                return;
            active_ = false;
        }
        // Switched off outside the lock, in the reverse order of prepareToPlay, so processBlock
        // only ever waits for the flag to flip.
        processor_->setProcessing(false);
        component_->setActive(false);
    }

    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override {
        // Both directions of MIDI are dropped: incoming events are not passed, and the buffer
        // leaves empty.
        midi.clear();
        // The lock only competes with the brief flag changes in prepareToPlay and
        // releaseResources.
        const juce::SpinLock::ScopedLockType lock(processLock_);
        if (!active_)
            return;
        // Gathers pending values. A parameter set twice before this block sends only its latest
        // value, once, at offset 0.
        changes_.used = 0;
        for (Vst3Parameter* parameter : parameters_) {
            // The acquire exchange clears pending and sees the value stored before the flag was
            // raised.
            if (!parameter->pending.exchange(false, std::memory_order_acquire))
                continue;
            ParamQueue& queue = changes_.queues[static_cast<std::size_t>(changes_.used++)];
            queue.id = parameter->id;
            queue.value = parameter->getValue();
        }
        // context_ is a member filled in place, so building the transport context needs no
        // allocation.
        fillProcessContext(context_, getPlayHead(), getSampleRate());

        // Input and output share the buffer's channels, so the plugin processes in place on
        // channels 0 and 1.
        AudioBusBuffers in{}, out{};
        in.numChannels = 2;
        in.channelBuffers32 = const_cast<Sample32**>(buffer.getArrayOfWritePointers());
        out.numChannels = 2;
        out.channelBuffers32 = const_cast<Sample32**>(buffer.getArrayOfWritePointers());
        ProcessData data;
        data.processMode = isNonRealtime() ? kOffline : kRealtime;
        data.symbolicSampleSize = kSample32;
        // With fewer than two channels the block runs with 0 samples, so no channel the buffer
        // lacks is touched, while parameter changes are still delivered.
        data.numSamples = buffer.getNumChannels() >= 2 ? buffer.getNumSamples() : 0;
        // An instrument-like component with no input bus gets no input buffers at all.
        data.numInputs = hasInput_ ? 1 : 0;
        data.numOutputs = 1;
        data.inputs = hasInput_ ? &in : nullptr;
        data.outputs = &out;
        data.inputParameterChanges = &changes_;
        // Reset before the call so only this block's output changes are taken.
        outputs_.used = 0;
        data.outputParameterChanges = &outputs_;
        data.processContext = &context_;
        processor_->process(data);
        // Output values are taken after process returns, on this same thread.
        takeOutputs();
    }

    // The state is XML, with the component's and the controller's bytes as base64 children, stored
    // in JUCE's binary XML form.
    void getStateInformation(juce::MemoryBlock& dest) override {
        juce::XmlElement state("VST3PluginState");
        BlockStream componentState;
        if (component_->getState(&componentState) == kResultOk)
            state.createNewChildElement("IComponent")->addTextElement(componentState.data.toBase64Encoding());
        if (controller_ != nullptr) {
            // The controller is first given the host's values, so a value the host set but the
            // controller never saw is part of its state.
            for (Vst3Parameter* parameter : parameters_)
                controller_->setParamNormalized(parameter->id, parameter->getValue());
            BlockStream controllerState;
            if (controller_->getState(&controllerState) == kResultOk)
                state.createNewChildElement("IEditController")
                    ->addTextElement(controllerState.data.toBase64Encoding());
        }
        copyXmlToBinary(state, dest);
    }

    void setStateInformation(const void* data, int size) override {
        // Data that is not JUCE's binary XML leaves the plugin unchanged.
        const std::unique_ptr<juce::XmlElement> state = getXmlFromBinary(data, size);
        if (state == nullptr)
            return;
        const auto blockOf = [&](const char* name, juce::MemoryBlock& out) {
            const juce::XmlElement* child = state->getChildByName(name);
            // A child that is missing, or not valid base64, is skipped.
            return child != nullptr && out.fromBase64Encoding(child->getAllSubText());
        };
        juce::MemoryBlock block;
        // The component gets its state first, and the controller then reads the same bytes from
        // the start, so the two agree before the controller's own state is applied.
        if (blockOf("IComponent", block)) {
            BlockStream componentState(block);
            component_->setState(&componentState);
            if (controller_ != nullptr) {
                componentState.seek(0, IBStream::kIBSeekSet, nullptr);
                controller_->setComponentState(&componentState);
            }
        }
        if (controller_ != nullptr && blockOf("IEditController", block)) {
            BlockStream controllerState(block);
            controller_->setState(&controllerState);
        }
        // The processor holds the state's values: the parameters report them and hand nothing on.
        if (controller_ != nullptr)
            for (Vst3Parameter* parameter : parameters_) {
                // Pending is dropped, so a value set before this call is not sent over the loaded
                // state at the next block.
                parameter->pending.store(false);
                parameter->take(static_cast<float>(controller_->getParamNormalized(parameter->id)));
            }
    }

    // The plugin asked for a restart. A changed latency is read from the
    // processor at once on the message thread; from another thread (a
    // processing one: no lock, no allocation) it is only noted, and the timer
    // reads it there within kLatencyLookMs.
    void restartRequested(int32 flags) {
        // Only latency changes are followed; other restart requests are ignored.
        if ((flags & kLatencyChanged) == 0)
            return;
        // On the message thread latency is taken at once; any other thread only raises a flag for
        // the timer.
        if (juce::MessageManager::existsAndIsCurrentThread())
            takeLatency();
        else
            latencyChanged_.store(true, std::memory_order_release);
    }

private:
    // The timer's period, so a latency change announced during processing is reported at most
    // about 10 ms later.
    static constexpr int kLatencyLookMs = 10;

    void timerCallback() override {
        // The exchange clears the flag, so one announcement yields one read, and an announcement
        // arriving during that read is kept for the next tick.
        if (latencyChanged_.exchange(false, std::memory_order_acq_rel))
            takeLatency();
    }
    // Message thread.
    // The processor reports an unsigned count: held to the engine's bound, so
    // that 2^31 samples or more never reads as a negative latency.
    void takeLatency() {
        setLatencySamples(boundedPluginLatency(static_cast<unsigned long long>(processor_->getLatencySamples())));
    }

    // What the processor wrote into its parameters (meters, the values a
    // program load gave) becomes their value; nothing is handed back to it.
    void takeOutputs() noexcept {
        // Runs on the processing thread right after process: it does no allocation, only a binary
        // search over byId_ for each reported queue.
        for (int32 i = 0; i < outputs_.used; ++i) {
            const OutputQueue& queue = outputs_.queues[static_cast<std::size_t>(i)];
            const auto it = std::lower_bound(byId_.begin(), byId_.end(), queue.id,
                                             [](const auto& entry, ParamID id) { return entry.first < id; });
            // A queue never written (points 0), or an ID the instance does not list, is ignored.
            if (queue.points > 0 && it != byId_.end() && it->first == queue.id)
                it->second->take(static_cast<float>(queue.value));
        }
    }

    // Stereo main buses, with an input only when the component has one. It is static because it is
    // needed before the base class is constructed.
    static BusesProperties busesFor(bool hasInput) {
        BusesProperties buses;
        if (hasInput)
            buses = buses.withInput("Input", juce::AudioChannelSet::stereo(), true);
        return buses.withOutput("Output", juce::AudioChannelSet::stereo(), true);
    }

    std::shared_ptr<Vst3Module> module_; // declared first: unloaded after the objects it made
    juce::PluginDescription description_;
    IComponent* component_;
    IAudioProcessor* processor_;
    IEditController* controller_;
    IConnectionPoint* componentPoint_ = nullptr;
    IConnectionPoint* controllerPoint_ = nullptr;
    bool separateController_; // made from its own class, so terminated on its own
    bool hasInput_;
    std::vector<Vst3Parameter*> parameters_; // owned by the processor's parameter tree
    std::vector<std::pair<ParamID, Vst3Parameter*>> byId_; // sorted by id
    ParamChanges changes_;
    OutputChanges outputs_;
    ProcessContext context_{};
    juce::SpinLock processLock_;
    bool active_ = false; // under processLock_
    // Built with a reference to this object before the constructor body runs, which hands its
    // address to the controller.
    ComponentHandler handler_{*this};
    std::atomic<bool> latencyChanged_{false}; // set by any thread, taken on the message thread
};

tresult PLUGIN_API ComponentHandler::restartComponent(int32 flags) {
    // Restarts are always acknowledged, whether or not one is acted on.
    owner_.restartRequested(flags);
    return kResultOk;
}

// The component's total channels of its default-active audio buses in one direction.
int busChannels(IComponent& component, BusDirection direction) {
    // Only buses flagged kDefaultActive count, so a stereo main input beside an inactive stereo
    // side input reports 2 inputs.
    int total = 0;
    for (int32 i = 0; i < component.getBusCount(kAudio, direction); ++i) {
        BusInfo bus{};
        if (component.getBusInfo(kAudio, direction, i, bus) == kResultOk && (bus.flags & BusInfo::kDefaultActive))
            total += bus.channelCount;
    }
    return total;
}

// Makes a component of class cid and initialises it with the host context. A component that fails
// to initialise is released and null is returned, so callers only get initialised components,
// which they must terminate and release.
IComponent* makeComponent(Vst3Module& module, const TUID cid) {
    IComponent* component = nullptr;
    if (module.classes().createInstance(reinterpret_cast<FIDString>(cid), reinterpret_cast<FIDString>(IComponent::iid.toTUID()),
                                        reinterpret_cast<void**>(&component)) != kResultOk ||
        component == nullptr)
        return nullptr;
    if (component->initialize(&vst3HostContext()) != kResultOk) {
        component->release();
        return nullptr;
    }
    return component;
}

} // namespace

// Lists the audio effect classes a file describes in UTF-16. Each is made and initialised once to
// count its buses, then terminated. A file that cannot be opened, or that lacks IPluginFactory3,
// adds nothing.
void findUnicodeOnlyVst3Types(juce::OwnedArray<juce::PluginDescription>& results, const juce::String& file) {
    juce::String error;
    const std::shared_ptr<Vst3Module> module = Vst3Module::open(file, error);
    if (!module)
        return;
    PFactoryInfo factoryInfo;
    // Read once, so the factory's vendor can stand in for any class that names none.
    module->classes().getFactoryInfo(&factoryInfo);
    module->forEachEffectClass([&](const PClassInfoW& info) {
        IComponent* component = makeComponent(*module, info.cid);
        if (component == nullptr)
            return;
        auto d = std::make_unique<juce::PluginDescription>();
        d->name = fromUtf16(info.name).trim();
        d->descriptiveName = d->name;
        d->pluginFormatName = juce::VST3PluginFormat::getFormatName();
        d->category = juce::String(info.subCategories);
        d->manufacturerName = fromUtf16(info.vendor).trim();
        if (d->manufacturerName.isEmpty())
            d->manufacturerName = juce::String(factoryInfo.vendor).trim();
        d->version = fromUtf16(info.version);
        d->fileOrIdentifier = file;
        d->lastFileModTime = juce::File(file).getLastModificationTime();
        d->lastInfoUpdateTime = juce::Time::getCurrentTime();
        // uniqueId and deprecatedUid are both the hash of the class ID text, the figure
        // createUnicodeOnlyVst3Instance matches.
        d->uniqueId = d->deprecatedUid = classIdText(info.cid).hashCode();
        // A class counts as an instrument when its subcategories contain Instrument, in any letter
        // case.
        d->isInstrument = d->category.containsIgnoreCase("Instrument");
        d->numInputChannels = busChannels(*component, kInput);
        d->numOutputChannels = busChannels(*component, kOutput);
        // The component existed only for the bus counts, so it is shut down before the next class
        // is read.
        component->terminate();
        component->release();
        results.add(d.release());
    });
}

// Finds the class by name and class-ID hash, then makes its component, processor and controller
// and hands them to a UnicodeVst3Instance that keeps the module loaded. On failure it returns null
// with `error` set.
std::unique_ptr<juce::AudioPluginInstance> createUnicodeOnlyVst3Instance(const juce::PluginDescription& description,
                                                                         double sampleRate, int blockSize,
                                                                         juce::String& error) {
    const std::shared_ptr<Vst3Module> module = Vst3Module::open(description.fileOrIdentifier, error);
    if (!module)
        return nullptr;
    TUID cid{};
    bool found = false;
    module->forEachEffectClass([&](const PClassInfoW& info) {
        // Both the trimmed name and the hash must match, and the first match wins.
        if (!found && fromUtf16(info.name).trim() == description.name &&
            classIdText(info.cid).hashCode() == description.uniqueId) {
            std::memcpy(cid, info.cid, sizeof(TUID));
            found = true;
        }
    });
    if (!found) {
        error = "No class " + description.name + " in " + description.fileOrIdentifier;
        return nullptr;
    }
    IComponent* component = makeComponent(*module, cid);
    IAudioProcessor* processor = nullptr;
    if (component == nullptr ||
        component->queryInterface(IAudioProcessor::iid, reinterpret_cast<void**>(&processor)) != kResultOk) {
        if (component != nullptr) {
            component->terminate();
            component->release();
        }
        error = "Cannot create the audio processor of " + description.name;
        return nullptr;
    }
    IEditController* controller = nullptr;
    // A component that is its own controller gives it through queryInterface; otherwise the
    // controller is made from the class the component names, and is later terminated on its own.
    const bool separate =
        component->queryInterface(IEditController::iid, reinterpret_cast<void**>(&controller)) != kResultOk;
    if (separate) {
        TUID controllerId{};
        controller = nullptr;
        // A separate controller that fails to initialise is released and dropped, and the instance
        // then runs without parameters.
        if (component->getControllerClassId(controllerId) == kResultOk &&
            module->classes().createInstance(reinterpret_cast<FIDString>(controllerId),
                                             reinterpret_cast<FIDString>(IEditController::iid.toTUID()),
                                             reinterpret_cast<void**>(&controller)) == kResultOk &&
            controller != nullptr && controller->initialize(&vst3HostContext()) != kResultOk) {
            controller->release();
            controller = nullptr;
        }
    }
    // Any audio input bus, active by default or not, gives the instance a stereo input.
    const bool hasInput = component->getBusCount(kAudio, kInput) > 0;
    auto instance = std::make_unique<UnicodeVst3Instance>(module, description, component, processor, controller,
                                                          separate, hasInput);
    // Rate and block size are only recorded here; the processor is set up in prepareToPlay.
    instance->setRateAndBufferSizeDetails(sampleRate, blockSize);
    return instance;
}

} // namespace quenlar::engine
