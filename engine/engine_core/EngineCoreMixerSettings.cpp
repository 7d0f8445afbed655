// EngineCore: the insert meter and the strip meters of "audio.meters". Main
// thread, except mixerMeters (meter thread). The mixer settings commands live
// in engine/transport.

#include "engine/engine_core/EngineCore.h"

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/dsp/IDsp.h"
#include "engine/render/MixScratch.h"

namespace quenlar::engine {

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
