/*
 * Maps roles to and from their names by position in one name table, and finds the parameter a
 * request names, trying keys before display names. The matching loop skips hidden parameters,
 * counts writable matches and remembers the first read-only one. A single writable match therefore
 * wins, several writable matches are ambiguous, and a read-only match counts only when no writable
 * one exists.
 */
#include "engine/plugin_host/PluginParameters.h"


namespace quenlar::engine {
namespace {

// The order must follow ParamRole's enumerators, because a role's value indexes this table and a
// table index is cast back to a role.
constexpr std::string_view kRoleNames[] = {"setting", "program", "readOnly", "hidden"};

bool writable(ParamRole role) { return role == ParamRole::setting || role == ParamRole::program; }

// Among the parameters whose field (key or name) equals `name`.
template <typename Field>
ParamMatch match(const std::vector<PluginParameter>& parameters, std::string_view name, Field field) noexcept {
    ParamMatch found;
    // readOnly holds the index of the first read-only match, or -1 for none.
    int writables = 0, readOnly = -1;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const PluginParameter& p = parameters[i];
        if (p.role == ParamRole::hidden || std::string_view(field(p)) != name)
            continue;
        if (writable(p.role)) {
            ++writables;
            found.index = static_cast<int>(i);
        } else if (readOnly < 0) {
            readOnly = static_cast<int>(i);
        }
    }
    // With no match at all, found stays unknown with index -1; for example a setting and a
    // read-only parameter both named "gain" give writable with the setting's index.
    if (writables == 1)
        found.access = ParamAccess::writable;
    else if (writables > 1)
        found = {ParamAccess::ambiguous, -1};
    else if (readOnly >= 0)
        found = {ParamAccess::readOnly, readOnly};
    return found;
}

} // namespace

const char* paramRoleName(ParamRole role) noexcept { return kRoleNames[static_cast<int>(role)].data(); }

ParamRole paramRoleFromName(std::string_view name) noexcept {
    for (std::size_t i = 0; i < std::size(kRoleNames); ++i)
        if (kRoleNames[i] == name)
            return static_cast<ParamRole>(i);
    return ParamRole::setting;
}

ParamMatch findPluginParameter(const std::vector<PluginParameter>& parameters, std::string_view name) noexcept {
    if (name.empty())
        return {};
    // Only an unknown result by key falls through to display names: an ambiguous or read-only key
    // match is returned as it is.
    const ParamMatch byKey = match(parameters, name, [](const PluginParameter& p) -> const std::string& { return p.key; });
    if (byKey.access != ParamAccess::unknown)
        return byKey;
    return match(parameters, name, [](const PluginParameter& p) -> const std::string& { return p.name; });
}

std::string storedSettingKey(const std::vector<PluginParameter>& parameters, std::string_view name) {
    const ParamMatch found = findPluginParameter(parameters, name);
    // A program-change parameter is writable but is never stored, so it also gives an empty key.
    if (found.access != ParamAccess::writable ||
        parameters[static_cast<std::size_t>(found.index)].role != ParamRole::setting)
        return {};
    return parameters[static_cast<std::size_t>(found.index)].key;
}

} // namespace quenlar::engine
