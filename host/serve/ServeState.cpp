#include "host/serve/ServeState.h"

#include "engine/plugin_host/PluginDsp.h"

#include <cstring>

namespace quenlar::host {
namespace {

// Room for a full block of events (1024 of at most 3 bytes plus the buffer's own header per event).
constexpr int kReservedMidiBytes = 16 * 1024;

} // namespace

ServeState::ServeState() { midi.ensureSize(kReservedMidiBytes); }

ServeState::~ServeState() = default;

void ServeState::captureParameters() {
    parameters.clear();
    if (plugin == nullptr)
        return;
    for (auto* parameter : plugin->getParameters())
        parameters.push_back({engine::pluginParameterKey(*parameter), parameter->getName(128).toStdString(), parameter});
}

void ServeState::replayParameters() noexcept {
    if (plugin != nullptr && replay.replay(*plugin))
        delivery.noteChange();
}

void setParamByName(ServeState& state, const char* name, float value) noexcept {
    // The value comes out of shared memory: NaN reads as 0.
    const float clamped = value > 1.0f ? 1.0f : (value >= 0.0f ? value : 0.0f);
    for (const ServeParameter& p : state.parameters) {
        if (std::strcmp(p.key.c_str(), name) != 0 && std::strcmp(p.name.c_str(), name) != 0)
            continue;
        // setValue, not setValueNotifyingHost: the notification walks JUCE's listener
        // list under a mutex, and nothing in this process listens.
        p.parameter->setValue(clamped);
        state.replay.noteSet(p.parameter->getParameterIndex());
        state.delivery.noteChange();
        return;
    }
}

} // namespace quenlar::host
