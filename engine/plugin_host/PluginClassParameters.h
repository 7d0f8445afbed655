#pragma once
// The parameters of each plugin class the engine has loaded sandboxed, as the
// first plugin host to load it listed them ([{key, name, role}], the ones a
// request may address): kept with the class for the life of the process and
// given with every later load of it, so no host reads the roles again (which
// for a plugin JUCE's VST3 format hosts means making a second instance) nor
// sends the list back. Any thread but the audio thread.

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quenlar::engine {

class PluginClassParameters {
public:
    static PluginClassParameters& instance();

    // The list kept for the class `identifier` names, if any.
    std::optional<nlohmann::json> find(const std::string& identifier) const;
    // Keeps the list a host gave for the class (the first one kept stays).
    void keep(const std::string& identifier, const nlohmann::json& parameters);

private:
    mutable std::mutex mutex_;
    std::map<std::string, nlohmann::json> lists_;
};

} // namespace quenlar::engine
