#pragma once
// Reading a plugin class's parameter list ([{key, name, role}], the ones a
// request may address) as a load reads it, for a scan to keep with the class
// (PluginClassParameters).

#include <juce_audio_processors/juce_audio_processors.h>
#include <nlohmann/json.hpp>

namespace quenlar::engine {

// An instance of the class made and fitted to the stereo pair as a load makes
// one, its parameters described with their roles; null when no instance could
// be made or fitted. Message thread.
nlohmann::json readClassParameters(juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description);

} // namespace quenlar::engine
