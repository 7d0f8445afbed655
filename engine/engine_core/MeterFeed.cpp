// The meter thread's reads of the running engine.
#include "engine/engine_core/MeterFeed.h"

#include "engine/engine_core/SnapshotPublisher.h"
#include "engine/recorder/Recording.h"
#include "engine/render/Transport.h"
#include "engine/operations/TransportState.h"

namespace quenlar::engine {

// The core mutex covers both reads, so the transport fields and the recording flag are taken
// together.
nlohmann::json MeterFeed::transportState() {
    std::lock_guard lock(coreMutex);
    return quenlar::engine::transportState(transport, recording.active());
}

// Relaxed load: only the flag itself is read, with no ordering against other engine state, so no
// lock is needed.
bool MeterFeed::mixerActiveWhileStopped() const noexcept {
    return transport.mixerActiveWhileStopped.load(std::memory_order_relaxed);
}

// metersLocked expects the core mutex to be held.
nlohmann::json MeterFeed::mixerMeters() {
    std::lock_guard lock(coreMutex);
    return publisher.metersLocked();
}

} // namespace quenlar::engine
