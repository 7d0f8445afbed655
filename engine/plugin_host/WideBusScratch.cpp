// wrap runs on the processing thread: no lock, no allocation.
#include "engine/plugin_host/WideBusScratch.h"

#include <algorithm>

namespace quenlar::engine {

// Negative counts become 0 and the block length is at least 1. The table gets two more entries
// than the channel count, so wrap can still widen a caller with up to that many channels.
void WideBusScratch::prepare(int channels, int maxBlock) {
    channels = std::max(channels, 0);
    maxBlock = std::max(maxBlock, 1);
    if (scratch.getNumChannels() != channels || scratch.getNumSamples() != maxBlock)
        scratch.setSize(channels, maxBlock);
    scratch.clear();
    table.assign(static_cast<std::size_t>(channels) + 2, nullptr);
}

void WideBusScratch::prepare(const juce::AudioProcessor& processor, int maxBlock) {
    prepare(std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels()), maxBlock);
}

juce::AudioBuffer<float> WideBusScratch::wrap(float* const* channels, int numChannels, int numSamples) {
    numChannels = std::max(numChannels, 0);
    const int width = std::max(scratch.getNumChannels(), numChannels);
    // Falls back to the caller's channels alone when unprepared, too wide for the table, or longer
    // than the scratch.
    if (table.empty() || static_cast<int>(table.size()) < width || scratch.getNumSamples() < numSamples)
        return juce::AudioBuffer<float>(const_cast<float**>(channels), numChannels, numSamples);
    for (int i = 0; i < numChannels; ++i)
        table[static_cast<std::size_t>(i)] = channels[i];
    // Example: scratch of 4 channels and 2 from the caller gives width 4. Entries 2 and 3 point at
    // scratch channels 0 and 1, which are re-zeroed on each call because the plugin may have
    // written to them.
    for (int i = numChannels; i < width; ++i) {
        const int extra = i - numChannels;
        // A cleared buffer still reports it until written: its first channel needs no clearing then.
        if (extra > 0 || !scratch.hasBeenCleared())
            scratch.clear(extra, 0, numSamples);
        table[static_cast<std::size_t>(i)] = scratch.getWritePointer(extra);
    }
    return juce::AudioBuffer<float>(table.data(), width, numSamples);
}

} // namespace quenlar::engine
