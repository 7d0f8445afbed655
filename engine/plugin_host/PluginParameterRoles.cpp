/*
 * Works out one role per parameter of a plugin instance by trying three sources in turn: the
 * instance's own ParameterRoles answer, a caller-given key-to-role map for a plugin that JUCE
 * hosts as VST3, and a reading of the hosted VST3 controller's roles matched by numeric parameter
 * ID. A parameter that no source names stays a setting. It also writes the JSON list a load
 * answers with, leaving hidden parameters out, and reads such a list back into a key-to-role map.
 */
#include "engine/plugin_host/PluginParameterRoles.h"

#include "bridge/JsonText.h"
#include "engine/plugin_host/JuceVst3Roles.h"
#include "engine/plugin_host/PluginDsp.h"

namespace quenlar::engine {

PluginRoles parameterRolesOf(const juce::AudioProcessor& plugin, const KnownParameterRoles* known) {
    const auto& parameters = plugin.getParameters();
    PluginRoles out;
    // Every slot starts as a setting, and that is what the result stays when neither the known map
    // nor a controller reading applies.
    out.roles.assign(static_cast<std::size_t>(parameters.size()), ParamRole::setting);
    if (const auto* own = dynamic_cast<const ParameterRoles*>(&plugin)) {
        for (int i = 0; i < parameters.size(); ++i)
            out.roles[static_cast<std::size_t>(i)] = own->parameterRole(i);
        out.outputsFollowed = own->followsOutputs();
        return out;
    }
    const auto* instance = dynamic_cast<const juce::AudioPluginInstance*>(&plugin);
    // The known map lists only addressable parameters, so a key missing from it is hidden rather
    // than a setting.
    if (known != nullptr && instance != nullptr && juceHostsVst3(*instance)) {
        out.outputsFollowed = false;
        for (int i = 0; i < parameters.size(); ++i) {
            const auto found = known->find(pluginParameterKey(*parameters[i]));
            out.roles[static_cast<std::size_t>(i)] = found != known->end() ? found->second : ParamRole::hidden;
        }
        return out;
    }
    // A plugin that is not an AudioPluginInstance, or whose reading comes back null, returns all
    // settings with outputsFollowed still true.
    const auto read = instance != nullptr ? juceHostedVst3Roles(*instance) : nullptr;
    if (!read)
        return out;
    out.outputsFollowed = false;
    for (int i = 0; i < parameters.size(); ++i) {
        const auto* hosted = dynamic_cast<const juce::HostedAudioProcessorParameter*>(parameters[i]);
        if (hosted == nullptr)
            continue;
        // JUCE gives a VST3 parameter's ID in decimal.
        const juce::String id = hosted->getParameterID();
        // A missing ID or one with any non-digit cannot be a VST3 numeric ID, so that parameter
        // keeps the setting role; "1234" looks up 1234.
        if (id.isEmpty() || !id.containsOnly("0123456789"))
            continue;
        const auto found = read->find(static_cast<std::uint32_t>(id.getLargeIntValue()));
        if (found != read->end())
            out.roles[static_cast<std::size_t>(i)] = found->second;
    }
    return out;
}

json addressableParametersJson(const std::vector<PluginParameter>& parameters) {
    json out = json::array();
    for (const PluginParameter& p : parameters) {
        if (p.role == ParamRole::hidden)
            continue;
        json entry{{"key", p.key}, {"name", bridge::sanitizeUtf8(p.name)}};
        // A setting gets no role field, and knownParameterRoles reads an entry without one back as
        // a setting, so the round trip keeps it.
        if (p.role != ParamRole::setting)
            entry["role"] = paramRoleName(p.role);
        out.push_back(std::move(entry));
    }
    return out;
}

KnownParameterRoles knownParameterRoles(const json& list) {
    KnownParameterRoles out;
    if (!list.is_array())
        return out;
    for (const json& entry : list) {
        if (!entry.is_object())
            continue;
        const auto key = entry.find("key");
        const auto role = entry.find("role");
        if (key == entry.end() || !key->is_string())
            continue;
        const bool named = role != entry.end() && role->is_string();
        // A role string that names no role also becomes a setting through paramRoleFromName; a
        // repeated key keeps its last entry.
        out[key->get<std::string>()] = named ? paramRoleFromName(role->get<std::string>()) : ParamRole::setting;
    }
    return out;
}

} // namespace quenlar::engine
