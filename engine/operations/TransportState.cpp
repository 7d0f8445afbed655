#include "engine/operations/TransportState.h"

#include "engine/command/EngineControl.h"

#include <algorithm>

namespace quenlar::engine {

nlohmann::json transportState(const TransportControls& t, bool recording) {
    using json = nlohmann::json;
    // The loop first, so its three values come from one moment as far as possible.
    const bool loopOn = t.loopEnabled.load(std::memory_order_acquire);
    const std::int64_t start = t.loopStart.load(std::memory_order_acquire);
    const std::int64_t end = t.loopEnd.load(std::memory_order_acquire);

    json modes = json::object();
    for (const auto& [owner, mode] : t.automationModes)
        modes[owner] = mode == kAutomationModeWrite ? "write" : "off";

    json state;
    state["state"] = t.run.playing() ? "playing" : "stopped";
    state["positionSamples"] = t.position.load(std::memory_order_acquire);
    state["recording"] = recording;
    state["countInRemainingSamples"] = t.run.countInRemaining();
    state["metronome"] = t.metronomeEnabled.load(std::memory_order_acquire);
    state["metronomeGain"] = static_cast<double>(t.metronomeGain.load(std::memory_order_acquire));
    state["metronomeSound"] = kMetronomeSounds[std::clamp(t.metronomeSound.load(std::memory_order_acquire), 0, 3)];
    state["automationWrite"] = t.automationWrite;
    state["automationModes"] = std::move(modes);
    state["loop"] = {{"enabled", loopOn}, {"startSample", start}, {"endSample", end}};
    return state;
}

void replyTransportState(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    ctx.reply = transportState(engine.transport(), engine.recordingActive());
}

} // namespace quenlar::engine
