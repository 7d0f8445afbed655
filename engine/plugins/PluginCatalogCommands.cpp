// "plugins.scan": the request's parameters become a ScanRequest; the scan
// itself is the plugin host's, under the host's mutex and without the core
// mutex, which is taken afterwards to clear the marks of plugins that failed
// to load. "plugins.list": what the plugin host knows, optionally after
// loading a database.

#include "engine/plugins/PluginCommands.h"

#include "bridge/ErrorCodes.h"
#include "engine/command/EngineControl.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/platform/FileReplacement.h"
#include "engine/plugins/PluginMessages.h"

namespace quenlar::engine {
namespace {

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
            message = std::string(plugin_msg::kScanPrefix) + key + plugin_msg::kMustBeString;
            return false;
        }
    for (const char* key : {"fullRescan", "retryBlocked"})
        if (params.has(key) && params.boolean(key) == nullptr) {
            message = std::string(plugin_msg::kScanPrefix) + key + plugin_msg::kMustBeBoolean;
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

// Clears the missing marks of plugin inserts; whether there was one.
bool clearMissingPlugins(std::vector<InsertRecord>& inserts) {
    bool cleared = false;
    for (InsertRecord& insert : inserts)
        if (insert.missing && insert.type.rfind("plugin:", 0) == 0) {
            insert.missing = false;
            insert.loadError.clear();
            cleared = true;
        }
    return cleared;
}

} // namespace

bool scanPlugins(CommandContext& ctx) {
    PluginHost* host = ctx.engine().pluginHost();
    if (host == nullptr)
        return ctx.fail(errors::kPluginInstrument, errors::msg::kPluginHostingUnavailable);
    ScanRequest request;
    if (std::string refusal; !readScanRequest(ctx.params, request, refusal))
        return ctx.fail(errors::kBadParams, std::move(refusal));
    // The database is written at the end: a target that could not be replaced
    // (a device, a FIFO, a folder, a NUL byte) is refused before anything runs.
    if (!request.dbPath.empty() && checkWriteTarget(request.dbPath) != FileReplacement::Status::ok)
        return ctx.fail(errors::kWriteFailed, plugin_msg::kCannotWriteDatabasePrefix + request.dbPath);
    ctx.reply = host->scan(request, ctx.code, ctx.message);
    if (!ctx.code.empty())
        return false;

    // What failed to load may load now: plugin inserts marked missing, failed
    // instruments and plugins whose host ended are tried again by the graph
    // published here.
    const auto lock = ctx.engine().lockCore();
    bool cleared = ctx.engine().forgetFailedInstrumentLoads();
    cleared = ctx.engine().replaceEndedPlugins() || cleared;
    for (TrackRecord& track : ctx.session.tracks)
        cleared = clearMissingPlugins(track.inserts) || cleared;
    for (BusRecord& bus : ctx.session.buses)
        cleared = clearMissingPlugins(bus.inserts) || cleared;
    cleared = clearMissingPlugins(ctx.session.masterInserts) || cleared;
    if (cleared) {
        ctx.engine().markDirty();
        ctx.engine().publish();
    }
    return true;
}

bool listPlugins(CommandContext& ctx) {
    PluginHost* host = ctx.engine().pluginHost();
    if (host == nullptr) {
        ctx.reply = {{"plugins", json::array()}};
        return true;
    }
    // A dbPath of another type is ignored; a database that cannot be read
    // because it is no regular file or too large is refused with the reason.
    if (const json* path = ctx.params.string("dbPath")) {
        const std::string& dbPath = path->get_ref<const std::string&>();
        if (databaseReadRefused(host->loadDb(dbPath), dbPath, ctx.code, ctx.message))
            return false;
    }
    ctx.reply = host->list();
    return true;
}

} // namespace quenlar::engine
