#pragma once
// A plugin instance living in the engine process, driven as an IDsp.

#include "engine/plugin_host/BlockFlow.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/ParamDelivery.h"
#include "engine/plugin_host/ParamReplay.h"
#include "engine/plugin_host/PluginHold.h"
#include "engine/plugin_host/PluginParameterRoles.h"
#include "engine/plugin_host/PluginParameters.h"
#include "engine/plugin_host/WideBusScratch.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <string>

namespace quenlar::engine {

// Made by PluginHost::instantiate on the message thread; prepared once, then
// processed by one thread at a time. A state read, and the values read back,
// leave the plugin to the blocks while they come: the plugin's state is read
// beside them (as VST3 lets a host read it while the plugin processes), and
// changes still waiting reach its processor with the next blocks. Whatever
// runs the plugin's processing on another thread (a silent block that hands
// changes over while no blocks come, a state set, a reset, a prepare) holds
// the plugin away from the processing thread meanwhile (a block that comes
// then passes through unprocessed), so its processing never runs on two
// threads at once. The plugin instance is destroyed on the message thread
// whichever thread lets go of the processor last.
class PluginDsp final : public HostedPluginDsp {
public:
    // `known`, when given, holds the roles of the class kept from an earlier
    // reading (parameterRolesOf), so none is read from a second instance.
    PluginDsp(std::unique_ptr<juce::AudioPluginInstance> instance, std::string identifier,
              const KnownParameterRoles* known = nullptr);
    ~PluginDsp() override;

    void prepare(double sampleRate, int maxBlock) override;
    void process(float* const* channels, int numChannels, int numSamples) override;
    void processMidi(float* const* channels, int numChannels, int numSamples, const MidiEventCompact* events,
                     int numEvents) override;
    void reset() override;
    int latencySamples() const override;
    bool isInstrument() const override;
    void allNotesOff() override;
    void setPlayContext(const PlayContext& context) noexcept override { play = context; }
    bool setParam(const std::string& name, float value) override;
    json params() const override;
    ParamAccess paramAccess(const std::string& name) const override;
    std::string storedSettingKey(const std::string& name) const override {
        return engine::storedSettingKey(parameters_, name);
    }
    json readOnlyParams() const override;

    const std::string& identifier() const override { return identifier_; }
    // The parameters a request may address, as the class lists them ([{key, name, role}]).
    json addressableParameters() const { return addressableParametersJson(parameters_); }
    // The plugin itself, for its editor (message thread).
    juce::AudioPluginInstance* plugin() const { return instance.get(); }
    std::string getStateBase64() const override;
    bool setStateBase64(const std::string& text) override;

private:
    // The block's processing, with the plugin entered.
    void run(float* const* channels, int numChannels, int numSamples);
    // A block that found the plugin held passes by: it still counts as coming.
    void passedBy(int numSamples) noexcept;
    // Whether the blocks being processed carry every change made so far to
    // the plugin's processor (waiting for them when one waits); false when no
    // blocks come, and the reader hands the changes over itself, holding the plugin.
    bool blocksCarryChanges() const { return flow.carries(delivery.pending()); }

    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::string identifier_;
    // The plugin's parameters with their roles, read once when it is made.
    std::vector<PluginParameter> parameters_;
    juce::MidiBuffer midiBuffer;
    WideBusScratch scratch;
    // Changes set here that the plugin has not processed yet (mutable: a state read delivers them).
    mutable ParamDelivery delivery;
    // The parameters set here, given to the processor again after each activation or reset.
    ParamReplay replay;
    // A program was loaded whose values the instance does not follow yet (takeValuesAgain).
    mutable std::atomic<bool> programLoaded{false};
    // The transport for the next block: set and read by the processing thread.
    PlayContext play;
    // Written by allNotesOff (audio thread after a stop), consumed by the next processMidi.
    std::atomic<bool> pendingAllNotesOff{false};
    // One thread at a time in the plugin's processing (mutable: a state read may hold it).
    mutable PluginHold hold;
    // The blocks processed: whether they come, for the readers.
    BlockFlow flow;
};

// Sets the plugin's buses to one stereo main input and output (every other bus
// off), or failing that every bus stereo, and says whether the main buses fit
// a stereo track (at most 2 channels each). Message thread.
bool negotiateStereoBuses(juce::AudioPluginInstance& instance);

// The key a plugin parameter is known by: its parameter ID, or its index in decimal.
std::string pluginParameterKey(const juce::AudioProcessorParameter& parameter);

// The plugin's parameters in its order, with the roles it reports (message thread).
std::vector<PluginParameter> describePluginParameters(const juce::AudioProcessor& plugin,
                                                     const KnownParameterRoles* known = nullptr);

// The plugin's settings (parameters of role setting) as {key: normalised
// value}; of two with one key the later wins. `parameters` describes the plugin.
json pluginParamsJson(const juce::AudioProcessor& plugin, const std::vector<PluginParameter>& parameters);
// Whether setting the parameter at `index` loads a program whose values the
// instance's getValue() does not follow (JUCE's VST3 hosting: see
// takeValuesAgain). Any thread, allocation-free.
bool programLeavesValuesBehind(const std::vector<PluginParameter>& parameters, int index) noexcept;
// After such a program load: JUCE's VST3 hosting keeps its earlier values of
// the plugin's other parameters, and reads them from the plugin's controller
// again only when it gives the plugin a state; so the plugin is given its own
// state back (changes still waiting delivered first). Main thread, while no
// other thread processes the plugin or with the plugin's own exclusion.
void takeValuesAgain(juce::AudioProcessor& plugin, ParamDelivery& delivery);
// The second half of takeValuesAgain, for a plugin whose blocks have carried
// every change: its own state read and given back, which VST3 lets a host do
// while the plugin processes. Main thread.
void giveOwnStateBack(juce::AudioProcessor& plugin);

// Its read-only parameters as {key: the value it last wrote}; one whose value
// the instance does not follow (valueFollowed false) is left out.
json pluginReadOnlyJson(const juce::AudioProcessor& plugin, const std::vector<PluginParameter>& parameters);

// Hands the plugin the parameter changes it has not processed yet: a VST3
// processor hears changes only in its process call, so without this a state
// read while no blocks run misses the last changes. Changes noted in
// `delivery` go over in a short silent block (some plugins skip a call of no
// samples unread); otherwise a call of no samples hands over what the plugin's
// own editor changed. Main thread, while no other thread processes the plugin
// or with the plugin's own exclusion (JUCE's hosted instances lock their process).
void flushParameterChanges(juce::AudioProcessor& plugin, ParamDelivery& delivery);

// The plugin's whole state in JUCE's memory-block base64 form, changes made
// since its last block included.
std::string pluginStateBase64(juce::AudioProcessor& plugin, ParamDelivery& delivery);
// The plugin's state as it stands, in the same form, read without processing
// the plugin: beside its blocks, once they carried the changes made (BlockFlow).
std::string pluginStateText(juce::AudioProcessor& plugin);

// Decodes a text in JUCE's memory-block base64 form: the byte count in decimal,
// a point, then exactly as many characters of JUCE's alphabet as the count
// needs. False, with `out` untouched, for anything else, so that no text can
// hand a plugin bytes it never wrote (JUCE's own reader skips unknown
// characters and zero-fills a short text up to any count it is given).
bool decodePluginState(const std::string& text, juce::MemoryBlock& out);

// Hands a state made by pluginStateBase64 back to the plugin; a text that does
// not decode, or decodes to nothing, is ignored. Changes still waiting go over
// first, so that none of them lands later on top of the state. A state that
// fails checkPluginState (nested too deep for the plugin's reader) is not
// given: false, and the plugin keeps what it had.
bool restorePluginState(juce::AudioProcessor& plugin, ParamDelivery& delivery, const std::string& text);

} // namespace quenlar::engine
