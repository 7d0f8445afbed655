#include "engine/plugin_host/PluginParameterRoles.h"

#include "engine/plugin_host/JuceVst3Roles.h"

namespace quenlar::engine {

PluginRoles parameterRolesOf(const juce::AudioProcessor& plugin) {
    const auto& parameters = plugin.getParameters();
    PluginRoles out;
    out.roles.assign(static_cast<std::size_t>(parameters.size()), ParamRole::setting);
    if (const auto* known = dynamic_cast<const ParameterRoles*>(&plugin)) {
        for (int i = 0; i < parameters.size(); ++i)
            out.roles[static_cast<std::size_t>(i)] = known->parameterRole(i);
        out.outputsFollowed = known->followsOutputs();
        return out;
    }
    const auto* instance = dynamic_cast<const juce::AudioPluginInstance*>(&plugin);
    const auto read = instance != nullptr ? juceHostedVst3Roles(*instance) : std::nullopt;
    if (!read)
        return out;
    out.outputsFollowed = false;
    for (int i = 0; i < parameters.size(); ++i) {
        const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*>(parameters[i]);
        if (hosted == nullptr)
            continue;
        // JUCE gives a VST3 parameter's ID in decimal.
        const juce::String id = hosted->getParameterID();
        if (id.isEmpty() || !id.containsOnly("0123456789"))
            continue;
        const auto found = read->find(static_cast<std::uint32_t>(id.getLargeIntValue()));
        if (found != read->end())
            out.roles[static_cast<std::size_t>(i)] = found->second;
    }
    return out;
}

} // namespace quenlar::engine
