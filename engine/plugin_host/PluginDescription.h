#pragma once
// The JSON description of a plugin: what the database stores, probes report
// and sandboxed loads send. Twelve members; a plugin is named by JUCE's
// identifier string of its description.

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

namespace quenlar::engine {

using json = nlohmann::json;

// The identifier string that names the plugin (JUCE's, as valid UTF-8).
std::string pluginIdentifier(const juce::PluginDescription& description);

// The 12-member description. Strings come out as valid UTF-8 (invalid bytes replaced).
json describePlugin(const juce::PluginDescription& description);

// The list form: identifier, name, format, manufacturer, category, isInstrument.
json listedPlugin(const juce::PluginDescription& description);

// Reads a description back; absent or mistyped members take their defaults
// ("" for strings, isInstrument false, 2 inputs and outputs, ids 0).
// `identifier` is not read: JUCE derives it from the other members.
juce::PluginDescription describedPluginFromJson(const json& value);

} // namespace quenlar::engine
