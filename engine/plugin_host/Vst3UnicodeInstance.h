#pragma once
// Hosting of VST3 classes that a factory describes only through
// IPluginFactory3::getClassInfoUnicode, which JUCE's VST3 format cannot see:
// listing them, and a JUCE plugin instance over one of them (a stereo effect:
// its main audio buses, its parameters, its state and the process context from
// the instance's AudioPlayHead). Used by Vst3Format.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace quenlar::engine {

// The effect classes of the bundle or module at `file` that only the UTF-16
// class info lists, as descriptions of format "VST3". Message thread.
void findUnicodeOnlyVst3Types(juce::OwnedArray<juce::PluginDescription>& results, const juce::String& file);

// An instance of the class `description` names (as listed above), or null with
// `error` set. Message thread.
std::unique_ptr<juce::AudioPluginInstance> createUnicodeOnlyVst3Instance(const juce::PluginDescription& description,
                                                                         double sampleRate, int blockSize,
                                                                         juce::String& error);

} // namespace quenlar::engine
