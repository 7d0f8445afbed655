// Plugins whose main buses are not stereo, made in process by the plugin host
// over the project's test plugins: how each is fitted to the stereo pair, what
// comes out of each side, and a mono effect's two instances kept in step.

#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/StereoAdaptedPlugin.h"
#include "tests/plugins/TestPluginCatalog.h"
#include "tests/unit/plugin_host/TestPluginHost.h"

#include <array>
#include <functional>
#include <optional>

namespace quenlar::engine {
namespace {

constexpr double kPairRate = 48000.0;
constexpr int kPairBlock = 256;

class StereoAdaptedPluginTest : public WithTestPluginHost {
protected:
    static void SetUpTestSuite() {
        startHost({"QuenlarTestGain", "QuenlarTestSynth", "QuenlarTestMonoGain", "QuenlarTestMonoToStereo",
                   "QuenlarTestMonoDelay"});
    }

    static std::shared_ptr<PluginDsp> make(const std::string& name) {
        std::string error;
        auto dsp = std::dynamic_pointer_cast<PluginDsp>(host->instantiate(identifierOf(name), error, false));
        EXPECT_NE(dsp, nullptr) << name << ": " << error;
        if (dsp)
            dsp->prepare(kPairRate, 8192);
        return dsp;
    }

    static StereoAdaptedPlugin* adapted(const PluginDsp& dsp) {
        return dynamic_cast<StereoAdaptedPlugin*>(dsp.plugin());
    }

    // One block of a constant level per side; returns both sides.
    static std::array<std::vector<float>, 2> processDc(IDsp& dsp, float left, float right) {
        std::array<std::vector<float>, 2> data{std::vector<float>(kPairBlock, left), std::vector<float>(kPairBlock, right)};
        float* ptrs[] = {data[0].data(), data[1].data()};
        dsp.process(ptrs, 2, kPairBlock);
        return data;
    }

    static float paramOf(juce::AudioProcessor& plugin) { return plugin.getParameters()[0]->getValue(); }

};

TEST_F(StereoAdaptedPluginTest, EachLayoutIsFittedAndBothSidesComeOut) {
    // Gain 0.25 of 0..2 is half. The one-input plugin hears 0.5 * (L + R) and
    // puts its gained input on the left, half of it on the right.
    constexpr float kLeft = 0.6f, kRight = 0.2f, kMid = 0.5f * (kLeft + kRight);
    struct Case {
        const char* variant;
        std::optional<StereoAdaptedPlugin::Fit> fit;
        float left;
        float right;
    } cases[] = {
        {"QuenlarTestGain", std::nullopt, 0.5f * kLeft, 0.5f * kRight},
        {"QuenlarTestMonoGain", StereoAdaptedPlugin::Fit::dualMono, 0.5f * kLeft, 0.5f * kRight},
        {"QuenlarTestMonoToStereo", StereoAdaptedPlugin::Fit::midIn, 0.5f * kMid, 0.25f * kMid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variant);
        auto dsp = make(c.variant);
        ASSERT_NE(dsp, nullptr);
        StereoAdaptedPlugin* pair = adapted(*dsp);
        ASSERT_EQ(pair != nullptr, c.fit.has_value());
        if (pair != nullptr) {
            EXPECT_EQ(pair->fit(), *c.fit);
            EXPECT_EQ(pair->second() != nullptr, *c.fit == StereoAdaptedPlugin::Fit::dualMono);
            EXPECT_EQ(pair->getTotalNumInputChannels(), 2);
            EXPECT_EQ(pair->getTotalNumOutputChannels(), 2);
        }
        ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
        // Twice: nothing a block leaves behind may change the next one.
        for (int pass = 0; pass < 2; ++pass) {
            const auto out = processDc(*dsp, kLeft, kRight);
            for (int i = 0; i < kPairBlock; ++i) {
                ASSERT_FLOAT_EQ(out[0][i], c.left) << i;
                ASSERT_FLOAT_EQ(out[1][i], c.right) << i;
            }
        }
    }
}

TEST_F(StereoAdaptedPluginTest, AMonoPairIsKeptInStep) {
    auto dsp = make("QuenlarTestMonoGain");
    ASSERT_NE(dsp, nullptr);
    StereoAdaptedPlugin* pair = adapted(*dsp);
    ASSERT_NE(pair, nullptr);
    ASSERT_NE(pair->second(), nullptr);
    juce::AudioPluginInstance& first = pair->first();
    juce::AudioPluginInstance& second = *pair->second();
    auto other = make("QuenlarTestMonoGain");
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->setParam("Gain", 0.4f));
    const std::string preset = other->getStateBase64();

    // Each change leaves the pair at a normalised value; the second side must hold it too.
    struct Case {
        const char* label;
        std::function<void()> change;
        float value;
    } cases[] = {
        {"the engine's parameter change", [&] { dsp->setParam("0", 0.3f); }, 0.3f},
        {"an edit in the first one's editor",
         [&] {
             // As an editor edits: begun, set, ended.
             auto& edited = *first.getParameters()[0];
             edited.beginChangeGesture();
             edited.setValueNotifyingHost(0.7f);
             edited.endChangeGesture();
         },
         0.7f},
        {"a preset", [&] { dsp->setStateBase64(preset); }, 0.4f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.change();
        const auto out = processDc(*dsp, 0.5f, -0.25f);
        EXPECT_NEAR(paramOf(first), c.value, 1e-6);
        EXPECT_NEAR(paramOf(second), c.value, 1e-6);
        EXPECT_NEAR(dsp->params()["0"].get<float>(), c.value, 1e-6);
        // Gain is twice the normalised value on either side.
        EXPECT_FLOAT_EQ(out[0][kPairBlock - 1], 0.5f * 2.0f * c.value);
        EXPECT_FLOAT_EQ(out[1][kPairBlock - 1], -0.25f * 2.0f * c.value);
    }
    // The state read is the first one's: it restores the value on a plain instance.
    auto fresh = make("QuenlarTestMonoGain");
    ASSERT_NE(fresh, nullptr);
    fresh->setStateBase64(dsp->getStateBase64());
    EXPECT_NEAR(fresh->params()["0"].get<float>(), 0.4f, 1e-6);
}

TEST_F(StereoAdaptedPluginTest, WhatTheFirstReportsOfItselfIsNotForcedOnTheSecond) {
    // The host reads a hosted plugin's values back from its controller after a
    // state, or when the plugin asks it to, and tells the listeners; in a plugin
    // host the controller may still hold a value older than the one the
    // processors were given. The second instance keeps what it was given.
    auto dsp = make("QuenlarTestMonoGain");
    ASSERT_NE(dsp, nullptr);
    StereoAdaptedPlugin* pair = adapted(*dsp);
    ASSERT_NE(pair, nullptr);
    ASSERT_NE(pair->second(), nullptr);
    ASSERT_TRUE(dsp->setParam("Gain", 0.3f));
    processDc(*dsp, 0.5f, 0.5f);
    pair->first().getParameters()[0]->sendValueChangedMessageToListeners(0.8f);
    const auto out = processDc(*dsp, 0.5f, 0.5f);
    EXPECT_NEAR(paramOf(*pair->second()), 0.3f, 1e-6);
    EXPECT_FLOAT_EQ(out[1][kPairBlock - 1], 0.5f * 2.0f * 0.3f);
    EXPECT_FLOAT_EQ(out[0][kPairBlock - 1], out[1][kPairBlock - 1]);
}

TEST_F(StereoAdaptedPluginTest, AMonoPairReportsItsLatencyAndDelaysBothSides) {
    auto dsp = make("QuenlarTestMonoDelay");
    ASSERT_NE(dsp, nullptr);
    ASSERT_NE(adapted(*dsp), nullptr);
    constexpr int kDelay = 64;
    EXPECT_EQ(dsp->latencySamples(), kDelay);
    // A click on each side, of its own height, comes out kDelay samples later on that side.
    std::array<std::vector<float>, 2> data{std::vector<float>(kPairBlock, 0.0f), std::vector<float>(kPairBlock, 0.0f)};
    data[0][10] = 0.75f;
    data[1][20] = -0.5f;
    float* ptrs[] = {data[0].data(), data[1].data()};
    dsp->process(ptrs, 2, kPairBlock);
    for (int i = 0; i < kPairBlock; ++i) {
        ASSERT_FLOAT_EQ(data[0][i], i == 10 + kDelay ? 0.75f : 0.0f) << i;
        ASSERT_FLOAT_EQ(data[1][i], i == 20 + kDelay ? -0.5f : 0.0f) << i;
    }
}

} // namespace
} // namespace quenlar::engine
