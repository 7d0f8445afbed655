#pragma once
// The roles of a plugin instance's parameters, whichever way it is hosted:
// an instance that knows them (ParameterRoles: the engine's own VST3 hosting,
// the stereo adapter over another instance) says them; for a VST3 plugin that
// JUCE's VST3 format hosts they are read from its controller's class
// (JuceVst3Roles.h); any other plugin's parameters are settings.

#include "engine/plugin_host/PluginParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quenlar::engine {

using json = nlohmann::json;

struct PluginRoles {
    std::vector<ParamRole> roles; // one per parameter, in getParameters() order
    // Whether a read-only parameter's getValue() is what the plugin last wrote:
    // JUCE's VST3 hosting hands what the plugin writes to the plugin's own
    // controller and keeps its earlier value for getValue().
    bool outputsFollowed = true;
};

// The roles of a plugin class's parameters as an earlier instance of it gave
// them: by key, the parameters a request may address; a key not listed is
// hidden. Kept with the class by whoever loads it again (a plugin host is
// given them with each load), so that no second instance is made to read them.
using KnownParameterRoles = std::map<std::string, ParamRole>;

// Message thread. `known`, when given, stands for the reading of the
// controller's class of a plugin JUCE's VST3 format hosts.
PluginRoles parameterRolesOf(const juce::AudioProcessor& plugin, const KnownParameterRoles* known = nullptr);

// The "parameters" list a plugin host's load answers and is given back with
// later loads of the class ([{key, name, role}], role left out for a setting),
// and the roles it gives.
json addressableParametersJson(const std::vector<PluginParameter>& parameters);
KnownParameterRoles knownParameterRoles(const json& list);

} // namespace quenlar::engine
