#pragma once
// The VST3 format the engine and the plugin host use: JUCE's VST3 format, and
// beside it the classes JUCE cannot see. JUCE reads a factory's classes only
// through IPluginFactory::getClassInfo; a factory that describes its classes
// only through IPluginFactory3::getClassInfoUnicode (common for plugins with
// non-ASCII names) lists nothing there. For such a file this format reads the
// UTF-16 class info itself and hosts the class with Vst3UnicodeInstance.

#include <juce_audio_processors/juce_audio_processors.h>

namespace quenlar::engine {

// Message thread, as every JUCE plugin format.
class Vst3Format final : public juce::AudioPluginFormat {
public:
    juce::String getName() const override { return juce::VST3PluginFormat::getFormatName(); }
    void findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>& results,
                             const juce::String& fileOrIdentifier) override;
    bool fileMightContainThisPluginType(const juce::String& fileOrIdentifier) override {
        return juce_.fileMightContainThisPluginType(fileOrIdentifier);
    }
    juce::String getNameOfPluginFromIdentifier(const juce::String& fileOrIdentifier) override {
        return juce_.getNameOfPluginFromIdentifier(fileOrIdentifier);
    }
    bool pluginNeedsRescanning(const juce::PluginDescription& d) override { return juce_.pluginNeedsRescanning(d); }
    bool doesPluginStillExist(const juce::PluginDescription& d) override { return juce_.doesPluginStillExist(d); }
    bool canScanForPlugins() const override { return true; }
    bool isTrivialToScan() const override { return false; }
    juce::StringArray searchPathsForPlugins(const juce::FileSearchPath& directories, bool recursive,
                                            bool allowAsync) override {
        return juce_.searchPathsForPlugins(directories, recursive, allowAsync);
    }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return juce_.getDefaultLocationsToSearch(); }
    bool requiresUnblockedMessageThreadDuringCreation(const juce::PluginDescription&) const override { return false; }

private:
    void createPluginInstance(const juce::PluginDescription& description, double sampleRate, int blockSize,
                              PluginCreationCallback callback) override;

    juce::VST3PluginFormat juce_;
};

} // namespace quenlar::engine
