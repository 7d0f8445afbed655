#pragma once
// Where the built test plugin bundles are, and a plugin database made by
// probing them in process (only the variants that load safely).

#include <juce_audio_processors/juce_audio_processors.h>

#include <string>
#include <vector>

namespace quenlar::testplugins {

// The bundle of a variant: <test plugin directory>/<name>.vst3.
std::string bundlePath(const std::string& variant);

// Every plugin type a bundle holds, as JUCE's VST3 format reports it. Message thread.
std::vector<juce::PluginDescription> probe(const std::string& bundle);

// Writes a plugin database listing the plugins of the given bundles. Message thread.
bool writeDatabase(const std::string& dbPath, const std::vector<std::string>& bundles);

} // namespace quenlar::testplugins
