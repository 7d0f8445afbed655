/*
 * Makes one instance of a plugin class at a fixed rate and block size, fits it to the stereo pair
 * and turns its described parameters into the addressable list, returning JSON null at any
 * failure.
 */
#include "engine/plugin_host/ClassParameterReading.h"

#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/PluginParameterRoles.h"
#include "engine/plugin_host/StereoAdaptedPlugin.h"

namespace quenlar::engine {
namespace {

// What a load makes an instance with; roles do not depend on it.
constexpr double kReadingRate = 44100.0;
constexpr int kReadingBlock = 512;

} // namespace

nlohmann::json readClassParameters(juce::AudioPluginFormatManager& formats, const juce::PluginDescription& description) {
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance =
        formats.createPluginInstance(description, kReadingRate, kReadingBlock, error);
    // The creation error text is dropped: the caller only sees null.
    if (instance == nullptr)
        return nullptr;
    // Handed to fitToStereoPair as a way to make a further instance of the same class with the
    // same rate and block size.
    const auto another = [&](juce::String& why) {
        return formats.createPluginInstance(description, kReadingRate, kReadingBlock, why);
    };
    if (fitToStereoPair(instance, another, error) != StereoFitResult::fits)
        return nullptr;
    return addressableParametersJson(describePluginParameters(*instance));
}

} // namespace quenlar::engine
