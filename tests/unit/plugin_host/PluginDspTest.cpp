// In-process plugin processors over the project's test plugins: made by the
// plugin host from a database, driven through IDsp.

#include "engine/plugin_host/HostedPluginDsp.h"
#include "engine/plugin_host/PluginDsp.h"
#include "engine/plugin_host/PluginHost.h"
#include "engine/plugin_host/WideBusScratch.h"
#include "tests/plugins/TestPluginCatalog.h"
#include "tests/unit/plugin_host/TestPluginHost.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <numbers>

namespace quenlar::engine {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

class PluginDspTest : public WithTestPluginHost {
protected:
    static void SetUpTestSuite() {
        startHost({"QuenlarTestGain", "QuenlarTestSynth", "QuenlarTestDelay", "QuenlarTestSurround", "QuenlarTestRoles"});
    }

    static std::shared_ptr<HostedPluginDsp> make(const std::string& name) {
        std::string error;
        auto dsp = host->instantiate(identifierOf(name), error, false);
        EXPECT_NE(dsp, nullptr) << error;
        if (dsp)
            dsp->prepare(kRate, 8192);
        return dsp;
    }

    // Two channels of a constant level, processed once; returns the channels.
    static std::vector<std::vector<float>> processDc(IDsp& dsp, float level, int channels = 2) {
        std::vector<std::vector<float>> data(channels, std::vector<float>(kBlock, level));
        std::vector<float*> ptrs;
        for (auto& c : data)
            ptrs.push_back(c.data());
        dsp.process(ptrs.data(), channels, kBlock);
        return data;
    }

};

TEST_F(PluginDspTest, TheGainParameterScalesTheSignal) {
    auto dsp = make("QuenlarTestGain");
    ASSERT_NE(dsp, nullptr);
    EXPECT_STREQ(dsp->type(), "plugin");
    EXPECT_FALSE(dsp->isInstrument());
    EXPECT_EQ(dsp->latencySamples(), 0);
    // The plugin's gain runs 0..2 linearly: the normalised value is half the gain.
    // A hosted VST3 parameter has no JUCE parameter ID, so its key is its index.
    struct Case {
        const char* label;
        const char* name;
        float value;
        float factor;
    } cases[] = {
        {"default", nullptr, 0.0f, 1.0f},
        {"by key", "0", 0.25f, 0.5f},
        {"by display name", "Gain", 0.75f, 1.5f},
        {"above 1 clamps", "Gain", 1.5f, 2.0f},
        {"below 0 clamps", "Gain", -0.2f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.name != nullptr)
            EXPECT_TRUE(dsp->setParam(c.name, c.value));
        const auto out = processDc(*dsp, 0.5f);
        for (const auto& channel : out)
            for (float s : channel)
                ASSERT_FLOAT_EQ(s, 0.5f * c.factor);
        EXPECT_FLOAT_EQ(dsp->params()["0"].get<float>(), c.factor / 2.0f);
    }
    EXPECT_FALSE(dsp->setParam("gain", 0.5f)); // the plugin's own ID is not the host's key
    EXPECT_FALSE(dsp->setParam("volume", 0.5f));
    EXPECT_FLOAT_EQ(dsp->params()["0"].get<float>(), 0.0f);
}

TEST_F(PluginDspTest, AMonoBufferIsProcessedAsTheFirstOfTwoChannels) {
    auto dsp = make("QuenlarTestGain");
    ASSERT_NE(dsp, nullptr);
    ASSERT_TRUE(dsp->setParam("Gain", 0.25f));
    // A plugin that wrote its right input back would double the level on a
    // second pass; the scratch channel is zeroed before every block.
    for (int pass = 0; pass < 2; ++pass) {
        const auto out = processDc(*dsp, 0.8f, 1);
        for (float s : out[0])
            ASSERT_FLOAT_EQ(s, 0.4f);
    }
}

TEST_F(PluginDspTest, StateRoundTripsThroughItsBase64Text) {
    auto a = make("QuenlarTestGain");
    auto b = make("QuenlarTestGain");
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->setParam("Gain", 0.3f));
    const std::string state = a->getStateBase64();
    // JUCE's memory-block text: the byte count, a point, then the encoding.
    const auto point = state.find('.');
    ASSERT_NE(point, std::string::npos);
    EXPECT_GT(std::stoul(state.substr(0, point)), 0u);

    b->setStateBase64(state);
    EXPECT_NEAR(b->params()["0"].get<float>(), 0.3f, 1e-6);
    EXPECT_EQ(b->getStateBase64(), state);
    // Text that does not decode leaves the state as it was; JUCE's own reader
    // would try to allocate the negative and the huge counts.
    for (const std::string junk : {std::string(), std::string("not a memory block"), std::string("0."),
                                   std::string("-4.AAAAAA"), std::string("99999999999.AAAA"),
                                   state.substr(0, state.size() - 2)}) {
        b->setStateBase64(junk);
        EXPECT_NEAR(b->params()["0"].get<float>(), 0.3f, 1e-6) << junk;
    }
}

TEST(PluginStateTextTest, OnlyTheExactFormOfJucesWriterDecodes) {
    juce::MemoryBlock bytes;
    for (int i = 0; i < 7; ++i)
        bytes.append("\x00\x7f\xff", 3);
    const std::string text = bytes.toBase64Encoding().toStdString();
    juce::MemoryBlock decoded;
    ASSERT_TRUE(decodePluginState(text, decoded));
    EXPECT_EQ(decoded, bytes);

    const std::string body = text.substr(text.find('.') + 1);
    const struct {
        const char* label;
        std::string text;
    } refused[] = {
        {"no point", "21"},
        {"no count", "." + body},
        {"signed count", "+21." + body},
        {"count too large for the text", "22." + body},
        {"count too small for the text", "20." + body},
        {"a character short", "21." + body.substr(1)},
        {"a character outside the alphabet", "21." + body.substr(1) + "/"},
        {"a blank inside", "21." + body.substr(0, 5) + " " + body.substr(6)},
        {"an absurd count", "999999999999999." + body},
    };
    for (const auto& c : refused) {
        juce::MemoryBlock untouched("x", 1);
        EXPECT_FALSE(decodePluginState(c.text, untouched)) << c.label;
        EXPECT_EQ(untouched, juce::MemoryBlock("x", 1)) << c.label;
    }
    juce::MemoryBlock empty;
    EXPECT_TRUE(decodePluginState("0.", empty));
    EXPECT_EQ(empty.getSize(), 0u);
}

TEST_F(PluginDspTest, TheDelayReportsItsLatencyAndDelaysByIt) {
    auto dsp = make("QuenlarTestDelay");
    ASSERT_NE(dsp, nullptr);
    ASSERT_EQ(dsp->latencySamples(), 256);
    // A click at sample 0 comes out 256 samples later, in the second block.
    std::vector<float> left(kBlock, 0.0f), right(kBlock, 0.0f);
    left[0] = right[0] = 1.0f;
    float* ch[] = {left.data(), right.data()};
    dsp->process(ch, 2, kBlock);
    for (float s : left)
        ASSERT_EQ(s, 0.0f);
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    dsp->process(ch, 2, kBlock);
    EXPECT_EQ(left[256 - kBlock], 1.0f);
    EXPECT_EQ(right[256 - kBlock], 1.0f);
}

TEST_F(PluginDspTest, TheInstrumentPlaysItsNotesAndReleasesThemOnAllNotesOff) {
    auto dsp = make("QuenlarTestSynth");
    ASSERT_NE(dsp, nullptr);
    EXPECT_TRUE(dsp->isInstrument());
    std::vector<float> left(kBlock * 4, 0.0f), right(kBlock * 4, 0.0f);
    float* ch[] = {left.data(), right.data()};
    MidiEventCompact on{};
    on.offset = 0;
    on.number = 69;
    on.value = 127;
    dsp->processMidi(ch, 2, kBlock * 4, &on, 1);
    // A4 at 440 Hz with the peak 0.25: sin(2 pi 440 n / rate) / 4.
    for (int n = 0; n < kBlock * 4; ++n) {
        const double expected = 0.25 * std::sin(2.0 * std::numbers::pi * 440.0 * n / kRate);
        ASSERT_NEAR(left[static_cast<std::size_t>(n)], expected, 1e-5) << n;
        ASSERT_EQ(left[static_cast<std::size_t>(n)], right[static_cast<std::size_t>(n)]);
    }
    // allNotesOff waits for processMidi; process alone still sounds the note.
    dsp->allNotesOff();
    std::fill(left.begin(), left.end(), 0.0f);
    dsp->process(ch, 2, kBlock);
    EXPECT_GT(*std::max_element(left.begin(), left.begin() + kBlock), 0.2f);
    std::fill(left.begin(), left.end(), 0.0f);
    dsp->processMidi(ch, 2, kBlock, nullptr, 0);
    EXPECT_EQ(*std::max_element(left.begin(), left.begin() + kBlock), 0.0f);
    // Its MIDI controllers are parameters of the plugin too (JUCE's VST3
    // plugins map the 130 controllers of each of 16 channels to parameters),
    // whose every write is a MIDI event: hidden, never listed nor set. Its
    // settings are its level and the bypass JUCE's wrapper adds.
    const auto* plugin = dynamic_cast<const PluginDsp*>(dsp.get());
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->plugin()->getParameters().size(), 2 + 16 * 130);
    EXPECT_EQ(dsp->params().size(), 2u);
    EXPECT_FALSE(dsp->setParam("MIDI CC 0|7", 0.5f));
    EXPECT_TRUE(dsp->setParam("Level", 1.0f));
}

// JUCE's VST3 hosting runs the JUCE-built plugins; the roles come from their
// controller's flags and MIDI mapping, as its VST3 wrapper sets them: a
// parameter of JUCE's meter category is read-only, the program parameter it
// adds for a plugin of several programs is the program change, and the
// parameters it maps to MIDI controllers are hidden.
TEST_F(PluginDspTest, JuceHostedPluginsParametersHaveTheirControllersRoles) {
    auto roles = make("QuenlarTestRoles");
    const auto* plugin = dynamic_cast<const PluginDsp*>(roles.get());
    ASSERT_NE(plugin, nullptr);
    const std::vector<PluginParameter> parameters = describePluginParameters(*plugin->plugin());
    ASSERT_EQ(parameters.size(), 4u);
    const std::pair<const char*, ParamRole> expected[] = {
        {"Gain", ParamRole::setting}, {"Meter", ParamRole::readOnly}, {"Bypass", ParamRole::setting},
        {"Program", ParamRole::program}};
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        EXPECT_EQ(parameters[i].name, expected[i].first) << i;
        EXPECT_EQ(parameters[i].role, expected[i].second) << i;
        // JUCE's hosting keeps no value the plugin writes itself.
        EXPECT_FALSE(parameters[i].valueFollowed) << i;
    }
    EXPECT_EQ(roles->paramAccess("Meter"), ParamAccess::readOnly);
    EXPECT_EQ(roles->paramAccess("Program"), ParamAccess::writable);
    EXPECT_EQ(roles->storedSettingKey("Program"), "");
    EXPECT_EQ(roles->storedSettingKey("Gain"), parameters[0].key);
    EXPECT_EQ(roles->readOnlyParams(), json::object());

    auto synth = make("QuenlarTestSynth");
    const auto* instrument = dynamic_cast<const PluginDsp*>(synth.get());
    ASSERT_NE(instrument, nullptr);
    const std::vector<PluginParameter> synthParameters = describePluginParameters(*instrument->plugin());
    ASSERT_EQ(synthParameters.size(), 2u + 16u * 130u);
    for (std::size_t i = 0; i < synthParameters.size(); ++i)
        EXPECT_EQ(synthParameters[i].role, i < 2 ? ParamRole::setting : ParamRole::hidden) << i;
}

TEST_F(PluginDspTest, PluginsThatCannotBeMadeSayWhy) {
    struct Case {
        std::string identifier;
        std::string error;
    } cases[] = {
        {"VST3-Nowhere-0-0", "Plugin not in database (run plugins.scan): VST3-Nowhere-0-0"},
        {identifierOf("QuenlarTestSurround"),
         "Plugin cannot run on a stereo bus (surround-only variant?): QuenlarTestSurround"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(host->instantiate(c.identifier, error, false), nullptr);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(PluginDspTest, AnAudioUnitEntryListsButCannotBeLoadedHere) {
    PluginHost local;
    const juce::File db = dir->getFile().getChildFile("au.json");
    db.replaceWithText(R"({"plugins":[{"name":"Mac Only","format":"AudioUnit",
        "fileOrIdentifier":"AudioUnit:Effects/aufx,mcon,Acme","manufacturer":"Acme","uniqueId":12}]})");
    local.loadDb(db.getFullPathName().toStdString());
    const json listed = local.list()["plugins"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["format"], "AudioUnit");
    std::string error;
    EXPECT_EQ(local.instantiate(listed[0]["identifier"], error, false), nullptr);
    EXPECT_EQ(error, "Plugin failed to load: Audio Unit plugins cannot be loaded on this platform.");
    // Asking the format for Audio Units finds nothing.
    auto* format = local.formats().getFormat(0);
    ASSERT_EQ(format->getName(), "AudioUnit");
    juce::OwnedArray<juce::PluginDescription> found;
    format->findAllTypesForFile(found, "AudioUnit:Effects/aufx,mcon,Acme");
    EXPECT_TRUE(found.isEmpty());
    EXPECT_TRUE(format->searchPathsForPlugins(format->getDefaultLocationsToSearch(), true, false).isEmpty());
}

// A loader thread's creation runs on the message thread, only when the message
// loop runs; a loader told to stop gives up instead of waiting for a loop that
// will not run again, and the call posted for it does nothing when it comes late.
TEST_F(PluginDspTest, WorkForTheMessageThreadWaitsForItsLoopOrGivesUp) {
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    auto work = [&] {
        ranOn = std::this_thread::get_id();
        ++runs;
    };

    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_TRUE(PluginHost::onMessageThread(work, &stop));
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load()) << "ran without the message loop";
    for (int i = 0; i < 500 && !done.load(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    waiter.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(ranOn, mainThread);

    std::atomic<bool> gaveUp{false};
    std::thread stopped([&] { gaveUp = !PluginHost::onMessageThread(work, &stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    stopped.join(); // would never return if it waited for this thread's loop
    EXPECT_TRUE(gaveUp.load());
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(runs.load(), 1) << "the late call ran the abandoned work";
}

TEST(WideBusScratchTest, WidensWithZeroedChannelsOnlyWhenItFits) {
    std::vector<float> mono(16, 0.5f);
    float* ch[] = {mono.data()};
    WideBusScratch scratch;
    // Unprepared: the caller's channels only.
    EXPECT_EQ(scratch.wrap(ch, 1, 16).getNumChannels(), 1);

    scratch.prepare(4, 16);
    for (int pass = 0; pass < 2; ++pass) {
        auto wide = scratch.wrap(ch, 1, 16);
        ASSERT_EQ(wide.getNumChannels(), 4);
        EXPECT_EQ(wide.getReadPointer(0), mono.data());
        for (int c = 1; c < 4; ++c) {
            for (int i = 0; i < 16; ++i)
                ASSERT_EQ(wide.getSample(c, i), 0.0f) << "pass " << pass << " channel " << c;
            // What a plugin writes there is dropped: the next wrap clears it.
            wide.getWritePointer(c)[3] = 9.0f;
        }
    }
    // Longer than the scratch: no widening.
    std::vector<float> longer(32, 0.0f);
    float* longCh[] = {longer.data()};
    EXPECT_EQ(scratch.wrap(longCh, 1, 32).getNumChannels(), 1);
}

} // namespace
} // namespace quenlar::engine
