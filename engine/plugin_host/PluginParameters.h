#pragma once
// What a hosted plugin's parameters are for, and how a request's parameter
// name finds one. Only a plugin's settings are stored in an insert record and
// sent back to it: a parameter the plugin writes itself (read-only: meters, a
// time display), one nobody outside may see (hidden, or there only to carry a
// MIDI controller, whose every write becomes a MIDI event inside the plugin) and
// its program change (every write loads a program over the plugin's state)
// are never stored, and a request never sets a read-only or hidden one.

#include <string>
#include <string_view>
#include <vector>

namespace quenlar::engine {

enum class ParamRole { setting, program, readOnly, hidden };

// "setting", "program", "readOnly" or "hidden"; the reverse gives setting for anything else.
const char* paramRoleName(ParamRole role) noexcept;
ParamRole paramRoleFromName(std::string_view name) noexcept;

// A plugin instance that knows the roles of its parameters (the VST3 flags and
// MIDI mapping its controller reports) implements this beside
// juce::AudioPluginInstance (describePluginParameters in PluginDsp.h reads it).
// A parameter of a plugin that does not is a setting.
class ParameterRoles {
public:
    virtual ~ParameterRoles() = default;
    // The role of the parameter at `index` in getParameters().
    virtual ParamRole parameterRole(int index) const = 0;
    // Whether a read-only parameter's getValue() is what the plugin last wrote.
    virtual bool followsOutputs() const { return true; }
};

// One parameter as requests address it: the key `params` lists it under (its
// parameter ID, or its index in decimal) and its display name.
struct PluginParameter {
    std::string key;
    std::string name;
    ParamRole role = ParamRole::setting;
    // For a read-only parameter: whether the value the instance reports is the
    // one the plugin last wrote; one that is not is left out of what is shown.
    bool valueFollowed = true;
};

// How a name finds a parameter: by key first, else by display name. Of several
// matches the writable one (a setting or the program change) is taken; two or
// more writable ones are ambiguous; read-only only when no writable one
// matches. A hidden parameter is never found.
enum class ParamAccess { writable, readOnly, unknown, ambiguous };
struct ParamMatch {
    ParamAccess access = ParamAccess::unknown;
    int index = -1; // the parameter found (writable or read-only)
};
// Allocates nothing: any thread, automation on the processing thread included.
ParamMatch findPluginParameter(const std::vector<PluginParameter>& parameters, std::string_view name) noexcept;
// The key of the parameter of role setting that `name` finds; empty when it finds none.
std::string storedSettingKey(const std::vector<PluginParameter>& parameters, std::string_view name);

} // namespace quenlar::engine
