#pragma once
// The engine's one plugin host object: the plugin database, scanning,
// instantiation and editor windows. Guarded by its own mutex.

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace quenlar::engine {

using json = nlohmann::json;

class PluginHost {
public:
    PluginHost();

    // Replaces the callback that scans report progress objects to.
    void setProgressSink(std::function<void(const json&)> sink);
    // Reads the plugin database file at path; an unreadable file leaves an empty database.
    void loadDb(const std::string& path);
    // The database as JSON: {"plugins": [...], "blocked": [...]}.
    json list() const;

private:
    mutable std::mutex mutex_;
    std::function<void(const json&)> progressSink_;
    json db_;
};

} // namespace quenlar::engine
