// "plugins.openEditor", "plugins.closeEditor" and "plugins.testCrashSandbox":
// the live instance of an insert is looked up under the core mutex; the plugin
// host and the instance are called without it (editors wait for the message
// thread, a crashed host for its exchange).

#include "engine/plugins/PluginCommands.h"

#include "bridge/ErrorCodes.h"
#include "bridge/TestMode.h"
#include "engine/command/EngineControl.h"
#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/SandboxedPluginDsp.h"
#include "engine/plugins/PluginMessages.h"

#include <cstdlib>
#include <cstring>

namespace quenlar::engine {
namespace {

// The request's insertId, or null when it is no string.
const std::string* insertIdOf(const CommandContext& ctx) {
    const json* id = ctx.params.string("insertId");
    return id != nullptr ? id->get_ptr<const std::string*>() : nullptr;
}

// The live processor under the key, taken under the core mutex.
std::shared_ptr<IDsp> liveInstance(CommandContext& ctx, const std::string& key, bool* loading = nullptr) {
    const auto lock = ctx.engine().lockCore();
    if (loading != nullptr)
        *loading = ctx.services.processorLoading(key);
    return ctx.services.existingProcessor(key);
}

// An anchor member that is present and not a number refuses the request.
bool anchorMembersAreNumbers(CommandContext& ctx) {
    const json* anchor = ctx.params.object("anchor");
    if (anchor == nullptr)
        return true;
    for (const char* key : {"x", "y", "width", "height"})
        if (const auto it = anchor->find(key); it != anchor->end() && !it->is_number())
            return ctx.fail(errors::kBadParams,
                            std::string(plugin_msg::kOpenEditorAnchorPrefix) + key + plugin_msg::kNumberSuffix);
    return true;
}

} // namespace

bool openEditor(CommandContext& ctx) {
    const std::string* key = insertIdOf(ctx);
    if (key == nullptr)
        return ctx.fail(errors::kBadParams, plugin_msg::kOpenEditorRequires);
    if (!anchorMembersAreNumbers(ctx))
        return false;
    bool loading = false;
    const auto processor = std::dynamic_pointer_cast<HostedPluginDsp>(liveInstance(ctx, *key, &loading));
    if (processor == nullptr && loading)
        return ctx.fail(errors::kForbidden, plugin_msg::kStillLoadingPrefix + *key);
    PluginHost* host = ctx.engine().pluginHost();
    if (processor == nullptr || host == nullptr)
        return ctx.fail(errors::kUnknownId, plugin_msg::kNoLiveInstancePrefix + *key);
    std::string error;
    if (!host->openEditor(*key, processor, editorAnchorFromJson(ctx.params.raw()), error))
        return ctx.fail(errors::kPluginEditor, error);
    ctx.reply = {{"open", true}};
    return true;
}

bool closeEditor(CommandContext& ctx) {
    const std::string* key = insertIdOf(ctx);
    if (key == nullptr)
        return ctx.fail(errors::kBadParams, plugin_msg::kCloseEditorRequires);
    ctx.reply = {{"open", false}};
    PluginHost* host = ctx.engine().pluginHost();
    if (host == nullptr)
        return true;
    host->closeEditor(*key, std::dynamic_pointer_cast<HostedPluginDsp>(liveInstance(ctx, *key)));
    return true;
}

// A test aid: makes the host process of a sandboxed plugin crash. The test
// mode is read at every call.
bool testCrashSandbox(CommandContext& ctx) {
    if (!bridge::testModeEnabled())
        return ctx.fail(bridge::kTestModeOffCode, bridge::testModeOffMessage("plugins.testCrashSandbox"));
    const std::string* key = insertIdOf(ctx);
    if (key == nullptr)
        return ctx.fail(errors::kBadParams, plugin_msg::kCrashSandboxRequires);
    const auto sandboxed = std::dynamic_pointer_cast<SandboxedPluginDsp>(liveInstance(ctx, *key));
    if (sandboxed == nullptr)
        return ctx.fail(errors::kUnknownId, plugin_msg::kNoSandboxedInstance);
    // The host answers and ends; the instance finds it gone on its next exchange.
    sandboxed->testCrash();
    ctx.reply = {{"crashed", true}};
    return true;
}

} // namespace quenlar::engine
