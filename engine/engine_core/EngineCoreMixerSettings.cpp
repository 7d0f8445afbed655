// EngineCore: the mixer settings commands (solo mode, low-latency monitoring, the
// metronome, automation writing and per-owner modes, track arming), the insert
// meter and the strip meters of "audio.meters". None records history or marks
// the session dirty; only arming changes the revision. Main thread, except
// mixerMeters (meter thread).

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/IDsp.h"
#include "engine/render/MixScratch.h"

#include <algorithm>
#include <limits>

namespace quenlar::engine {
namespace {

constexpr int kAutomationWrite = 1;
constexpr int kAutomationOff = 2;

const json& asObject(const json& params) {
    static const json empty = json::object();
    return params.is_object() ? params : empty;
}

// The member when it is present and of the type the test accepts; otherwise null.
template <typename Test>
const json* member(const json& params, const char* key, Test accepts) {
    const json& p = asObject(params);
    const auto it = p.find(key);
    return it != p.end() && accepts(*it) ? &*it : nullptr;
}

bool isString(const json& v) { return v.is_string(); }
bool isBoolean(const json& v) { return v.is_boolean(); }
bool isNumber(const json& v) { return v.is_number(); }

int soundIndex(const std::string& name) {
    static const char* const names[] = {"beep", "click", "wood", "cowbell"};
    for (int i = 0; i < 4; ++i)
        if (name == names[i])
            return i;
    return -1;
}

} // namespace

json EngineCore::transportSetSoloMode(const json& params, std::string& code, std::string& message) {
    const json* mode = member(params, "mode", isString);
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
    const json* enabled = member(params, "enabled", isBoolean);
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
    const json* enabled = member(params, "enabled", isBoolean);
    const json* gain = member(params, "gain", isNumber);
    const json* sound = member(params, "sound", isString);
    const json* preview = member(params, "preview", [](const json& v) { return v.is_boolean() && v.get<bool>(); });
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
    const json* enabled = member(params, "enabled", isBoolean);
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
    const json* ownerId = member(params, "ownerId", isString);
    const json* mode = member(params, "mode", isString);
    if (ownerId == nullptr || mode == nullptr) {
        code = errors::kBadParams;
        message = errors::msg::kSetAutomationModeRequires;
        return transportStateLocked();
    }
    const std::string& owner = ownerId->get_ref<const std::string&>();
    const bool known =
        std::any_of(tracks.begin(), tracks.end(), [&](const TrackRecord& t) { return t.id == owner; }) ||
        std::any_of(buses.begin(), buses.end(), [&](const BusRecord& b) { return b.id == owner; });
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

json EngineCore::sessionSetTrackArmed(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    const json* trackId = member(params, "trackId", isString);
    const json* armed = member(params, "armed", isBoolean);
    if (trackId == nullptr || armed == nullptr) {
        code = errors::kBadParams;
        message = errors::msg::kSetTrackArmedRequires;
        return sessionStateLocked();
    }
    const std::string& id = trackId->get_ref<const std::string&>();
    const auto track = std::find_if(tracks.begin(), tracks.end(), [&](const TrackRecord& t) { return t.id == id; });
    if (track == tracks.end()) {
        code = errors::kUnknownId;
        message = std::string(errors::msg::kUnknownTrackPrefix) + id;
        return sessionStateLocked();
    }
    track->armed = armed->get<bool>();
    if (const json* channel = member(params, "inputChannel", [](const json& v) { return v.is_number_integer(); })) {
        // No range check: a channel the device lacks records silence. Values
        // beyond int saturate.
        constexpr auto kIntMax = static_cast<std::int64_t>(std::numeric_limits<int>::max());
        constexpr auto kIntMin = static_cast<std::int64_t>(std::numeric_limits<int>::min());
        const std::int64_t v = channel->is_number_unsigned()
                                   ? static_cast<std::int64_t>(std::min<std::uint64_t>(channel->get<std::uint64_t>(),
                                                                                       static_cast<std::uint64_t>(kIntMax)))
                                   : channel->get<std::int64_t>();
        track->inputChannel = static_cast<int>(std::clamp(v, kIntMin, kIntMax));
    }
    // Arming is no edit of the project: the revision moves, the dirty flags do not.
    revision.fetch_add(1, std::memory_order_relaxed);
    publishSnapshot();
    return sessionStateLocked();
}

json EngineCore::getInsertMeter(const json& params, std::string& code, std::string& message) {
    std::lock_guard lock(coreMutex);
    const json* insertId = member(params, "insertId", isString);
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
    if (!mixScratch || meterIds.empty())
        return meters;
    const auto& published = mixScratch->publishedMeters;
    auto value = [&](std::size_t i) {
        return i < published.size() ? static_cast<double>(published[i].load(std::memory_order_relaxed)) : 0.0;
    };
    for (std::size_t i = 0; i < meterIds.size(); ++i)
        meters[meterIds[i]] = json::array({value(2 * i), value(2 * i + 1)});
    return meters;
}

} // namespace quenlar::engine
