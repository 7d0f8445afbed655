#pragma once
// The plugin formats of this platform, in the order scans visit them: the
// Audio Unit stand-in, then VST3 (JUCE's, and the classes only UTF-16 class
// info lists). The engine's plugin host and the plugin host
// program's scan mode both use this list, so a probe and the engine agree on
// format names.

#include "engine/plugin_host/AudioUnitStandIn.h"
#include "engine/plugin_host/Vst3Format.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenlar::engine {

inline void addPluginFormats(juce::AudioPluginFormatManager& formats) {
    formats.addFormat(new AudioUnitStandIn());
    formats.addFormat(new Vst3Format());
}

} // namespace quenlar::engine
