// EngineCore: the transport-state object for the meter thread and the
// recording path. The transport commands themselves live in engine/transport.

#include "engine/engine_core/EngineCore.h"

#include "engine/operations/TransportState.h"

namespace quenlar::engine {

json EngineCore::transportStateLocked() { return transportState(transportControls(), recordingActive()); }

json EngineCore::transportGetState() {
    std::lock_guard lock(coreMutex);
    return transportStateLocked();
}

bool EngineCore::recordingActive() const {
    return recorder.isActive() || midiRecording.load(std::memory_order_acquire);
}

} // namespace quenlar::engine
