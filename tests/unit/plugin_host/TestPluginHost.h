#pragma once
// An in-process plugin host over a database of chosen test bundles, for plugin tests.

#include "engine/plugin_host/PluginHost.h"
#include "tests/plugins/TestPluginCatalog.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::engine {

// A suite's plugin host, whose database lists the given test bundles; made in
// the suite's set-up (on the message thread) and dropped in its tear-down.
class WithTestPluginHost : public WithMessageThread {
protected:
    static void startHost(std::initializer_list<const char*> variants) {
        WithMessageThread::SetUpTestSuite();
        dir = std::make_unique<juce::TemporaryFile>();
        dir->getFile().createDirectory();
        const std::string db = dir->getFile().getChildFile("plugins.json").getFullPathName().toStdString();
        std::vector<std::string> bundles;
        for (const char* v : variants)
            bundles.push_back(testplugins::bundlePath(v));
        ASSERT_TRUE(testplugins::writeDatabase(db, bundles));
        host = std::make_unique<PluginHost>();
        host->loadDb(db);
    }
    static void TearDownTestSuite() {
        host.reset();
        dir->getFile().deleteRecursively();
        dir.reset();
        WithMessageThread::TearDownTestSuite();
    }

    // The identifier the database lists for a plugin name.
    static std::string identifierOf(const std::string& name) {
        const auto listed = host->list();
        for (const auto& p : listed["plugins"])
            if (p["name"] == name)
                return p["identifier"];
        ADD_FAILURE() << name << " is not listed";
        return {};
    }

    static inline std::unique_ptr<juce::TemporaryFile> dir;
    static inline std::unique_ptr<PluginHost> host;
};

} // namespace quenlar::engine
