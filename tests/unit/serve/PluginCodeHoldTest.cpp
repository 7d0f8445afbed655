// What keeps offline plugins' code started in a warm plugin host, over the
// project's test plugin bundles: a file is held once, a plugin that cannot be
// made is not held, and at most kMaxHeld files are held, the one held longest
// let go first.

#include "engine/plugin_host/PluginFormats.h"
#include "host/serve/PluginCodeHold.h"
#include "tests/plugins/TestPluginCatalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quenlar::host {
namespace {

class PluginCodeHoldTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { juceInit = std::make_unique<juce::ScopedJuceInitialiser_GUI>(); }
    static void TearDownTestSuite() { juceInit.reset(); }
    void SetUp() override { engine::addPluginFormats(formats); }

    juce::PluginDescription describe(const std::string& variant) {
        const auto types = testplugins::probe(testplugins::bundlePath(variant));
        EXPECT_EQ(types.size(), 1u) << variant;
        return types.empty() ? juce::PluginDescription() : types.front();
    }
    juce::AudioPluginFormatManager formats;

private:
    static inline std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juceInit;
};

TEST_F(PluginCodeHoldTest, AFileIsHeldOnceAndTheOneHeldLongestMakesRoom) {
    PluginCodeHold hold;
    const std::vector<std::string> variants = {"QuenlarTestGain", "QuenlarTestDelay", "QuenlarTestNoEditor",
                                               "QuenlarRawGain", "QuenlarTestSynth"};
    ASSERT_GT(variants.size(), PluginCodeHold::kMaxHeld);
    std::vector<juce::PluginDescription> descriptions;
    for (const std::string& variant : variants)
        descriptions.push_back(describe(variant));

    ASSERT_TRUE(hold.keepFor(descriptions[0], formats));
    ASSERT_TRUE(hold.keepFor(descriptions[0], formats));
    EXPECT_EQ(hold.size(), 1u) << "a file already held is not held twice";

    juce::PluginDescription nowhere = descriptions[0];
    nowhere.fileOrIdentifier = "/nonexistent/Nowhere.vst3";
    EXPECT_FALSE(hold.keepFor(nowhere, formats));
    EXPECT_EQ(hold.size(), 1u);

    for (std::size_t i = 1; i < descriptions.size(); ++i)
        ASSERT_TRUE(hold.keepFor(descriptions[i], formats)) << variants[i];
    EXPECT_EQ(hold.size(), PluginCodeHold::kMaxHeld);
    const std::size_t dropped = descriptions.size() - PluginCodeHold::kMaxHeld;
    for (std::size_t i = 0; i < descriptions.size(); ++i)
        EXPECT_EQ(hold.holds(descriptions[i].fileOrIdentifier.toStdString()), i >= dropped) << variants[i];
}

} // namespace
} // namespace quenlar::host
