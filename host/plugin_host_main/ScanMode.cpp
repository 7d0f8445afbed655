#include "host/plugin_host_main/ScanMode.h"

#include "bridge/Log.h"
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/PluginFormats.h"
#include "engine/plugin_host/PluginScan.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstdio>

namespace quenlar::host {

int runScanMode(const std::string& path, const std::string& format) {
    juce::AudioPluginFormatManager formats;
    engine::addPluginFormats(formats);
    juce::AudioPluginFormat* chosen = nullptr;
    for (juce::AudioPluginFormat* f : formats.getFormats())
        if (f->getName().toStdString() == format)
            chosen = f;
    if (chosen == nullptr) {
        bridge::writeLogLine("plugin-host", "error", "Unknown plugin format: " + format);
        return 2;
    }

    // A plugin that crashes or hangs here ends or stalls the process before the
    // result line; the engine reads that as a crash or a time-out.
    juce::KnownPluginList found;
    juce::OwnedArray<juce::PluginDescription> types;
    found.scanAndAddFile(juce::String::fromUTF8(path.c_str()), false, types, *chosen);

    engine::json result = engine::json::array();
    for (const juce::PluginDescription& type : found.getTypes())
        result.push_back(engine::describePlugin(type));
    // A file that gave nothing may be one the loader refuses: its reason goes
    // to the engine on a line of its own, before the result.
    if (result.empty()) {
        const std::string error = engine::pluginBinaryLoadError(path, format);
        if (!error.empty()) {
            bridge::writeLogLine("plugin-host", "error", "Plugin file could not be loaded: " + error);
            std::string reason = error;
            std::replace(reason.begin(), reason.end(), '\n', ' ');
            const std::string errorLine = std::string(engine::kScanLoadErrorMarker) + reason + "\n";
            std::fwrite(errorLine.data(), 1, errorLine.size(), stdout);
        }
    }
    // Written after anything the plugin printed while it was opened, through the
    // same stream, so it is the last marker of the output.
    const std::string line = std::string(engine::kScanResultMarker) +
                             result.dump(-1, ' ', false, engine::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}

} // namespace quenlar::host
