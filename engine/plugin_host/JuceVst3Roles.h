#pragma once
// The roles of the parameters of a VST3 plugin that JUCE's VST3 format hosts.
// JUCE keeps the plugin's edit controller to itself and shows none of the
// flags or the MIDI mapping that give the roles, so they are read from the
// controller's class: the instance's own controller when its processor
// object is also its controller, else the controller of a second instance of
// its class, made for this reading alone (never processed) and read once per
// class and process.

#include "engine/plugin_host/PluginParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <map>
#include <memory>

namespace quenlar::engine {

// Whether JUCE's VST3 format hosts the instance. Message thread.
bool juceHostsVst3(const juce::AudioPluginInstance& instance);

// Roles by VST3 parameter ID; null for a plugin JUCE's VST3 format does not
// host, or one whose controller cannot be read. A class read from a second
// instance is read once: every later instance shares that reading. Message thread.
std::shared_ptr<const std::map<std::uint32_t, ParamRole>> juceHostedVst3Roles(const juce::AudioPluginInstance& instance);

} // namespace quenlar::engine
