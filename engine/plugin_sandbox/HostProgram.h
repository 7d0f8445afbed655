#pragma once
// Where the plugin host program lies and whether plugins run out of process.
// Read at every call; any thread.

#include <string>

namespace quenlar::engine {

// The full path of "quenlar-plugin-host" beside the running executable, or ""
// when there is no such file.
std::string pluginHostBinaryPath();

// False when QUENLAR_PLUGIN_SANDBOX is exactly "0"; otherwise whether the host
// program stands beside the engine.
bool pluginSandboxEnabled();

} // namespace quenlar::engine
