#pragma once
// One plugin instance loaded in the plugin host: its shared block, the plugin,
// its editor window, and the flags that keep the serve workers and the main
// thread apart.

#include "engine/plugin_host/BlockFlow.h"
#include "engine/plugin_host/EditorWindow.h"
#include "engine/plugin_host/ParamDelivery.h"
#include "engine/plugin_host/ParamReplay.h"
#include "engine/plugin_host/PluginParameterRoles.h"
#include "engine/plugin_host/PluginParameters.h"
#include "engine/plugin_host/WideBusScratch.h"
#include "engine/plugin_sandbox/ShmRegion.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlar::host {

// Owned by the serve loop's instance map. The main thread creates, prepares
// and unloads it; a serve worker processes it while holding `busy`.
struct ServeState {
    engine::ShmRegion* block = nullptr; // the host's mapping of the instance's block
    void* mapping = nullptr;            // the same mapping, kept for unmapping
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<engine::EditorWindow> window; // declared after the plugin: destroyed before it
    // Main thread writes (sequentially consistent), workers read: leave the instance alone.
    std::atomic<bool> suspended{false};
    // Exchanged by the one worker (or the main thread, suspended first) that handles the instance.
    std::atomic<bool> busy{false};
    // Raised by the editor window's close handler, taken by the serve loop (both message thread).
    std::atomic<bool> editorClosed{false};
    // Sequence number of the last block handled: written by the holder of `busy`
    // (or the main thread while suspended), read by any worker looking for work.
    std::atomic<std::uint64_t> lastSeq{0};
    // The block size the plugin was prepared for: larger blocks are processed only
    // up to it (the plugin's own buffers are that large). Written while suspended.
    int preparedBlock = 0;
    bool inPool = false; // main thread only
    // An offline render's instance ("plug.load" with offline true): its engine
    // thread sleeps until each block is answered, so the worker wakes it, and
    // its blocks, handed over back to back, set no pace for the watch. Written
    // by the main thread before the instance enters the pool.
    bool offline = false;
    juce::MidiBuffer midi;            // reused for each block's events
    engine::WideBusScratch scratch;   // widens the block's channels to the plugin's buses
    // The plugin's parameters as the workers look them up by name: key, display
    // name and role, in the plugin's order, taken on the main thread while no
    // worker holds the instance, so that applying a change compares without allocating.
    std::vector<engine::PluginParameter> parameters;
    // Parameter changes the plugin has not processed yet: noted by whoever
    // applies a change, handed over before a state read or set and before a reset.
    engine::ParamDelivery delivery;
    // Set by a worker that set a program whose values the plugin instance does
    // not follow yet; taken by the next "plug.params" (engine::takeValuesAgain).
    std::atomic<bool> programLoaded{false};
    // The parameters the engine set, given to the processor again after each
    // activation (a prepare) or reset. Tracked once the plugin is loaded.
    engine::ParamReplay replay;
    // The blocks served: noted by the holder of `busy`, read by the main
    // thread, which leaves the changes to them while they come.
    engine::BlockFlow flow;
    // The roles of the class's parameters the engine gave with the load, if any.
    std::optional<engine::KnownParameterRoles> knownRoles;

    ServeState();
    ~ServeState();
    ServeState(const ServeState&) = delete;
    ServeState& operator=(const ServeState&) = delete;

    // Main thread, no worker holding the instance: re-reads the plugin's parameter keys, names and roles.
    void captureParameters();
    // The holder of the instance, after it activated or reset the plugin: the
    // processor hears every parameter the engine set before its next samples.
    void replayParameters() noexcept;
    // Main thread: whether the blocks being served carry every change made so
    // far (those in the rings and those applied but not processed yet) to the
    // plugin's processor, waiting for them when one waits; false when no
    // blocks come, and the main thread holds the instance to hand them over.
    bool blocksCarryChanges() const;
};

// Applies one parameter change: the writable parameter `name` addresses (see
// findPluginParameter) gets the value clamped to 0..1; any other name is ignored.
// Called by the holder of the instance; allocates nothing.
void setParamByName(ServeState& state, const char* name, float value) noexcept;

} // namespace quenlar::host
