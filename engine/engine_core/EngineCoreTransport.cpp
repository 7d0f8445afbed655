// EngineCore: the transport-state object for the meter thread. The transport
// commands themselves live in engine/transport.

#include "engine/engine_core/EngineCore.h"

#include "engine/operations/TransportState.h"

namespace quenlar::engine {

json EngineCore::transportGetState() {
    std::lock_guard lock(coreMutex);
    return transportState(transport, recording.active());
}

bool EngineCore::mixerActiveWhileStopped() const noexcept {
    return transport.mixerActiveWhileStopped.load(std::memory_order_relaxed);
}

} // namespace quenlar::engine
