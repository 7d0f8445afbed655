/*
 * Extends JUCE's VST3 format with classes that only the UTF-16 class info describes. Scanning
 * falls back to that reading when JUCE adds no description for a file. Creation falls back to the
 * UTF-16 instance when JUCE makes none, and JUCE's error is kept only if both fail.
 */
#include "engine/plugin_host/Vst3Format.h"

#include "engine/plugin_host/Vst3UnicodeInstance.h"

namespace quenlar::engine {

void Vst3Format::findAllTypesForFile(juce::OwnedArray<juce::PluginDescription>& results,
                                     const juce::String& fileOrIdentifier) {
    const int before = results.size();
    juce_.findAllTypesForFile(results, fileOrIdentifier);
    // Only a file that gave JUCE nothing is read again, so no class is listed twice.
    if (results.size() == before)
        findUnicodeOnlyVst3Types(results, fileOrIdentifier);
}

void Vst3Format::createPluginInstance(const juce::PluginDescription& description, double sampleRate, int blockSize,
                                      PluginCreationCallback callback) {
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance =
        juce_.createInstanceFromDescription(description, sampleRate, blockSize, error);
    if (instance == nullptr) {
        // JUCE finds no class of that name: one only the UTF-16 class info lists.
        juce::String unicodeError;
        instance = createUnicodeOnlyVst3Instance(description, sampleRate, blockSize, unicodeError);
        // The UTF-16 attempt's own error is discarded; the caller sees JUCE's error whenever no
        // instance was made.
        if (instance != nullptr)
            error.clear();
    }
    callback(std::move(instance), error);
}

} // namespace quenlar::engine
