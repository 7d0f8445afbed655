#include "host/serve/ServeState.h"

#include "engine/plugin_host/PluginDsp.h"

#include <atomic>

namespace quenlar::host {
namespace {

// Room for a full block of events (1024 of at most 3 bytes plus the buffer's own header per event).
constexpr int kReservedMidiBytes = 16 * 1024;

} // namespace

ServeState::ServeState() { midi.ensureSize(kReservedMidiBytes); }

ServeState::~ServeState() = default;

void ServeState::captureParameters() {
    parameters.clear();
    if (plugin != nullptr)
        parameters = engine::describePluginParameters(*plugin, knownRoles ? &*knownRoles : nullptr);
}

void ServeState::replayParameters() noexcept {
    if (plugin != nullptr && replay.replay(*plugin))
        delivery.noteChange();
}

bool ServeState::blocksCarryChanges() const {
    // The rings before the flag: a worker notes a change waiting before it
    // takes one off a ring, so a ring found emptied is followed by the flag
    // found set (the fence pairs with the ring's release of the slot).
    const bool inRings =
        engine::paramRingHasWork(block->messageRing) || engine::paramRingHasWork(block->otherRing);
    std::atomic_thread_fence(std::memory_order_acquire);
    return flow.carries(inRings || delivery.pending());
}

void setParamByName(ServeState& state, const char* name, float value) noexcept {
    // The value comes out of shared memory: NaN reads as 0.
    const float clamped = value > 1.0f ? 1.0f : (value >= 0.0f ? value : 0.0f);
    const engine::ParamMatch found = engine::findPluginParameter(state.parameters, name);
    if (found.access != engine::ParamAccess::writable || state.plugin == nullptr ||
        found.index >= state.plugin->getParameters().size())
        return;
    // setValue, not setValueNotifyingHost: the notification walks JUCE's listener
    // list under a mutex, and nothing in this process listens.
    state.plugin->getParameters()[found.index]->setValue(clamped);
    state.replay.noteSet(found.index, clamped);
    state.delivery.noteChange();
    if (engine::programLeavesValuesBehind(state.parameters, found.index))
        state.programLoaded.store(true);
}

} // namespace quenlar::host
