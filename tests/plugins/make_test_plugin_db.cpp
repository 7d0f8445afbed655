// make_test_plugin_db <database> <bundle>...: writes a plugin database that
// lists the plugins of the given bundles, for protocol tests that need the
// engine to know the test plugins before plugin scans exist in a test.

#include "tests/plugins/TestPluginCatalog.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: make_test_plugin_db <database> <bundle>...\n", stderr);
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;
    std::vector<std::string> bundles(argv + 2, argv + argc);
    return quenlar::testplugins::writeDatabase(argv[1], bundles) ? 0 : 1;
}
