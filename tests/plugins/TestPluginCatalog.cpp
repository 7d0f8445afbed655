/*
 * Builds a plugin database for tests by probing built VST3 bundles inside this process. probe has
 * the engine's Vst3Format list every type in one bundle. writeDatabase probes each bundle in the
 * order given, turns every description into JSON, and writes a document whose other three lists
 * are empty.
 */
#include "tests/plugins/TestPluginCatalog.h"

#include "engine/plugin_host/PluginDatabase.h"
#include "engine/plugin_host/PluginDescription.h"
#include "engine/plugin_host/Vst3Format.h"

namespace quenlar::testplugins {

std::string bundlePath(const std::string& variant) {
    return std::string(QUENLAR_TEST_PLUGIN_DIR) + "/" + variant + ".vst3";
}

std::vector<juce::PluginDescription> probe(const std::string& bundle) {
    engine::Vst3Format format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, juce::String::fromUTF8(bundle.c_str()));
    std::vector<juce::PluginDescription> out;
    // Copies each description out, because the OwnedArray deletes its own when it leaves scope.
    for (const auto* d : found)
        out.push_back(*d);
    return out;
}

bool writeDatabase(const std::string& dbPath, const std::vector<std::string>& bundles) {
    engine::json plugins = engine::json::array();
    // A bundle that yields no types adds nothing, so the result reports only whether the file was
    // written.
    for (const std::string& bundle : bundles)
        for (const auto& d : probe(bundle))
            plugins.push_back(engine::describePlugin(d));
    const engine::json doc{{"blacklist", engine::json::array()}, {"blocked", engine::json::array()},
                           {"plugins", plugins}, {"probeCache", engine::json::array()}};
    return engine::writeDatabaseFile(dbPath, doc);
}

} // namespace quenlar::testplugins
