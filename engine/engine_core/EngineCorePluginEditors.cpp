// "plugins.openEditor", "plugins.closeEditor" and "plugins.testCrashSandbox":
// the live instance of a key is looked up under the core mutex; the plugin host
// and the sandbox are called without it.

#include "bridge/ErrorCodes.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_sandbox/SandboxedPluginDsp.h"

#include <cstdlib>
#include <cstring>

namespace quenlar::engine {
namespace {

constexpr const char* kStillLoading = "Plugin is still loading: ";
constexpr const char* kNoLiveInstance = "No live plugin instance for insert: ";
constexpr const char* kNoSandboxedInstance = "Insert has no sandboxed plugin instance.";
constexpr const char* kCrashNeedsTestMode = "plugins.testCrashSandbox requires QUENLAR_TEST_MODE=1.";

// The request's insertId, or null when params is no object or it is no string.
const std::string* insertIdOf(const json& params) {
    if (!params.is_object())
        return nullptr;
    const auto it = params.find("insertId");
    return it != params.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool fail(std::string& code, std::string& message, const char* failCode, std::string text) {
    code = failCode;
    message = std::move(text);
    return false;
}

// An anchor member that is present and not a number refuses the request.
bool anchorMembersAreNumbers(const json& params, std::string& code, std::string& message) {
    const auto anchor = params.find("anchor");
    if (anchor == params.end() || !anchor->is_object())
        return true;
    for (const char* key : {"x", "y", "width", "height"})
        if (const auto it = anchor->find(key); it != anchor->end() && !it->is_number())
            return fail(code, message, errors::kBadParams,
                        std::string("pluginsOpenEditor requires anchor.") + key + ": number.");
    return true;
}

} // namespace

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
        if (const auto it = liveInstances.find(*key); it != liveInstances.end())
            processor = std::dynamic_pointer_cast<HostedPluginDsp>(it->second);
        loading = pluginLoads.pending.contains(*key);
    }
    if (processor == nullptr && loading) {
        fail(code, message, errors::kForbidden, kStillLoading + *key);
        return nullptr;
    }
    if (processor == nullptr || pluginHost == nullptr) {
        fail(code, message, errors::kUnknownId, kNoLiveInstance + *key);
        return nullptr;
    }
    std::string error;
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
    if (pluginHost == nullptr)
        return {{"open", false}};
    std::shared_ptr<IDsp> live;
    {
        std::lock_guard lock(coreMutex);
        if (const auto it = liveInstances.find(*key); it != liveInstances.end())
            live = it->second;
    }
    pluginHost->closeEditor(*key, std::dynamic_pointer_cast<HostedPluginDsp>(live));
    return {{"open", false}};
}

json EngineCore::pluginsTestCrashSandbox(const json& params, std::string& code, std::string& message) {
    const char* mode = std::getenv("QUENLAR_TEST_MODE");
    if (mode == nullptr || std::strcmp(mode, "1") != 0) {
        fail(code, message, errors::kUnknownMethod, kCrashNeedsTestMode);
        return nullptr;
    }
    const std::string* key = insertIdOf(params);
    if (key == nullptr) {
        fail(code, message, errors::kBadParams, "plugins.testCrashSandbox requires insertId: string.");
        return nullptr;
    }
    std::shared_ptr<IDsp> live;
    {
        std::lock_guard lock(coreMutex);
        if (const auto it = liveInstances.find(*key); it != liveInstances.end())
            live = it->second;
    }
    auto sandboxed = std::dynamic_pointer_cast<SandboxedPluginDsp>(live);
    if (sandboxed == nullptr) {
        fail(code, message, errors::kUnknownId, kNoSandboxedInstance);
        return nullptr;
    }
    sandboxed->testCrash();
    return {{"crashed", true}};
}

} // namespace quenlar::engine
