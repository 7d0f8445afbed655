// EngineCore: the transport commands ("transport.play", "transport.locate",
// "transport.setLoop", "transport.getState") and the transport-state object. They
// only store atomics that the block path reads; none records history, marks the
// session dirty or changes the revision. "transport.stop", which also finishes a
// recording, lives with the recording commands (EngineCoreRecording.cpp). Main
// thread; the state is also built on the meter thread.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/model/SaturatingArithmetic.h"

#include <algorithm>
#include <limits>

namespace quenlar::engine {
namespace {

const char* const kSoundNames[] = {"beep", "click", "wood", "cowbell"};
constexpr int kAutomationWrite = 1; // automationModes: 1 write, 2 off

} // namespace

json EngineCore::transportStateLocked() const {
    // The loop first, so its three values come from one moment as far as possible.
    const bool loopOn = loopEnabled.load(std::memory_order_acquire);
    const std::int64_t start = loopStart.load(std::memory_order_acquire);
    const std::int64_t end = loopEnd.load(std::memory_order_acquire);

    json modes = json::object();
    for (const auto& [owner, mode] : automationModes)
        modes[owner] = mode == kAutomationWrite ? "write" : "off";

    json state;
    state["state"] = transportRun.playing() ? "playing" : "stopped";
    state["positionSamples"] = transportPosition.load(std::memory_order_acquire);
    state["recording"] = recordingActive();
    state["countInRemainingSamples"] = transportRun.countInRemaining();
    state["metronome"] = metronomeEnabled.load(std::memory_order_acquire);
    state["metronomeGain"] = static_cast<double>(metronomeGain.load(std::memory_order_acquire));
    state["metronomeSound"] = kSoundNames[std::clamp(metronomeSound.load(std::memory_order_acquire), 0, 3)];
    state["automationWrite"] = automationWrite;
    state["automationModes"] = std::move(modes);
    state["loop"] = {{"enabled", loopOn}, {"startSample", start}, {"endSample", end}};
    return state;
}

json EngineCore::transportGetState() {
    std::lock_guard lock(coreMutex);
    return transportStateLocked();
}

bool EngineCore::recordingActive() const {
    return recorder.isActive() || midiRecording.load(std::memory_order_acquire);
}

json EngineCore::transportPlay() {
    transportRun.play();
    return transportGetState();
}

json EngineCore::transportLocate(const json& params, std::string& code, std::string& message) {
    const auto position = bridge::Params(params).saturatedInt64("positionSamples");
    if (!position) {
        code = errors::kBadParams;
        message = errors::msg::kLocateRequires;
        return transportGetState();
    }
    transportPosition.store(std::clamp<std::int64_t>(*position, 0, kMaxSamplePosition), std::memory_order_release);
    return transportGetState();
}

json EngineCore::transportSetLoop(const json& params, std::string& code, std::string& message) {
    const bridge::Params p(params);
    const json* enabled = p.boolean("enabled");
    const auto start = p.saturatedInt64("startSample");
    const auto end = p.saturatedInt64("endSample");
    if (enabled == nullptr || !start || !end) {
        code = errors::kBadParams;
        message = errors::msg::kSetLoopRequires;
        return transportGetState();
    }
    // Clamped so that loop arithmetic on the audio thread cannot overflow.
    const std::int64_t s = clampPosition(*start);
    const std::int64_t e = clampPosition(*end);
    loopStart.store(std::max<std::int64_t>(0, s), std::memory_order_release);
    loopEnd.store(e > s ? e : s, std::memory_order_release);
    loopEnabled.store(e > s && enabled->get<bool>(), std::memory_order_release);
    return transportGetState();
}

} // namespace quenlar::engine
