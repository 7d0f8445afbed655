// ParamReplay gives a plugin again the values the engine set on it, or that a
// restored state left, whatever the host's view of them became meanwhile.

#include "engine/plugin_host/ParamReplay.h"
#include "tests/unit/support/BareProcessor.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

namespace quenlar::engine {
namespace {

// A parameter that holds exactly the normalised value it is given.
class Exact final : public juce::AudioProcessorParameter {
public:
    explicit Exact(float defaultValue) : value_(defaultValue), default_(defaultValue) {}
    float getValue() const override { return value_; }
    void setValue(float v) override { value_ = v; }
    float getDefaultValue() const override { return default_; }
    juce::String getName(int) const override { return "exact"; }
    juce::String getLabel() const override { return {}; }
    float getValueForText(const juce::String& text) const override { return text.getFloatValue(); }

private:
    float value_;
    float default_;
};

// Three parameters with defaults 0.5, 0.0 and 0.5.
class ThreeParameters final : public BareProcessor<juce::AudioProcessor> {
public:
    ThreeParameters() {
        addParameter(new Exact(0.5f));
        addParameter(new Exact(0.0f));
        addParameter(new Exact(0.5f));
    }
    float value(int i) const { return getParameters()[i]->getValue(); }
    // What the host shows moves without the engine (a controller read back).
    void showInHost(int i, float v) { getParameters()[i]->setValue(v); }

    const juce::String getName() const override { return "three"; }
    void processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    void setStateInformation(const void*, int) override {}
};

const std::vector<PluginParameter> kSettings{{"gain", "Gain"}, {"drive", "Drive"}, {"bias", "Bias"}};

TEST(ParamReplay, GivesTheValuesTheEngineSetNotTheHostsViewOfThem) {
    ThreeParameters plugin;
    ParamReplay replay;
    replay.track(plugin);
    EXPECT_FALSE(replay.replay(plugin)); // nothing set yet

    replay.noteSet(0, 0.25f);
    replay.noteSet(1, 0.75f);
    plugin.showInHost(0, 0.9f);
    plugin.showInHost(1, 0.0f);
    plugin.showInHost(2, 0.1f); // never set by the engine: left alone
    EXPECT_TRUE(replay.replay(plugin));
    EXPECT_EQ(plugin.value(0), 0.25f);
    EXPECT_EQ(plugin.value(1), 0.75f);
    EXPECT_EQ(plugin.value(2), 0.1f);

    replay.noteSet(7, 1.0f); // beyond the plugin's parameters: ignored
    replay.noteSet(0, 0.5f); // a later set replaces the value
    EXPECT_TRUE(replay.replay(plugin));
    EXPECT_EQ(plugin.value(0), 0.5f);
}

TEST(ParamReplay, GivesTheValuesARestoredStateLeftAwayFromTheirDefaults) {
    ThreeParameters plugin;
    ParamReplay replay;
    replay.track(plugin);
    // As a restored state leaves them: Gain and Bias moved, Drive at its default.
    plugin.showInHost(0, 0.7f);
    plugin.showInHost(2, 0.625f);
    replay.markRestored(plugin, kSettings);
    plugin.showInHost(0, 0.5f);
    plugin.showInHost(1, 0.3f);
    plugin.showInHost(2, 0.5f);
    EXPECT_TRUE(replay.replay(plugin));
    EXPECT_EQ(plugin.value(0), 0.7f);
    EXPECT_EQ(plugin.value(1), 0.3f);
    EXPECT_EQ(plugin.value(2), 0.625f);
}

TEST(ParamReplay, ARestoredStateReplacesTheValuesSetBeforeIt) {
    ThreeParameters plugin;
    ParamReplay replay;
    replay.track(plugin);
    replay.noteSet(0, 0.25f);
    replay.noteSet(1, 0.75f);
    // The state leaves Gain at its default and Drive at 0.4.
    plugin.showInHost(0, 0.5f);
    plugin.showInHost(1, 0.4f);
    replay.markRestored(plugin, kSettings);
    // An activation puts every parameter back to its default.
    for (int i = 0; i < 3; ++i)
        plugin.showInHost(i, plugin.getParameters()[i]->getDefaultValue());
    EXPECT_TRUE(replay.replay(plugin));
    EXPECT_EQ(plugin.value(0), 0.5f);
    EXPECT_EQ(plugin.value(1), 0.4f);
    EXPECT_EQ(plugin.value(2), 0.5f);
}

TEST(ParamReplay, NeverMarksAParameterThatIsNoSetting) {
    ThreeParameters plugin;
    ParamReplay replay;
    replay.track(plugin);
    plugin.showInHost(0, 0.7f);
    std::vector<PluginParameter> roles = kSettings;
    roles[0].role = ParamRole::readOnly;
    replay.markRestored(plugin, roles);
    plugin.showInHost(0, 0.2f);
    EXPECT_FALSE(replay.replay(plugin));
    EXPECT_EQ(plugin.value(0), 0.2f);
}

} // namespace
} // namespace quenlar::engine
