/*
 * Finds the plugin host program beside the running executable and decides from it, and from an
 * environment switch, whether plugins run in a separate process.
 */
#include "engine/plugin_sandbox/HostProgram.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <cstring>

namespace quenlar::engine {

std::string pluginHostBinaryPath() {
    const juce::File host =
        juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("quenlar-plugin-host");
    // A missing file gives an empty string, which pluginSandboxEnabled reads as no host.
    return host.existsAsFile() ? host.getFullPathName().toStdString() : std::string();
}

bool pluginSandboxEnabled() {
    const char* setting = std::getenv("QUENLAR_PLUGIN_SANDBOX");
    // Only exactly "0" turns the sandbox off; any other value still depends on the file.
    if (setting != nullptr && std::strcmp(setting, "0") == 0)
        return false;
    return !pluginHostBinaryPath().empty();
}

} // namespace quenlar::engine
