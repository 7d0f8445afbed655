#pragma once
// The engine's one plugin host object: the plugin database, scanning,
// instantiation and editor windows. Guarded by its own mutex.

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace quenlar::engine {

using json = nlohmann::json;

class HostedPluginDsp;

class PluginHost {
public:
    PluginHost();

    // Replaces the callback that scans report progress objects to.
    void setProgressSink(std::function<void(const json&)> sink);
    // Reads the plugin database file at path; an unreadable file leaves an empty database.
    void loadDb(const std::string& path);
    // The database as JSON: {"plugins": [...], "blocked": [...]}.
    json list() const;
    // A processor for a known plugin, or empty with the reason in `error`. The
    // caller prepares it and restores its state. `isolate` asks for a plugin
    // host process of its own (processors of offline jobs). No plugin format
    // is hosted yet, so a plugin the database knows fails to load as well.
    // Main thread or a plugin loader thread; may be called under the core mutex.
    std::shared_ptr<HostedPluginDsp> instantiate(const std::string& identifier, std::string& error, bool isolate);

private:
    mutable std::mutex mutex_;
    std::function<void(const json&)> progressSink_;
    json db_;
};

} // namespace quenlar::engine
