#include "engine/engine_core/EngineCore.h"

#include "engine/dispatcher/Dispatcher.h"
#include "engine/dsp/IDsp.h"

namespace quenlar::engine {

EngineCore::EngineCore(PluginHost* host) : live(host, session), jobs(kEngineVersion) {
    session.projectId = ids.next("proj");
    live.graphState().ensureMixScratch(0);
}

EngineCore::~EngineCore() {
    // No MIDI input callback may reach a member that is going away.
    recording.midi.devices().close(MidiDevices::Direction::input);
    // The loader threads end before any member goes; one waiting for the
    // message thread (which is this one) gives up rather than wait forever.
    live.stopLoads();
}

void EngineCore::setOutputPairsListener(std::function<void(unsigned)> listener) {
    std::lock_guard lock(coreMutex);
    publisher.setOutputPairsListenerLocked(std::move(listener));
}

void EngineCore::followPlugins() {
    std::vector<PluginLoadResult> arrived = live.takeLoadResults();
    // Processors nobody installs are destroyed after the core mutex is released.
    std::vector<std::shared_ptr<IDsp>> release;
    {
        std::lock_guard lock(coreMutex);
        const bool adopted = live.adoptLoads(arrived, release);
        publisher.settleAutomationLocked();
        // A processor of the played graph that reports another latency than the
        // graph compensates (a plugin announced it, or a parameter or state
        // changed it) needs a graph that compensates it.
        const bool latencyMoved = publisher.latencyChangedLocked();
        // An adopted load (or a missing plugin) and a new latency change what the
        // state shows, not the project: the revision moves, the session stays clean.
        if (adopted || latencyMoved) {
            changes.bump();
            publisher.publishLocked();
        }
    }
    release.clear();
}

} // namespace quenlar::engine
