// "plugins.scan": the request's parameters become a ScanRequest; the scan
// itself is the plugin host's and runs without the core mutex, which is taken
// afterwards to clear the marks of plugins that failed to load.
// "plugins.list": what the plugin host knows, optionally after loading a database.

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/plugin_host/PluginHost.h"

namespace quenlar::engine {
namespace {

constexpr const char* kNoPluginHost = "Plugin hosting unavailable in this build.";

// An array's string elements, one string as a list of itself, anything else as none.
std::vector<std::string> stringList(const bridge::Params& params, const char* key) {
    std::vector<std::string> out;
    const json* value = params.find(key);
    if (value == nullptr)
        return out;
    if (value->is_string())
        out.push_back(value->get<std::string>());
    else if (value->is_array())
        for (const json& element : *value)
            if (element.is_string())
                out.push_back(element.get<std::string>());
    return out;
}

// Reads the request; false with a refusal when a present value has the wrong type.
bool readScanRequest(const bridge::Params& params, ScanRequest& request, std::string& message) {
    for (const char* key : {"dbPath", "nameFilter"})
        if (params.has(key) && params.string(key) == nullptr) {
            message = std::string("pluginsScan ") + key + " must be a string.";
            return false;
        }
    for (const char* key : {"fullRescan", "retryBlocked"})
        if (params.has(key) && params.boolean(key) == nullptr) {
            message = std::string("pluginsScan ") + key + " must be a boolean.";
            return false;
        }
    if (const json* v = params.string("dbPath"))
        request.dbPath = v->get<std::string>();
    if (const json* v = params.string("nameFilter"))
        request.nameFilter = v->get<std::string>();
    if (const json* v = params.boolean("fullRescan"))
        request.fullRescan = v->get<bool>();
    if (const json* v = params.boolean("retryBlocked"))
        request.retryBlocked = v->get<bool>();
    request.formats = stringList(params, "formats");
    request.retryPaths = stringList(params, "retryPaths");
    return true;
}

} // namespace

json EngineCore::pluginsScan(const json& params, std::string& code, std::string& message) {
    if (pluginHost == nullptr) {
        code = errors::kPluginInstrument;
        message = kNoPluginHost;
        return nullptr;
    }
    ScanRequest request;
    if (!readScanRequest(bridge::Params(params), request, message)) {
        code = errors::kBadParams;
        return nullptr;
    }
    json reply = pluginHost->scan(request, code, message);

    // What failed to load may load now: plugin inserts marked missing and
    // failed instruments are tried again by the graph published here.
    std::lock_guard lock(coreMutex);
    bool cleared = !pluginLoads.failedInstruments.empty();
    pluginLoads.failedInstruments.clear();
    const auto clear = [&cleared](std::vector<InsertRecord>& inserts) {
        for (InsertRecord& insert : inserts)
            if (insert.missing && insert.type.rfind("plugin:", 0) == 0) {
                insert.missing = false;
                insert.loadError.clear();
                cleared = true;
            }
    };
    for (TrackRecord& track : session.tracks)
        clear(track.inserts);
    for (BusRecord& bus : session.buses)
        clear(bus.inserts);
    clear(session.masterInserts);
    if (cleared) {
        markDirty();
        publishSnapshot();
    }
    return reply;
}

json EngineCore::pluginsList(const json& params) {
    if (pluginHost == nullptr)
        return json{{"plugins", json::array()}};
    // A dbPath of another type is ignored; the listing never fails.
    if (params.is_object())
        if (const auto it = params.find("dbPath"); it != params.end() && it->is_string())
            pluginHost->loadDb(it->get<std::string>());
    return pluginHost->list();
}

} // namespace quenlar::engine
