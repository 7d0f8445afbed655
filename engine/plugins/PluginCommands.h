#pragma once
// The plugins family: the table the dispatcher routes "plugins." + name from.
// Every row runs in the unlocked frame: a scan takes as long as its plugin
// files do and editors wait for the message thread, so each command takes the
// core mutex only for the moments it reads or changes the owner's state.

#include "engine/command/Command.h"

namespace quenlar::engine {

// "plugins.scan" and "plugins.list" (PluginCatalogCommands.cpp).
bool scanPlugins(CommandContext& ctx);
bool listPlugins(CommandContext& ctx);
// "plugins.openEditor", "plugins.closeEditor" and "plugins.testCrashSandbox",
// which act on the live instance of an insert (PluginInstanceCommands.cpp).
bool openEditor(CommandContext& ctx);
bool closeEditor(CommandContext& ctx);
bool testCrashSandbox(CommandContext& ctx);

CommandTable pluginCommands();

} // namespace quenlar::engine
