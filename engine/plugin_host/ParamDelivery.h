#pragma once
// Parameter changes a plugin has been given but has not processed yet. A VST3
// processor hears a change only inside its process call, and some plugins
// skip a call of no samples without reading its changes; so whoever needs the
// processor to hold every change (a state read, a state set, a fresh render
// instance) hands them over with a short block of silence, and only when a
// change is still waiting.
//
// Threads: noteChange on any thread that sets a parameter, noteBlock on the
// processing thread just before a block with samples (both real-time safe);
// deliver on the message thread (or the plugin host's main thread).

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace quenlar::engine {

class ParamDelivery {
public:
    // Samples of the block that hands waiting changes over.
    static constexpr int kDeliverySamples = 1;

    // A parameter was set: the processor has not heard it yet.
    void noteChange() noexcept { pending_.store(true, std::memory_order_release); }
    // A block with samples is about to be processed: it carries every change
    // noted so far. Taken before the block, so a change noted while the block
    // runs stays waiting.
    void noteBlock() noexcept { pending_.exchange(false, std::memory_order_acq_rel); }
    bool pending() const noexcept { return pending_.load(std::memory_order_acquire); }

    // When a change waits, processes one silent block of kDeliverySamples
    // (its own buffers, no MIDI, the output dropped) so that the processor takes
    // it in. Safe beside a processing thread only with the plugin's own
    // exclusion (JUCE's hosted instances lock their process call) or when no
    // other thread processes the plugin. True when a block was processed.
    // Allocates nothing once prepare has sized the silence for the plugin's channels.
    bool deliver(juce::AudioProcessor& plugin);

    // Sizes the silent block for the plugin's channels (main or loader thread,
    // while no other thread delivers).
    void prepare(const juce::AudioProcessor& plugin);

private:
    std::atomic<bool> pending_{false};
    juce::AudioBuffer<float> silence_;
    juce::MidiBuffer noEvents_;
};

} // namespace quenlar::engine
