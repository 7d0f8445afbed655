#include "engine/engine_core/EngineCore.h"

#include "engine/dispatcher/Dispatcher.h"
#include "engine/dsp/IDsp.h"

#include <random>

namespace quenlar::engine {

EngineCore::EngineCore(PluginHost* host) : pluginHost(host), jobs(kEngineVersion) {
    session.projectId = newId("proj");
    // Low 30 bits of one draw plus one: 1..1,073,741,824, different on every run.
    std::random_device device("/dev/urandom");
    const std::uint32_t draw = static_cast<std::uint32_t>(device());
    revision.store(static_cast<std::uint64_t>(draw & 0x3FFFFFFFu) + 1u);
    live.graphState().ensureMixScratch(0);
}

EngineCore::~EngineCore() {
    // No MIDI input callback may reach a member that is going away.
    recording.midi.devices().close(MidiDevices::Direction::input);
    // The loader threads end before any member goes; one waiting for the
    // message thread (which is this one) gives up rather than wait forever.
    live.stopLoads();
}

std::shared_ptr<const AudioAsset> EngineCore::loadAsset(const std::string& path, std::string& code,
                                                        std::string& message) {
    return assets.load(path, session.sampleRate, code, message);
}

void EngineCore::markDirty() {
    dirty = true;
    autosaveDirty = true;
    revision.fetch_add(1, std::memory_order_relaxed);
}

std::string EngineCore::newId(const char* prefix) { return ids.next(prefix); }

void EngineCore::setOutputPairsListener(std::function<void(unsigned)> listener) {
    std::lock_guard lock(coreMutex);
    publisher.setOutputPairsListenerLocked(std::move(listener));
}

void EngineCore::drainPluginLoads() {
    std::vector<PluginLoadResult> arrived = live.takeLoadResults();
    // Processors nobody installs are destroyed after the core mutex is released.
    std::vector<std::shared_ptr<IDsp>> release;
    {
        std::lock_guard lock(coreMutex);
        // An adopted load (or a missing plugin) changes what the state shows,
        // not the project: the revision moves, the session stays clean.
        if (live.adoptLoads(arrived, release)) {
            revision.fetch_add(1, std::memory_order_relaxed);
            publisher.publishLocked();
        }
    }
    release.clear();
}

} // namespace quenlar::engine
