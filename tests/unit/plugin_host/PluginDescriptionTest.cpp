// The 12-member description of each test plugin as JUCE's VST3 format probes
// it, and reading descriptions back with their defaults.

#include "engine/plugin_host/PluginDescription.h"
#include "tests/plugins/TestPluginCatalog.h"
#include "tests/unit/plugin_host/PluginTestSupport.h"

namespace quenlar::engine {
namespace {

using PluginDescriptionTest = WithMessageThread;

// One row per test plugin, holding only the members that differ between variants; the other
// members are checked as constants shared by every row.
struct Expected {
    const char* variant;
    const char* manufacturer;
    const char* category;
    bool instrument;
    int inputs;
    int outputs;
};

TEST_F(PluginDescriptionTest, EachTestPluginIsDescribedByItsTwelveMembers) {
    const Expected table[] = {
        {"QuenlarTestGain", "Quenlar Test", "Fx", false, 2, 2},
        {"QuenlarTestSynth", "Quenlar Test", "Instrument|Synth", true, 0, 2},
        {"QuenlarTestDelay", "Second Maker Audio", "Fx|Delay", false, 2, 2},
        {"QuenlarTestNoisy", "Quenlar Test", "Fx", false, 2, 2},
        {"QuenlarTestSurround", "Quenlar Test", "Fx", false, 6, 6},
        {"QuenlarTestNoEditor", "Quenlar Test", "Fx", false, 2, 2},
        {"QuenlarTestMonoGain", "Quenlar Test", "Fx", false, 1, 1},
        {"QuenlarTestMonoToStereo", "Quenlar Test", "Fx", false, 1, 2},
        {"QuenlarTestMonoDelay", "Quenlar Test", "Fx|Delay", false, 1, 1},
        {"QuenlarTestMonoSynth", "Quenlar Test", "Instrument|Synth", true, 0, 1},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.variant);
        const std::string bundle = testplugins::bundlePath(e.variant);
        const auto found = testplugins::probe(bundle);
        // Each bundle must probe to exactly one description; the assertion ends this row before
        // found[0] could be read out of range.
        ASSERT_EQ(found.size(), 1u);
        const json d = describePlugin(found[0]);
        // The member count is exact, so an added or dropped member fails here even when every
        // checked member matches.
        EXPECT_EQ(d.size(), 12u);
        EXPECT_EQ(d["name"], e.variant);
        EXPECT_EQ(d["format"], "VST3");
        EXPECT_EQ(d["fileOrIdentifier"], bundle);
        EXPECT_EQ(d["manufacturer"], e.manufacturer);
        EXPECT_EQ(d["category"], e.category);
        // Every variant in the table is expected to report the same version.
        EXPECT_EQ(d["version"], "1.2.3");
        EXPECT_EQ(d["isInstrument"], e.instrument);
        EXPECT_EQ(d["numInputs"], e.inputs);
        EXPECT_EQ(d["numOutputs"], e.outputs);
        ASSERT_TRUE(d["uniqueId"].is_number_integer());
        // The unique id must be a nonzero integer, while the deprecated id is only checked for its
        // type.
        EXPECT_NE(d["uniqueId"], 0);
        ASSERT_TRUE(d["deprecatedUid"].is_number_integer());
        // The identifier names the plugin by format, name, file and id.
        const std::string id = d["identifier"];
        // rfind from position 0 returns 0 only when the text starts with the prefix, so this
        // checks that the identifier begins with "VST3-<variant>-".
        EXPECT_EQ(id.rfind(std::string("VST3-") + e.variant + "-", 0), 0u) << id;
        // Read back, the description derives the same identifier and members.
        const juce::PluginDescription back = describedPluginFromJson(d);
        // Describing the read-back description again must give the same JSON, identifier included.
        EXPECT_EQ(describePlugin(back), d);
    }
}

TEST_F(PluginDescriptionTest, ReadingBackFillsDefaultsAndSkipsMistypedMembers) {
    // An empty object, an object whose every member has the wrong type, and a non-object must all
    // read back as the defaults below.
    const json cases[] = {
        json::object(),
        json{{"name", 5}, {"numInputs", "two"}, {"isInstrument", "yes"}, {"uniqueId", 1.5}},
        json::array(),
    };
    for (const json& c : cases) {
        SCOPED_TRACE(c.dump());
        const json d = describePlugin(describedPluginFromJson(c));
        EXPECT_EQ(d["name"], "");
        EXPECT_EQ(d["format"], "");
        EXPECT_EQ(d["manufacturer"], "");
        EXPECT_EQ(d["isInstrument"], false);
        // The default channel counts are two in and two out, not zero.
        EXPECT_EQ(d["numInputs"], 2);
        EXPECT_EQ(d["numOutputs"], 2);
        EXPECT_EQ(d["uniqueId"], 0);
        EXPECT_EQ(d["deprecatedUid"], 0);
    }
    // A member that is present replaces only its own default: numInputs stays 2 while numOutputs
    // becomes 1, and a negative uniqueId is kept as given.
    const json partial{{"name", "Only Outputs"}, {"format", "VST3"}, {"numOutputs", 1}, {"uniqueId", -7}};
    const json d = describePlugin(describedPluginFromJson(partial));
    EXPECT_EQ(d["numInputs"], 2);
    EXPECT_EQ(d["numOutputs"], 1);
    EXPECT_EQ(d["uniqueId"], -7);
}

TEST_F(PluginDescriptionTest, InvalidUtf8InNamesIsReplacedNotThrown) {
    // The bytes 0xff and 0xfe never occur in UTF-8, and "M\xc3" ends with a lead byte that has no
    // continuation byte.
    const std::string bad = std::string("Bad\xff\xfe") + "Name";
    const json stored{{"name", bad}, {"manufacturer", std::string("M\xc3")}, {"format", "VST3"},
                      {"fileOrIdentifier", std::string("/tmp/\xff.vst3")}};
    json d;
    ASSERT_NO_THROW(d = describePlugin(describedPluginFromJson(stored)));
    // nlohmann's dump throws on invalid UTF-8 by default, so this shows the stored text was
    // already replaced.
    ASSERT_NO_THROW((void)d.dump());
    const std::string name = d["name"];
    // The valid prefix survives, followed by at least one replacement character.
    EXPECT_EQ(name.rfind("Bad", 0), 0u);
    EXPECT_NE(name.find("\xef\xbf\xbd"), std::string::npos) << name; // U+FFFD
    EXPECT_EQ(listedPlugin(describedPluginFromJson(stored)).size(), 6u);
}

} // namespace
} // namespace quenlar::engine
