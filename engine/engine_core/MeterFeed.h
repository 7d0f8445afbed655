#pragma once
// What the meter thread reads of the running engine for "audio.meters": the
// transport-state object, whether the block path mixed while the transport
// was stopped, and the strip meters of the published graph. A view the engine
// core hands out over its services (EngineCore::meters()); each call takes
// coreMutex itself where it needs it (the caller holds no lock).

#include <nlohmann/json.hpp>

#include <mutex>

namespace quenlar::engine {

class Recording;
class SnapshotPublisher;
class Transport;

class MeterFeed {
public:
    // The core's mutex and services; all outlive the feed.
    MeterFeed(std::mutex& coreMutex, const Transport& transport, const Recording& recording,
              const SnapshotPublisher& publisher)
        : coreMutex(coreMutex), transport(transport), recording(recording), publisher(publisher) {}

    MeterFeed(const MeterFeed&) = delete;
    MeterFeed& operator=(const MeterFeed&) = delete;

    // The transport-state object; takes coreMutex.
    nlohmann::json transportState();
    // Whether the block path mixed while the transport was stopped; no lock.
    bool mixerActiveWhileStopped() const noexcept;
    // The strip meters by owner id (tracks, buses, "master"); takes coreMutex.
    nlohmann::json mixerMeters();

private:
    std::mutex& coreMutex;
    const Transport& transport;
    const Recording& recording;
    const SnapshotPublisher& publisher;
};

} // namespace quenlar::engine
