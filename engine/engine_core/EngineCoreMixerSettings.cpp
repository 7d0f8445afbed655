// EngineCore: the mixer settings commands (solo mode, low-latency monitoring, the
// metronome, automation writing and per-owner modes), the insert
// meter and the strip meters of "audio.meters". None records history or marks
// the session dirty or changes the revision. Main thread, except
// mixerMeters (meter thread).

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/dsp/IDsp.h"
#include "engine/render/MixScratch.h"

#include <algorithm>
#include <limits>

namespace quenlar::engine {
namespace {

constexpr int kAutomationWrite = 1;
constexpr int kAutomationOff = 2;

int soundIndex(const std::string& name) {
    static const char* const names[] = {"beep", "click", "wood", "cowbell"};
    for (int i = 0; i < 4; ++i)
        if (name == names[i])
            return i;
    return -1;
}

} // namespace

json EngineCore::transportSetSoloMode(const json& params, std::string& code, std::string& message) {
    const json* mode = bridge::Params(params).string("mode");
    if (mode == nullptr) {
        code = errors::kBadParams;
        message = errors::msg::kSetSoloModeRequires;
        return transportGetState();
    }
    const std::string value = mode->get<std::string>();
    if (value != "sip" && value != "afl" && value != "pfl") {
        code = errors::kForbidden;
        message = errors::msg::kSoloModeValues;
        return transportGetState();
    }
    {
        std::lock_guard lock(coreMutex);
        soloMode = value;
        publishSnapshot();
    }
    json state = transportGetState();
    state["soloMode"] = value;
    return state;
}

json EngineCore::transportSetLowLatencyMonitor(const json& params, std::string& code, std::string& message) {
    const json* enabled = bridge::Params(params).boolean("enabled");
    if (enabled == nullptr) {
        code = errors::kBadParams;
        message = errors::msg::kSetLowLatencyRequires;
        return transportGetState();
    }
    lowLatencyMonitor.store(enabled->get<bool>());
    {
        std::lock_guard lock(coreMutex);
        publishSnapshot();
    }
    json state = transportGetState();
    state["lowLatencyMonitor"] = lowLatencyMonitor.load();
    return state;
}

json EngineCore::transportSetMetronome(const json& params, std::string& code, std::string& message) {
    const bridge::Params p(params);
    const json* enabled = p.boolean("enabled");
    const json* gain = p.number("gain");
    const json* sound = p.string("sound");
    const json* preview = p.boolean("preview");
    if (preview != nullptr && !preview->get<bool>())
        preview = nullptr;
    if (enabled == nullptr && gain == nullptr && sound == nullptr && preview == nullptr) {
        code = errors::kBadParams;
        message = errors::msg::kSetMetronomeRequires;
        return transportGetState();
    }
    const int index = sound != nullptr ? soundIndex(sound->get<std::string>()) : 0;
    if (index < 0) {
        code = errors::kBadParams;
        message = errors::msg::kMetronomeSoundValues;
        return transportGetState();
    }
    {
        // Every accepted call rebuilds the beat grid, so the clicks never follow a stale one.
        std::lock_guard lock(coreMutex);
        updateClickTimingLocked();
    }
    if (gain != nullptr)
        metronomeGain.store(static_cast<float>(std::clamp(gain->get<double>(), 0.0, 2.0)), std::memory_order_release);
    if (sound != nullptr)
        metronomeSound.store(index, std::memory_order_release);
    if (enabled != nullptr)
        metronomeEnabled.store(enabled->get<bool>(), std::memory_order_release);
    if (preview != nullptr)
        clickPreviewPosition.store(0, std::memory_order_release);
    return transportGetState();
}

json EngineCore::transportSetAutomationWrite(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    const json* enabled = bridge::Params(params).boolean("enabled");
    if (enabled == nullptr) {
        code = errors::kBadParams;
        message = errors::msg::kSetAutomationWriteRequires;
        return transportStateLocked();
    }
    automationWrite = enabled->get<bool>();
    return transportStateLocked();
}

json EngineCore::transportSetAutomationMode(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    const bridge::Params p(params);
    const json* ownerId = p.string("ownerId");
    const json* mode = p.string("mode");
    if (ownerId == nullptr || mode == nullptr) {
        code = errors::kBadParams;
        message = errors::msg::kSetAutomationModeRequires;
        return transportStateLocked();
    }
    const std::string& owner = ownerId->get_ref<const std::string&>();
    const bool known = findTrack(session, owner) != nullptr || findBus(session, owner) != nullptr;
    if (!known) {
        code = errors::kUnknownId;
        message = std::string(errors::msg::kUnknownAutomationOwnerPrefix) + owner;
        return transportStateLocked();
    }
    const std::string& value = mode->get_ref<const std::string&>();
    if (value == "write")
        automationModes[owner] = kAutomationWrite;
    else if (value == "read")
        automationModes.erase(owner);
    else if (value == "off")
        automationModes[owner] = kAutomationOff;
    else {
        code = errors::kBadParams;
        message = errors::msg::kAutomationModeValues;
        return transportStateLocked();
    }
    publishSnapshot();
    return transportStateLocked();
}

json EngineCore::getInsertMeter(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    const json* insertId = bridge::Params(params).string("insertId");
    if (insertId == nullptr) {
        code = errors::kBadParams;
        message = errors::msg::kGetInsertMeterRequires;
        return json::object();
    }
    const auto it = liveInstances.find(insertId->get<std::string>());
    if (it == liveInstances.end() || !it->second) {
        code = errors::kUnknownId;
        message = errors::msg::kUnknownInsertNotActive;
        return json::object();
    }
    json meter = it->second->meter();
    return meter.is_null() ? json::object() : meter;
}

json EngineCore::mixerMeters() {
    std::lock_guard lock(coreMutex);
    json meters = json::object();
    if (!liveGraph.mixScratch || meterIds.empty())
        return meters;
    const auto& published = liveGraph.mixScratch->publishedMeters;
    auto value = [&](std::size_t i) {
        return i < published.size() ? static_cast<double>(published[i].load(std::memory_order_relaxed)) : 0.0;
    };
    for (std::size_t i = 0; i < meterIds.size(); ++i)
        meters[meterIds[i]] = json::array({value(2 * i), value(2 * i + 1)});
    return meters;
}

} // namespace quenlar::engine
