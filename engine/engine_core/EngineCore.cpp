#include "engine/engine_core/EngineCore.h"

namespace quenlar::engine {

EngineCore::EngineCore(PluginHost* host) : pluginHost(host) {}

EngineCore::~EngineCore() = default;

void EngineCore::setRenderProgressSink(std::function<void(const json&)> sink) {
    renderProgressSink = std::move(sink);
}

void EngineCore::setOutputPairsListener(std::function<void(unsigned)> listener) {
    std::lock_guard lock(coreMutex);
    outputPairsListener = std::move(listener);
}

void EngineCore::drainPluginLoads() {}

json EngineCore::mixerMeters() {
    std::lock_guard lock(coreMutex);
    return json::object();
}

void EngineCore::processBlock(const float* const*, int, float* const*, int, int, const HardwareLayout*) {}

} // namespace quenlar::engine
