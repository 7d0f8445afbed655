#include "engine/plugin_host/PluginClassParameters.h"

namespace quenlar::engine {

PluginClassParameters& PluginClassParameters::instance() {
    static PluginClassParameters kept;
    return kept;
}

std::optional<nlohmann::json> PluginClassParameters::find(const std::string& identifier) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = lists_.find(identifier);
    if (found == lists_.end())
        return std::nullopt;
    return found->second;
}

void PluginClassParameters::keep(const std::string& identifier, const nlohmann::json& parameters) {
    if (!parameters.is_array())
        return;
    const std::lock_guard<std::mutex> lock(mutex_);
    lists_.emplace(identifier, parameters);
}

} // namespace quenlar::engine
