// process, processMidi and allNotesOff run on the processing thread: they
// take no lock (the plugin is entered with two atomic operations, and a block
// that finds it held passes through; its end is noted with atomics and a
// clock read) and allocate nothing while blocks fit
// the prepared scratch and the MIDI fits the reserved buffer. setParam builds strings (automation of
// plugin parameters is the engine's one allocating exception).
#include "engine/plugin_host/PluginDsp.h"

#include "bridge/JsonText.h"
#include "engine/plugin_host/PlayContextHead.h"
#include "engine/plugin_host/PluginHostMessages.h"
#include "engine/plugin_host/PluginParameterRoles.h"
#include "engine/plugin_host/PluginStateCheck.h"
#include "engine/platform/PluginFloatMode.h"
#include "engine/plugin_sandbox/PluginLatency.h"

#include <algorithm>
#include <string_view>

namespace quenlar::engine {
namespace {

constexpr int kMinScratchBlock = 8192;
// A MidiBuffer keeps each short message as its 4-byte time, 2-byte size and
// 3 data bytes. A call brings at most kMaxMidiEventsPerCall events (a start, a
// locate or a loop wrap hands over every held note and controller, in calls of
// that many), and a pending all-notes-off may go first: room for all of them
// means no event ever makes the buffer grow on the processing thread.
constexpr int kMidiBufferBytesPerEvent = 4 + 2 + 3;
constexpr int kReservedMidiBytes = (kMaxMidiEventsPerCall + 1) * kMidiBufferBytesPerEvent;

} // namespace

std::string pluginParameterKey(const juce::AudioProcessorParameter& parameter) {
    if (auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*>(&parameter))
        return bridge::sanitizeUtf8(withId->getParameterID().toStdString());
    return std::to_string(parameter.getParameterIndex());
}

std::vector<PluginParameter> describePluginParameters(const juce::AudioProcessor& plugin,
                                                     const KnownParameterRoles* known) {
    const PluginRoles roles = parameterRolesOf(plugin, known);
    std::vector<PluginParameter> out;
    const auto& parameters = plugin.getParameters();
    out.reserve(static_cast<std::size_t>(parameters.size()));
    for (int i = 0; i < parameters.size(); ++i)
        out.push_back({pluginParameterKey(*parameters[i]), parameters[i]->getName(128).toStdString(),
                       roles.roles[static_cast<std::size_t>(i)], roles.outputsFollowed});
    return out;
}

PluginDsp::PluginDsp(std::unique_ptr<juce::AudioPluginInstance> inst, std::string id,
                     const KnownParameterRoles* known)
    : instance(std::move(inst)), identifier_(std::move(id)), parameters_(describePluginParameters(*instance, known)) {
    midiBuffer.ensureSize(kReservedMidiBytes);
    instance->setPlayHead(&playContextHead());
    replay.track(*instance);
}

PluginDsp::~PluginDsp() {
    // The plugin must go on the message thread; the rest of this object goes now.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (instance == nullptr || mm == nullptr || mm->isThisTheMessageThread())
        return;
    juce::MessageManager::callAsync([owned = std::shared_ptr<juce::AudioPluginInstance>(instance.release())] {});
}

void PluginDsp::prepare(double sampleRate, int maxBlock) {
    const PluginHold::Scope held(hold);
    instance->setRateAndBufferSizeDetails(sampleRate, maxBlock);
    instance->prepareToPlay(sampleRate, maxBlock);
    scratch.prepare(*instance, std::max(maxBlock, kMinScratchBlock));
    delivery.prepare(*instance);
    // Activated: the processor may have gone back to its defaults.
    if (replay.replay(*instance))
        delivery.noteChange();
}

void PluginDsp::run(float* const* channels, int numChannels, int numSamples) {
    juce::AudioBuffer<float> buffer = scratch.wrap(channels, std::min(numChannels, 2), numSamples);
    const PlayContextHead::Scope heard(play);
    const PluginFloatMode mode;
    if (numSamples > 0) {
        flow.noteBlockBegin();
        delivery.noteBlock();
    }
    instance->processBlock(buffer, midiBuffer);
    if (numSamples > 0)
        flow.noteBlockEnd();
}

void PluginDsp::passedBy(int numSamples) noexcept {
    if (numSamples > 0)
        flow.noteBlockPassed();
}

void PluginDsp::process(float* const* channels, int numChannels, int numSamples) {
    if (!hold.enter()) {
        passedBy(numSamples);
        return;
    }
    midiBuffer.clear();
    run(channels, numChannels, numSamples);
    hold.leave();
}

void PluginDsp::processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                            int numEvents) {
    // A block passed through leaves a pending all-notes-off for the next one.
    if (!hold.enter()) {
        passedBy(numSamples);
        return;
    }
    midiBuffer.clear();
    if (pendingAllNotesOff.exchange(false))
        midiBuffer.addEvent(juce::MidiMessage::allNotesOff(1), 0);
    for (int i = 0; i < numEvents; ++i) {
        const MidiEventCompact& e = events[i];
        if (e.isCc)
            midiBuffer.addEvent(juce::MidiMessage::controllerEvent(1, e.number, e.value), e.offset);
        else if (e.on)
            midiBuffer.addEvent(juce::MidiMessage::noteOn(1, e.number, static_cast<juce::uint8>(e.value)), e.offset);
        else
            midiBuffer.addEvent(juce::MidiMessage::noteOff(1, e.number, static_cast<juce::uint8>(0)), e.offset);
    }
    run(channels, numChannels, numSamples);
    hold.leave();
}

void PluginDsp::reset() {
    const PluginHold::Scope held(hold);
    // A new or rewound instance starts from every parameter set so far.
    delivery.deliver(*instance);
    instance->reset();
    // A reset activates the processor again, which may take it back to its
    // defaults: it hears every parameter set here before its next samples.
    if (replay.replay(*instance))
        delivery.noteChange();
}

// Held to the one bound every hosted plugin's latency keeps (JUCE's hosting
// passes any value a plugin reports).
int PluginDsp::latencySamples() const {
    return boundedPluginLatency(static_cast<long long>(instance->getLatencySamples()));
}

bool PluginDsp::isInstrument() const {
    return instance->getPluginDescription().isInstrument || instance->acceptsMidi();
}

void PluginDsp::allNotesOff() { pendingAllNotesOff.store(true); }

bool PluginDsp::setParam(const std::string& name, float value) {
    const ParamMatch found = findPluginParameter(parameters_, name);
    auto* parameter = found.access == ParamAccess::writable ? instance->getParameters()[found.index] : nullptr;
    if (parameter == nullptr)
        return false;
    const float held = std::clamp(value, 0.0f, 1.0f);
    parameter->setValueNotifyingHost(held);
    replay.noteSet(found.index, held);
    delivery.noteChange();
    if (programLeavesValuesBehind(parameters_, found.index))
        programLoaded.store(true);
    return true;
}

ParamAccess PluginDsp::paramAccess(const std::string& name) const {
    return findPluginParameter(parameters_, name).access;
}

// The values follow what the plugin reports once it has taken the changes
// made so far (a program change sets others).
json PluginDsp::params() const {
    if (blocksCarryChanges()) {
        if (programLoaded.exchange(false))
            giveOwnStateBack(*instance);
    } else {
        const PluginHold::Scope held(hold);
        delivery.deliver(*instance);
        if (programLoaded.exchange(false))
            takeValuesAgain(*instance, delivery);
    }
    return pluginParamsJson(*instance, parameters_);
}

json PluginDsp::readOnlyParams() const { return pluginReadOnlyJson(*instance, parameters_); }

std::string PluginDsp::getStateBase64() const {
    if (blocksCarryChanges())
        return pluginStateText(*instance);
    const PluginHold::Scope held(hold);
    return pluginStateBase64(*instance, delivery);
}

bool PluginDsp::setStateBase64(const std::string& text) {
    const PluginHold::Scope held(hold);
    if (!restorePluginState(*instance, delivery, text))
        return false;
    replay.markRestored(*instance, parameters_);
    return true;
}

namespace {

json valuesWithRole(const juce::AudioProcessor& plugin, const std::vector<PluginParameter>& parameters,
                    ParamRole role) {
    json out = json::object();
    const auto& all = plugin.getParameters();
    for (std::size_t i = 0; i < parameters.size() && i < static_cast<std::size_t>(all.size()); ++i)
        if (parameters[i].role == role && (role != ParamRole::readOnly || parameters[i].valueFollowed))
            out[parameters[i].key] = all[static_cast<int>(i)]->getValue();
    return out;
}

} // namespace

json pluginParamsJson(const juce::AudioProcessor& plugin, const std::vector<PluginParameter>& parameters) {
    return valuesWithRole(plugin, parameters, ParamRole::setting);
}

json pluginReadOnlyJson(const juce::AudioProcessor& plugin, const std::vector<PluginParameter>& parameters) {
    return valuesWithRole(plugin, parameters, ParamRole::readOnly);
}

bool programLeavesValuesBehind(const std::vector<PluginParameter>& parameters, int index) noexcept {
    return index >= 0 && static_cast<std::size_t>(index) < parameters.size() &&
           parameters[static_cast<std::size_t>(index)].role == ParamRole::program &&
           !parameters[static_cast<std::size_t>(index)].valueFollowed;
}

void takeValuesAgain(juce::AudioProcessor& plugin, ParamDelivery& delivery) {
    delivery.deliver(plugin);
    giveOwnStateBack(plugin);
}

void giveOwnStateBack(juce::AudioProcessor& plugin) {
    juce::MemoryBlock state;
    plugin.getStateInformation(state);
    if (state.getSize() > 0)
        plugin.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
}

void flushParameterChanges(juce::AudioProcessor& plugin, ParamDelivery& delivery) {
    if (delivery.deliver(plugin))
        return;
    const int channels = std::max({plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels(), 2});
    juce::AudioBuffer<float> none(channels, 0);
    juce::MidiBuffer noEvents;
    const PluginFloatMode mode;
    plugin.processBlock(none, noEvents);
}

std::string pluginStateBase64(juce::AudioProcessor& plugin, ParamDelivery& delivery) {
    flushParameterChanges(plugin, delivery);
    return pluginStateText(plugin);
}

std::string pluginStateText(juce::AudioProcessor& plugin) {
    juce::MemoryBlock state;
    plugin.getStateInformation(state);
    return state.toBase64Encoding().toStdString();
}

bool decodePluginState(const std::string& text, juce::MemoryBlock& out) {
    static constexpr std::string_view kAlphabet = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 12)
        return false;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        bytes = bytes * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    const std::size_t chars = text.size() - dot - 1;
    if (chars != (bytes * 8 + 5) / 6)
        return false;
    for (std::size_t i = dot + 1; i < text.size(); ++i)
        if (kAlphabet.find(text[i]) == std::string_view::npos)
            return false;
    // Checked: JUCE's reader now sees exactly what its writer makes.
    juce::MemoryBlock decoded;
    if (!decoded.fromBase64Encoding(juce::StringRef(text.c_str())) || decoded.getSize() != bytes)
        return false;
    out.swapWith(decoded);
    return true;
}

PluginStateText checkPluginStateText(const std::string& text) {
    juce::MemoryBlock state;
    if (!decodePluginState(text, state) || state.getSize() == 0)
        return PluginStateText::notAState;
    switch (checkPluginState(state.getData(), state.getSize())) {
    case PluginStateShape::refused:
        return PluginStateText::unchecked;
    case PluginStateShape::notXml:
        return PluginStateText::notAState;
    case PluginStateShape::xml:
        break;
    }
    // Checked: the parser recurses no deeper than the bound.
    return juce::AudioProcessor::getXmlFromBinary(state.getData(), static_cast<int>(state.getSize())) != nullptr
               ? PluginStateText::state
               : PluginStateText::notAState;
}

std::string stateNotTakenError(const std::string& text, const std::string& type) {
    return (checkPluginStateText(text) == PluginStateText::unchecked ? plugin_host_msg::kUncheckedStateFor
                                                                      : plugin_host_msg::kStateNotTakenFor) +
           type;
}

bool isPluginState(const std::string& text) { return checkPluginStateText(text) == PluginStateText::state; }

bool restorePluginState(juce::AudioProcessor& plugin, ParamDelivery& delivery, const std::string& text) {
    juce::MemoryBlock state;
    if (!decodePluginState(text, state) || state.getSize() == 0)
        return true;
    // The plugin's reader is recursive: a state nested past the bound never reaches it.
    if (checkPluginState(state.getData(), state.getSize()) == PluginStateShape::refused)
        return false;
    delivery.deliver(plugin);
    plugin.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    return true;
}

bool negotiateStereoBuses(juce::AudioPluginInstance& instance) {
    auto layoutWith = [&](bool onlyMain) {
        juce::AudioProcessor::BusesLayout layout;
        for (int i = 0; i < instance.getBusCount(true); ++i)
            layout.inputBuses.add(!onlyMain || i == 0 ? juce::AudioChannelSet::stereo()
                                                      : juce::AudioChannelSet::disabled());
        for (int i = 0; i < instance.getBusCount(false); ++i)
            layout.outputBuses.add(!onlyMain || i == 0 ? juce::AudioChannelSet::stereo()
                                                       : juce::AudioChannelSet::disabled());
        return layout;
    };
    if (!instance.setBusesLayout(layoutWith(true)))
        instance.setBusesLayout(layoutWith(false));
    auto fits = [&](bool isInput) {
        auto* bus = instance.getBus(isInput, 0);
        return bus == nullptr || bus->getNumberOfChannels() <= 2;
    };
    return fits(true) && fits(false);
}

} // namespace quenlar::engine
