// deliver may run on a plugin host's serve worker (real-time): once prepared
// it allocates nothing and takes no lock of its own.
#include "engine/plugin_host/ParamDelivery.h"

#include "engine/platform/PluginFloatMode.h"

#include <algorithm>

namespace quenlar::engine {
namespace {

int channelsOf(const juce::AudioProcessor& plugin) {
    return std::max({plugin.getTotalNumInputChannels(), plugin.getTotalNumOutputChannels(), 2});
}

} // namespace

void ParamDelivery::prepare(const juce::AudioProcessor& plugin) {
    silence_.setSize(channelsOf(plugin), kDeliverySamples);
}

bool ParamDelivery::deliver(juce::AudioProcessor& plugin) {
    if (!pending_.exchange(false, std::memory_order_acq_rel))
        return false;
    const int channels = channelsOf(plugin);
    if (silence_.getNumChannels() < channels)
        silence_.setSize(channels, kDeliverySamples);
    // The plugin writes its output here: cleared for every delivery.
    silence_.clear();
    juce::AudioBuffer<float> block(silence_.getArrayOfWritePointers(), channels, kDeliverySamples);
    noEvents_.clear();
    const PluginFloatMode mode;
    plugin.processBlock(block, noEvents_);
    return true;
}

} // namespace quenlar::engine
