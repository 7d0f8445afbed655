// Mixer settings on records placed directly in the core: arming keeps a clean
// session clean, buses own automation modes like tracks, insert meters come
// from the live processor, and the strip meters follow the last publication.
#include "tests/support/EngineCoreTestAccess.h"

#include "bridge/ErrorCodes.h"
#include "engine/dsp/DspFactory.h"
#include "engine/dsp/IDsp.h"

#include <gtest/gtest.h>

namespace quenlar::engine {
namespace {

// Each test gets a fresh core, and records are pushed straight into its track and bus lists
// through the test access rather than through edit methods, so tests start from a known clean
// state.
class MixerSettingsTest : public ::testing::Test {
protected:
    // Declared before the core, so JUCE is initialised before the core is built and shut down only
    // after it is destroyed.
    juce::ScopedJuceInitialiser_GUI juce;
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};

    void placeTrack(const std::string& id) {
        TrackRecord track;
        track.id = id;
        track.name = id;
        access.tracks().push_back(track);
    }
    void placeBus(const std::string& id) {
        BusRecord bus;
        bus.id = id;
        bus.name = id;
        access.buses().push_back(bus);
    }
};

TEST_F(MixerSettingsTest, ArmingMovesTheRevisionButLeavesACleanSessionClean) {
    placeTrack("track-a");
    // Placing a record directly must not mark the session dirty, or the clean-session checks below
    // would prove nothing.
    ASSERT_FALSE(access.dirty());
    const std::uint64_t before = access.revision();
    std::string code, message;
    // An empty code after the call means the edit succeeded; message carries the reason otherwise.
    const json state = runEditRow(core, "setTrackArmed", {{"trackId", "track-a"}, {"armed", true}, {"inputChannel", 2}},
                                                 code, message);
    ASSERT_EQ(code, "") << message;
    // Arming is counted as a change by the revision, yet the session, autosave and returned
    // metadata all stay clean.
    EXPECT_EQ(access.revision(), before + 1);
    EXPECT_FALSE(access.dirty());
    EXPECT_FALSE(access.autosaveDirty());
    EXPECT_EQ(state["metadata"]["dirty"], false);
    EXPECT_TRUE(access.tracks()[0].armed);
    EXPECT_EQ(access.tracks()[0].inputChannel, 2);

    // Beyond int, the channel saturates.
    runEditRow(core, "setTrackArmed", {{"trackId", "track-a"}, {"armed", true}, {"inputChannel", 1LL << 40}}, code, message);
    // 1 << 40 is 1099511627776, above int's 2147483647, so the stored channel is expected to clamp
    // to that maximum.
    EXPECT_EQ(access.tracks()[0].inputChannel, std::numeric_limits<int>::max());
}

TEST_F(MixerSettingsTest, BusesOwnAutomationModes) {
    placeBus("bus-1");
    std::string code, message;
    json state = runMethod(core, "transport.setAutomationMode", {{"ownerId", "bus-1"}, {"mode", "off"}}, code, message);
    ASSERT_EQ(code, "") << message;
    // The bus gets an entry only while its mode is not "read"; switching back to "read" removes
    // it, leaving an empty map.
    EXPECT_EQ(state["automationModes"], (json{{"bus-1", "off"}}));
    state = runMethod(core, "transport.setAutomationMode", {{"ownerId", "bus-1"}, {"mode", "read"}}, code, message);
    EXPECT_EQ(state["automationModes"], json::object());
}

TEST_F(MixerSettingsTest, InsertMeterAnswersTheLiveProcessorsMeter) {
    access.liveInstances()["insert-comp"] = createDsp("compressor");
    access.liveInstances()["insert-gain"] = createDsp("gain");
    // Guards that the factory knows both processor names before their meters are queried.
    ASSERT_TRUE(access.liveInstances()["insert-comp"]);
    ASSERT_TRUE(access.liveInstances()["insert-gain"]);
    std::string code, message;
    const json comp = runMethod(core, "session.getInsertMeter", {{"insertId", "insert-comp"}}, code, message);
    ASSERT_EQ(code, "") << message;
    // The reply is the processor's own meter() output: a non-empty object for the compressor, an
    // empty object for gain, with no error in either case.
    EXPECT_EQ(comp, access.liveInstances()["insert-comp"]->meter());
    EXPECT_TRUE(comp.is_object());
    EXPECT_FALSE(comp.empty());
    EXPECT_EQ(runMethod(core, "session.getInsertMeter", {{"insertId", "insert-gain"}}, code, message), json::object());
    EXPECT_EQ(code, "");
}

TEST_F(MixerSettingsTest, StripMetersFollowTheLastPublication) {
    EXPECT_EQ(core.meters().mixerMeters(), json::object()); // nothing published yet
    std::string code, message;
    // Changing the solo mode publishes meters; with no tracks or buses, only master appears, with
    // two zero values.
    runMethod(core, "transport.setSoloMode", {{"mode", "afl"}}, code, message); // publishes
    EXPECT_EQ(core.meters().mixerMeters(), (json{{"master", {0.0, 0.0}}}));

    placeTrack("track-a");
    placeBus("bus-1");
    // The next publication picks up the newly placed track and bus alongside master.
    runMethod(core, "transport.setLowLatencyMonitor", {{"enabled", true}}, code, message); // publishes
    EXPECT_EQ(core.meters().mixerMeters(),
              (json{{"track-a", {0.0, 0.0}}, {"bus-1", {0.0, 0.0}}, {"master", {0.0, 0.0}}}));
}

} // namespace
} // namespace quenlar::engine
