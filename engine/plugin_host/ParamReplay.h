#pragma once
// The parameters the engine has set on a plugin instance, given to its
// processor again after every activation or reset. A VST3 processor may
// re-initialise a parameter when it is activated (setActive(true), which a
// prepare and a reset both call): the host still holds the value it set, and
// hands over only changes, so without this the processor would play its
// default until the value is set again. The values given again are the ones
// the engine set (or the restored state left), kept here: the value the host
// shows for a parameter is what it last read back from the plugin's
// controller, which a controller asking for its values to be read again
// (while changes made on another thread still wait to reach it) may hold
// behind.
//
// Threads: noteSet on any thread that sets a parameter (real-time safe);
// replay by whoever holds the plugin after activating or resetting it (the
// main thread, a loader thread, or a plugin host's serve worker: it allocates
// nothing and takes no lock of its own); track on the main or a loader thread
// before the plugin is shared.

#include "engine/plugin_host/PluginParameters.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace quenlar::engine {

class ParamReplay {
public:
    // Sizes the marks for the plugin's parameters (all unmarked).
    void track(const juce::AudioProcessor& plugin);

    // The engine set this parameter to `value` (an index beyond the tracked ones is ignored).
    void noteSet(int parameterIndex, float value) noexcept;

    // A state the engine gave the plugin was restored: it replaces every value
    // set before it, and the settings it left away from their defaults count
    // as set by the engine, so an activation that puts them back to defaults
    // is undone too. Program changes,
    // read-only and hidden parameters (`parameters`, in the plugin's order)
    // are never marked. Same threads as track.
    void markRestored(const juce::AudioProcessor& plugin, const std::vector<PluginParameter>& parameters);

    // Sets every parameter the engine set again, at the value it set (or the
    // restored state left), so that the processor hears it in its next block
    // (before any of that block's samples). True when one was set.
    bool replay(juce::AudioProcessor& plugin) noexcept;

private:
    std::unique_ptr<std::atomic<bool>[]> marks_;
    std::unique_ptr<std::atomic<float>[]> values_; // the value of each marked parameter
    std::size_t count_ = 0;
};

} // namespace quenlar::engine
