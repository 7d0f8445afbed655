#pragma once
// The roles of a plugin instance's parameters, whichever way it is hosted:
// an instance that knows them (ParameterRoles: the engine's own VST3 hosting,
// the stereo adapter over another instance) says them; for a VST3 plugin that
// JUCE's VST3 format hosts they are read from its controller's class
// (JuceVst3Roles.h); any other plugin's parameters are settings.

#include "engine/plugin_host/PluginParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace quenlar::engine {

struct PluginRoles {
    std::vector<ParamRole> roles; // one per parameter, in getParameters() order
    // Whether a read-only parameter's getValue() is what the plugin last wrote:
    // JUCE's VST3 hosting hands what the plugin writes to the plugin's own
    // controller and keeps its earlier value for getValue().
    bool outputsFollowed = true;
};

// Message thread.
PluginRoles parameterRolesOf(const juce::AudioProcessor& plugin);

} // namespace quenlar::engine
