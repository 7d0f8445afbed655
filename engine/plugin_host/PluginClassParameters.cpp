/*
 * Checks and stores each class's parameter list together with the probe identity of its source
 * file, and hands a list out only while sourceIdentityNow still matches that identity. It also
 * converts the records to and from the database's JSON array. merge lets stored entries overwrite
 * the ones held, while mergeAbsent keeps the ones held; both run each entry through the same list
 * check.
 */
#include "engine/plugin_host/PluginClassParameters.h"

#include "engine/plugin_host/PluginParameters.h"
#include "engine/plugin_host/PluginScan.h"

namespace quenlar::engine {
namespace {

// An entry is accepted in one of two shapes: exactly a string key and a string name, or those two
// plus a role. Any extra member refuses it, so {"key":"1","name":"Gain"} passes but adding any
// fourth member fails.
bool isListedParameter(const json& entry) {
    if (!entry.is_object())
        return false;
    const auto key = entry.find("key");
    const auto name = entry.find("name");
    if (key == entry.end() || !key->is_string() || name == entry.end() || !name->is_string())
        return false;
    const auto role = entry.find("role");
    if (role == entry.end())
        return entry.size() == 2;
    if (!role->is_string() || entry.size() != 3)
        return false;
    const ParamRole named = paramRoleFromName(role->get<std::string>());
    // The role must be program or readOnly and must be exactly the canonical name paramRoleName
    // gives back. A role of "setting", an unknown name, or a string that paramRoleFromName maps
    // without being its canonical name is refused.
    return (named == ParamRole::program || named == ParamRole::readOnly) && paramRoleName(named) == *role;
}

} // namespace

bool PluginClassParameters::isParameterList(const json& list) {
    if (!list.is_array())
        return false;
    for (const json& entry : list)
        if (!isListedParameter(entry))
            return false;
    return true;
}

const json* PluginClassParameters::find(const std::string& identifier) const {
    const auto found = classes_.find(identifier);
    // An entry with an invalid identity is never handed out. For a valid one, the stat on the next
    // line runs on every call.
    if (found == classes_.end() || !found->second.identity.valid)
        return nullptr;
    const ProbeIdentity now = sourceIdentityNow(found->second.identity.source);
    if (!now.valid || !sameProbeIdentity(found->second.identity, now))
        return nullptr;
    return &found->second.list;
}

bool PluginClassParameters::keep(const std::string& identifier, const json& list, const ProbeIdentity& identity) {
    if (!isParameterList(list))
        return false;
    const auto found = classes_.find(identifier);
    // Compares the list, the valid flag and the identity. An identical keep returns false and
    // leaves the record as it is.
    if (found != classes_.end() && found->second.list == list && found->second.identity.valid == identity.valid &&
        sameProbeIdentity(found->second.identity, identity))
        return false;
    classes_[identifier] = Kept{list, identity};
    return true;
}

// Entries with invalid identities are left out. Iterating the std::map gives the identifiers in
// byte order.
json PluginClassParameters::toJson() const {
    json out = json::array();
    for (const auto& [identifier, kept] : classes_)
        if (kept.identity.valid) {
            json entry{{"identifier", identifier}, {"parameters", kept.list}};
            addProbeIdentity(kept.identity, entry);
            out.push_back(std::move(entry));
        }
    return out;
}

void PluginClassParameters::merge(const json& value) {
    // Parses into a scratch record first, so duplicates inside `value` resolve as mergeAbsent does
    // (the first one wins). Only then do the results overwrite the classes held here.
    PluginClassParameters stored;
    stored.mergeAbsent(value);
    for (auto& [identifier, kept] : stored.classes_)
        classes_[identifier] = std::move(kept);
}

void PluginClassParameters::mergeAbsent(const json& value) {
    if (!value.is_array())
        return;
    for (const json& entry : value) {
        if (!entry.is_object())
            continue;
        const auto identifier = entry.find("identifier");
        const auto list = entry.find("parameters");
        if (identifier == entry.end() || !identifier->is_string() || identifier->get<std::string>().empty() ||
            list == entry.end() || !isParameterList(*list))
            continue;
        // try_emplace keeps the first entry for an identifier. The identity read from JSON is
        // always marked valid.
        classes_.try_emplace(identifier->get<std::string>(), Kept{*list, probeIdentityFromJson(entry)});
    }
}

} // namespace quenlar::engine
