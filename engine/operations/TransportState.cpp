/*
 * Builds the JSON transport state from the Transport's atomics and settings, and sets it as a
 * command's reply. Audio-thread values are loaded with acquire order one at a time, so they do not
 * form one snapshot. The automation settings are read plainly, which is why the core mutex must be
 * held.
 */
#include "engine/operations/TransportState.h"

#include "engine/command/EngineControl.h"
#include "engine/recorder/Recording.h"
#include "engine/render/Transport.h"

#include <algorithm>

namespace quenlar::engine {

nlohmann::json transportState(const Transport& t, bool recording) {
    using json = nlohmann::json;
    // The loop first, so its three values come from one moment as far as possible.
    const bool loopOn = t.loop.enabled.load(std::memory_order_acquire);
    const std::int64_t start = t.loop.start.load(std::memory_order_acquire);
    const std::int64_t end = t.loop.end.load(std::memory_order_acquire);

    json modes = json::object();
    for (const auto& [owner, mode] : t.settings.automationModes)
        modes[owner] = mode == kAutomationModeWrite ? "write" : "off";

    json state;
    state["state"] = t.run.playing() ? "playing" : "stopped";
    state["positionSamples"] = t.position.load(std::memory_order_acquire);
    state["recording"] = recording;
    state["countInRemainingSamples"] = t.run.countInRemaining();
    state["metronome"] = t.metronome.enabled.load(std::memory_order_acquire);
    state["metronomeGain"] = static_cast<double>(t.metronome.gain.load(std::memory_order_acquire));
    // The sound index is clamped to 0..3, the four kMetronomeSounds, so a stray value cannot index
    // past the array; for example, 7 shows "cowbell".
    state["metronomeSound"] = kMetronomeSounds[std::clamp(t.metronome.sound.load(std::memory_order_acquire), 0, 3)];
    state["automationWrite"] = t.settings.automationWrite;
    state["automationModes"] = std::move(modes);
    state["loop"] = {{"enabled", loopOn}, {"startSample", start}, {"endSample", end}};
    return state;
}

void replyTransportState(CommandContext& ctx) {
    EngineControl& engine = ctx.engine();
    // The recording flag comes from the recorder's active state, not from the transport.
    ctx.reply = transportState(engine.transport(), engine.recording().active());
}

} // namespace quenlar::engine
