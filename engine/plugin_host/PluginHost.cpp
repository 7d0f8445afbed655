#include "engine/plugin_host/PluginHost.h"

#include "bridge/ErrorCodes.h"
#include "bridge/JsonText.h"
#include "engine/plugin_host/HostedPluginDsp.h"

#include <fstream>
#include <sstream>

namespace quenlar::engine {
namespace {

json emptyDb() {
    return json{{"plugins", json::array()}, {"blocked", json::array()}};
}

} // namespace

PluginHost::PluginHost() : db_(emptyDb()) {}

void PluginHost::setProgressSink(std::function<void(const json&)> sink) {
    std::lock_guard lock(mutex_);
    progressSink_ = std::move(sink);
}

void PluginHost::loadDb(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    bool tooDeep = false;
    json doc = in ? bridge::parseBounded(text.str(), tooDeep) : json(json::value_t::discarded);
    json db = emptyDb();
    if (!doc.is_discarded() && !tooDeep && doc.is_object()) {
        if (auto it = doc.find("plugins"); it != doc.end() && it->is_array())
            db["plugins"] = *it;
        if (auto it = doc.find("blocked"); it != doc.end() && it->is_array())
            db["blocked"] = *it;
    }
    std::lock_guard lock(mutex_);
    db_ = std::move(db);
}

json PluginHost::list() const {
    std::lock_guard lock(mutex_);
    return db_;
}

std::shared_ptr<HostedPluginDsp> PluginHost::instantiate(const std::string& identifier, std::string& error,
                                                        bool isolate) {
    (void)isolate;
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        for (const json& plugin : db_["plugins"])
            if (plugin.is_object() && plugin.value("identifier", std::string()) == identifier) {
                known = true;
                break;
            }
    }
    if (!known) {
        error = errors::msg::kPluginNotInDatabase + identifier;
        return nullptr;
    }
    error = std::string(errors::msg::kPluginFailedToLoad) + errors::msg::kPluginInstantiationUnavailable;
    return nullptr;
}

} // namespace quenlar::engine
