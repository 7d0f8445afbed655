#pragma once
// The plugin formats of this platform, in the order scans visit them: the
// Audio Unit stand-in, then VST3. The engine's plugin host and the plugin host
// program's scan mode both use this list, so a probe and the engine agree on
// format names.

#include "engine/plugin_host/AudioUnitStandIn.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenlar::engine {

inline void addPluginFormats(juce::AudioPluginFormatManager& formats) {
    formats.addFormat(new AudioUnitStandIn());
    formats.addFormat(new juce::VST3PluginFormat());
}

} // namespace quenlar::engine
