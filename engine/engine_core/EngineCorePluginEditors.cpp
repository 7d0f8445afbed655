// "plugins.openEditor" and "plugins.closeEditor": the live instance of a key is
// looked up under the core mutex; the plugin host is called without it.

#include "bridge/ErrorCodes.h"
#include "bridge/Params.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHost.h"

namespace quenlar::engine {
namespace {

// Prefix of the refusal given when the key has a pending load but no live instance yet; the insert
// key is appended to it.
constexpr const char* kStillLoading = "Plugin is still loading: ";
constexpr const char* kNoLiveInstance = "No live plugin instance for insert: ";

// The request's insertId, or null when params is no object or it is no string.
const std::string* insertIdOf(const json& params) {
    const json* id = bridge::findMember(params, "insertId");
    return id != nullptr && id->is_string() ? id->get_ptr<const std::string*>() : nullptr;
}

// Writes the refusal's code and message and returns false, so a validation helper can end with
// `return fail(...)`; the command methods ignore the result and return null themselves.
bool fail(std::string& code, std::string& message, const char* failCode, std::string text) {
    code = failCode;
    message = std::move(text);
    return false;
}

// An anchor member that is present and not a number refuses the request.
bool anchorMembersAreNumbers(const json& params, std::string& code, std::string& message) {
    // Only reached after insertId was found, so params is an object here; an absent anchor, or one
    // that is not an object, passes without checks.
    const auto anchor = params.find("anchor");
    if (anchor == params.end() || !anchor->is_object())
        return true;
    // Each of the four members is checked only if present, and the first wrong one names itself in
    // the message, for example "anchor.width".
    for (const char* key : {"x", "y", "width", "height"})
        if (const auto it = anchor->find(key); it != anchor->end() && !it->is_number())
            return fail(code, message, errors::kBadParams,
                        std::string("pluginsOpenEditor requires anchor.") + key + ": number.");
    return true;
}

} // namespace

// Checks run in a fixed order: insertId, then the anchor's member types, then the live lookup.
// Nothing in the session changes on any path.
json EngineCore::pluginsOpenEditor(const json& params, std::string& code, std::string& message) {
    const std::string* key = insertIdOf(params);
    if (key == nullptr) {
        fail(code, message, errors::kBadParams, "pluginsOpenEditor requires insertId: string.");
        return nullptr;
    }
    if (!anchorMembersAreNumbers(params, code, message))
        return nullptr;
    bool loading = false;
    std::shared_ptr<HostedPluginDsp> processor;
    {
        std::lock_guard lock(coreMutex);
        // The cast yields null when the live instance is not a hosted plugin, and that case is
        // then refused as an unknown id.
        if (const auto it = liveInstances.find(*key); it != liveInstances.end())
            processor = std::dynamic_pointer_cast<HostedPluginDsp>(it->second);
        // Read under the same lock as the lookup, so both answers describe one moment of the
        // session.
        loading = pluginLoads.pending.contains(*key);
    }
    // A key with a load still pending is refused as forbidden, so the caller can retry later. A
    // key that is neither live nor loading is refused as unknown.
    if (processor == nullptr && loading) {
        fail(code, message, errors::kForbidden, kStillLoading + *key);
        return nullptr;
    }
    if (processor == nullptr || pluginHost == nullptr) {
        fail(code, message, errors::kUnknownId, kNoLiveInstance + *key);
        return nullptr;
    }
    std::string error;
    // Called without coreMutex. The shared_ptr taken under the lock keeps the processor alive even
    // if the session drops it meanwhile.
    if (!pluginHost->openEditor(*key, processor, editorAnchorFromJson(params), error)) {
        fail(code, message, errors::kPluginEditor, error);
        return nullptr;
    }
    return {{"open", true}};
}

json EngineCore::pluginsCloseEditor(const json& params, std::string& code, std::string& message) {
    const std::string* key = insertIdOf(params);
    if (key == nullptr) {
        fail(code, message, errors::kBadParams, "pluginsCloseEditor requires insertId: string.");
        return nullptr;
    }
    // Without a plugin host there is nothing to close, and the reply still reports the editor
    // closed.
    if (pluginHost == nullptr)
        return {{"open", false}};
    std::shared_ptr<IDsp> live;
    {
        std::lock_guard lock(coreMutex);
        if (const auto it = liveInstances.find(*key); it != liveInstances.end())
            live = it->second;
    }
    // The key is passed even when the lookup found nothing or a processor that is not hosted; the
    // pointer is then null.
    pluginHost->closeEditor(*key, std::dynamic_pointer_cast<HostedPluginDsp>(live));
    return {{"open", false}};
}

} // namespace quenlar::engine
