#pragma once
// Runs a plugin whose main buses are not stereo on the engine's stereo pair,
// so that no channel of a track is silenced or dropped:
//   - a mono effect (one input, one output) runs as two instances, one per
//     side, kept in step: every parameter change (the engine's, automation, an
//     edit in the first one's editor), program, state and reset reaches both;
//     the state read is the first one's, a state set goes to both; the latency
//     reported is the first one's (both run the same settings). The second
//     one is given what the first is given, never what the first reports of
//     itself: values that the host reads back from the first one's controller
//     (after a state, after the plugin asks for its values to be read again)
//     may lag behind changes the first one's processor has already taken, and
//     each instance reads its own. Only the first one's own edits, made
//     between the begin and end of an edit as an editor makes them, are
//     passed on;
//   - an effect with one input and a wider output hears the mid of the pair,
//     0.5 * (L + R), so a centred sound reaches it at the level it has on
//     either side and a mono track's signal comes through unchanged;
//   - a plugin with one output channel (an instrument, or an effect that sums
//     to mono) has it copied to both sides.
// The pair keeps its place in the mix: the track's pan and gain act on what
// comes out, as on a built-in processor's output.
//
// Used wherever a plugin instance is made for the engine (in process and in
// the plugin host), so live playback, renders and both modes run alike.

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/plugin_host/PluginParameterRoles.h"
#include "engine/plugin_host/PluginParameters.h"
#include "engine/plugin_host/WideBusScratch.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace quenlar::engine {

class StereoAdaptedPlugin final : public juce::AudioPluginInstance,
                                  public ParameterRoles,
                                  private juce::AudioProcessorListener {
public:
    enum class Fit {
        dualMono, // one input, one output: an instance per side
        midIn,    // one input, two outputs: the mid of the pair goes in
        monoOut,  // one output channel (and none, or two, inputs): copied to both sides
    };

    // `second` is the other side's instance for dualMono (same plugin, same
    // layout), null otherwise; `known`, when given, holds the roles of the
    // class kept from an earlier reading (parameterRolesOf). Message thread.
    StereoAdaptedPlugin(Fit fit, std::unique_ptr<juce::AudioPluginInstance> first,
                        std::unique_ptr<juce::AudioPluginInstance> second,
                        const KnownParameterRoles* known = nullptr);
    ~StereoAdaptedPlugin() override;

    Fit fit() const { return fit_; }
    juce::AudioPluginInstance& first() const { return *first_; }
    juce::AudioPluginInstance* second() const { return second_.get(); }

    void fillInPluginDescription(juce::PluginDescription& description) const override;
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maxBlock) override;
    void releaseResources() override;
    void reset() override;
    void setNonRealtime(bool isNonRealtime) noexcept override;
    void setPlayHead(juce::AudioPlayHead* playHead) override;
    // Processing thread: no lock, no allocation while blocks fit the prepared scratch.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioPluginInstance::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool hasEditor() const override;
    juce::AudioProcessorEditor* createEditor() override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& name) override;
    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int size) override;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;
    // The first instance's roles (the parameters are the first one's, in its order).
    ParamRole parameterRole(int index) const override;
    bool followsOutputs() const override { return roles_.outputsFollowed; }

private:
    static BusesProperties stereoBuses(bool withInput);
    // The first instance's own changes (its editor, its latency) reach the second one and this wrapper.
    void audioProcessorParameterChanged(juce::AudioProcessor* processor, int index, float value) override;
    void audioProcessorParameterChangeGestureBegin(juce::AudioProcessor* processor, int index) override;
    void audioProcessorParameterChangeGestureEnd(juce::AudioProcessor* processor, int index) override;
    void audioProcessorChanged(juce::AudioProcessor* processor, const juce::AudioProcessorListener::ChangeDetails& details) override;
    void takeLatency();

    Fit fit_;
    std::unique_ptr<juce::AudioPluginInstance> first_;
    std::unique_ptr<juce::AudioPluginInstance> second_;
    WideBusScratch firstScratch;
    WideBusScratch secondScratch;
    juce::MidiBuffer secondMidi; // the block's events for the second instance (dualMono)
    // Edits of the first one's parameters in progress (begun, not yet ended), by index.
    std::unique_ptr<std::atomic<int>[]> editing_;
    int editable_ = 0;
    // The first instance's parameter roles, read when it is adapted.
    PluginRoles roles_;
};

// Makes another instance of the same plugin, or null with the reason in `error`.
using PluginInstanceMaker = std::function<std::unique_ptr<juce::AudioPluginInstance>(juce::String& error)>;

enum class StereoFitResult { fits, notStereo, secondFailed };

// Sets a fresh instance's buses for the engine's stereo pair: stereo main
// buses when the plugin takes them (every other bus off), else every bus
// stereo, else a mono main input and stereo output, else mono main buses.
// A plugin that ends up stereo stays as it is; one that ends up with a mono
// side is replaced by a StereoAdaptedPlugin over it (a mono effect takes a
// second instance from `makeAnother`, set to the same layout). notStereo
// when a main bus stays wider than two channels; secondFailed (with `error`)
// when the second instance could not be made. `known` as for the adapter's
// constructor. Message thread.
StereoFitResult fitToStereoPair(std::unique_ptr<juce::AudioPluginInstance>& instance,
                                const PluginInstanceMaker& makeAnother, juce::String& error,
                                const KnownParameterRoles* known = nullptr);

} // namespace quenlar::engine
