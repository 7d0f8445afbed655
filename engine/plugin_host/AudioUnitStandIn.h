#pragma once
// Audio Unit is a macOS plugin format. On this platform the format is still
// known by name, so scans asking for "AudioUnit" find nothing and a database
// entry of that format lists, but it cannot be instantiated.

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenlar::engine {

inline constexpr const char* kAudioUnitUnavailable = "Audio Unit plugins cannot be loaded on this platform.";

class AudioUnitStandIn final : public juce::AudioPluginFormat {
public:
    juce::String getName() const override { return "AudioUnit"; }
    void findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    // Only so that database entries of this format reach createPluginInstance.
    bool fileMightContainThisPluginType(const juce::String& identifier) override {
        return identifier.startsWith("AudioUnit:");
    }
    juce::String getNameOfPluginFromIdentifier(const juce::String& identifier) override { return identifier; }
    bool pluginNeedsRescanning(const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist(const juce::PluginDescription&) override { return false; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins(const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation(const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance(const juce::PluginDescription&, double, int, PluginCreationCallback callback) override {
        callback(nullptr, kAudioUnitUnavailable);
    }
};

} // namespace quenlar::engine
