#pragma once
// The processor of a plugin of another maker, run in process or in a plugin
// host process: an IDsp with a plugin identity and a saveable state.

#include "engine/dsp/IDsp.h"
#include "engine/plugin_host/PluginParameters.h"

#include <string>

namespace quenlar::engine {

// Made only by PluginHost::instantiate; the record-to-processor step and the
// background loaders prepare it and then restore its state. Main thread for
// everything beyond IDsp's processing operations.
class HostedPluginDsp : public IDsp {
public:
    const char* type() const override { return "plugin"; }

    // The plugin identifier it was made for (without the "plugin:" prefix of the insert type).
    virtual const std::string& identifier() const = 0;
    // The plugin's whole state as text.
    virtual std::string getStateBase64() const = 0;
    // Restores a state produced by getStateBase64; text that does not decode
    // is ignored. False when the plugin could not be given the state (a
    // running plugin host did not take it in time, or refused it): the plugin
    // and what is reported of it keep what they had. A state kept for a host
    // held stopped, or for the next load of a plugin whose host ended, is given.
    virtual bool setStateBase64(const std::string& text) = 0;
    // Which parameter `name` addresses (a key `params` lists, or a display
    // name) and whether a request may set it; setParam sets only a writable one.
    virtual ParamAccess paramAccess(const std::string& name) const = 0;
    // The key of the plugin's setting that `name` (a key or a display name)
    // addresses; empty when it addresses none.
    virtual std::string storedSettingKey(const std::string& name) const = 0;
    // The values the plugin last wrote into its read-only parameters, by key;
    // never part of `params`, never stored, never sent.
    virtual json readOnlyParams() const { return json::object(); }
    // Whether the processor still works.
    virtual bool alive() const { return true; }
    // Whether the process that runs it was last seen stopped (a signal, a
    // debugger): it answers nothing until resumed, so the last values it gave stand.
    virtual bool hostStopped() const { return false; }
};

// What a text given as a plugin state is: a state as getStateBase64 gives one
// (in either mode: JUCE's memory-block base64 form of the binary XML a hosted
// VST3 instance writes its state in), no state at all, or binary XML that
// fails the check made before any parser reads it (checkPluginState: nested
// too deep, or written in a way the check cannot follow). Any thread.
enum class PluginStateText { state, notAState, unchecked };
PluginStateText checkPluginStateText(const std::string& text);
// Why a plugin of `type` did not take the state `text` (setStateBase64 said
// false): refused unchecked, or not taken by the plugin or its host.
std::string stateNotTakenError(const std::string& text, const std::string& type);
bool isPluginState(const std::string& text);

// After `dsp` refused setParam(name, ...): whether it refused a change its
// plugin could not be given (an instance given up, a plugin host that did not
// take it in time) rather than a name, because `name` addresses one of a
// hosted plugin's settings. Such a refusal names the change, never an unknown parameter.
inline bool paramChangeNotTaken(const IDsp* dsp, const std::string& name) {
    const auto* hosted = dynamic_cast<const HostedPluginDsp*>(dsp);
    return hosted != nullptr && hosted->paramAccess(name) == ParamAccess::writable;
}

} // namespace quenlar::engine
