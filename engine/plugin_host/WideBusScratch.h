#pragma once
// Widens the engine's one- or two-channel buffers to a plugin's channel
// count: the extra channels are zeroed scratch, so the plugin hears silence
// there and whatever it writes to them is dropped.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <vector>

namespace quenlar::engine {

class WideBusScratch {
public:
    // Main thread or a loader thread: sizes the scratch (reallocating only on a
    // change) and the pointer table (channels + 2 entries).
    void prepare(int channels, int maxBlock);
    // The scratch for the larger of the processor's total input and output counts.
    void prepare(const juce::AudioProcessor& processor, int maxBlock);

    // Processing thread: a buffer over the caller's channels, widened with
    // cleared scratch channels; just the caller's channels when unprepared or
    // when numSamples is beyond the scratch. Allocates nothing.
    juce::AudioBuffer<float> wrap(float* const* channels, int numChannels, int numSamples);

private:
    juce::AudioBuffer<float> scratch;
    std::vector<float*> table;
};

} // namespace quenlar::engine
