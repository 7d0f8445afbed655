// Publication from the core: meter order, the hardware pair mask, batches, the
// pruning of live state, the block path's mark once blocks stop, and the
// commands that publish after changing the session.

#include "tests/unit/assets/AssetFixtures.h"
#include "tests/support/EngineCoreTestAccess.h"
#include "tests/unit/render/RecordFixtures.h"

#include "engine/render/AutomationCurve.h"
#include "engine/render/FaderRamp.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenlar::engine {
namespace {

using fixtures::track;

class PublicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener is installed before any publication, so the report from the first
        // publication is captured in `reported`.
        core.setOutputPairsListener([this](unsigned mask) { reported.push_back(mask); });
    }

    testing::TempDir cacheDir;
    // Members are built in declaration order, so `cacheDir.path()` already exists when the cache
    // variable is pointed at it.
    testing::ScopedEnv cacheEnv{"QUENLAR_CACHE_DIR", cacheDir.path()};
    EngineCore core{nullptr};
    // `access` is declared after `core` and wraps it, so `core` is fully built before any test
    // reaches into it.
    EngineCoreTestAccess access{core};
    std::vector<unsigned> reported;
};

// Y outputs to X, so X must be processed after Y even though X is listed first. Meters follow
// tracks in session order, then buses in processing order, then the master.
TEST_F(PublicationTest, MeterOwnersAreTracksThenBusesInProcessingOrderThenTheMaster) {
    access.tracks() = {track("A", "Y"), track("B")};
    BusRecord y;
    y.id = "Y";
    y.output = "X";
    BusRecord x;
    x.id = "X";
    access.buses() = {x, y};
    access.publish();
    // The order is A and B in session order, then Y before X because Y feeds X, then master last.
    EXPECT_EQ(access.meterIds(), (std::vector<std::string>{"A", "B", "Y", "X", "master"}));
    EXPECT_EQ(access.published().tracks.size(), 2u);
}

// A hardware output "hw:N" sets bit N/2 of the mask. For example, "hw:4" gives 1<<2, "hw:14" gives
// 1<<7 and "hw:0" gives 1<<0. A report is expected only when the mask differs from the last one,
// apart from the first publication.
TEST_F(PublicationTest, TheListenerHearsOfEveryChangeOfTheUsedHardwarePairs) {
    access.publish();
    EXPECT_EQ(reported, (std::vector<unsigned>{0u})) << "the first publication always reports";

    access.tracks() = {track("T", "hw:4"), track("U")};
    access.publish();
    // This second publication leaves the pairs unchanged, so it must add no report.
    access.publish();
    EXPECT_EQ(reported, (std::vector<unsigned>{0u, 1u << 2}));

    BusRecord b;
    b.id = "B";
    b.output = "hw:14";
    access.buses() = {b};
    access.tracks()[1].output = "hw:0";
    access.publish();
    // Track T on hw:4, track U on hw:0 and bus B on hw:14 give 4 | 1 | 128 = 133.
    EXPECT_EQ(reported.back(), (1u << 0) | (1u << 2) | (1u << 7));

    access.buses().clear();
    access.tracks() = {track("T")};
    access.publish();
    EXPECT_EQ(reported.back(), 0u);
    // There are four reports in all: the initial 0, 1<<2, the three-bit mask and the final 0. The
    // repeated publication added none.
    EXPECT_EQ(reported.size(), 4u);
}

TEST_F(PublicationTest, NothingIsPublishedWhileABatchIsOpen) {
    access.publish();
    access.tracks() = {track("T")};
    // A batch is opened by setting the depth directly. Any nonzero depth must suppress
    // publication, so the graph from the first publish, which has no tracks, stays visible.
    access.batchDepth() = 1;
    access.publish();
    EXPECT_TRUE(access.published().tracks.empty());
    access.batchDepth() = 0;
    access.publish();
    EXPECT_EQ(access.published().tracks.size(), 1u);
}

TEST_F(PublicationTest, ARemovedInsertLivesUntilTheLastGraphHoldingItIsFreed) {
    TrackRecord t = track("T");
    InsertRecord gain;
    gain.id = "ins";
    gain.type = "gain";
    t.inserts = {gain};
    access.tracks() = {t};
    access.publish();
    // A weak pointer observes the processor without extending its lifetime, so `expired()` shows
    // when the last graph holding it is gone.
    std::weak_ptr<IDsp> processor = access.liveInstances()["ins"];
    ASSERT_FALSE(processor.expired());

    // A block is playing the graph that holds the processor when it is removed.
    access.graphHolder().acquire();
    access.tracks()[0].inserts.clear();
    access.publish();
    EXPECT_EQ(access.liveInstances().count("ins"), 0u);
    EXPECT_EQ(access.heldSettings().count("ins"), 0u);
    EXPECT_FALSE(processor.expired()) << "the retired graph still holds it";
    EXPECT_EQ(access.graphHolder().retiredCount(), 1u);

    // Stopping blocks clears the block path's mark. The following publication can then free the
    // retired graph and, with it, the last reference to the processor.
    core.blocksStopped();
    access.publish();
    EXPECT_TRUE(processor.expired());
    EXPECT_EQ(access.graphHolder().retiredCount(), 0u);
}

TEST_F(PublicationTest, ASettingALaneLeftGoesBackToItsRecordOnceNoGraphWithTheLaneCanPlay) {
    TrackRecord t = track("T");
    InsertRecord gain;
    gain.id = "ins";
    gain.type = "gain";
    gain.params = {{"gainDb", 0.0}};
    t.inserts = {gain};
    access.tracks() = {t};
    LaneRecord lane;
    lane.id = "lane";
    lane.ownerId = "T";
    lane.param = "insert:ins:gainDb";
    lane.points = {AutomationPoint{0, -20.0f}};
    access.automationLanes() = {lane};
    access.publish();
    const std::shared_ptr<IDsp> processor = access.liveInstances()["ins"];
    ASSERT_TRUE(processor);
    // This reads the value the processor currently holds, not the record's value.
    const auto heldDb = [&] { return processor->params()["gainDb"].get<double>(); };

    // A block plays the graph with the lane, which sets the value.
    const GraphSnapshot& playing = access.graphHolder().acquire();
    ASSERT_EQ(playing.insertAutomation.size(), 1u);
    // This stands in for the block path applying the lane's curve at sample 0, which sets the held
    // value to -20 dB.
    processor->setParam("gainDb", playing.insertAutomation[0].curve->valueAt(0));
    ASSERT_DOUBLE_EQ(heldDb(), -20.0);

    // The lane goes while that block may still set it: the record's value waits.
    access.automationLanes().clear();
    access.publish();
    EXPECT_EQ(access.graphHolder().retiredCount(), 1u);
    EXPECT_DOUBLE_EQ(heldDb(), -20.0);
    // The retired graph with the lane is still counted as playable, so following plugins must not
    // yet restore the record's 0 dB.
    core.followPlugins();
    EXPECT_DOUBLE_EQ(heldDb(), -20.0) << "the graph with the lane may still play";

    // The block path moves on to the graph without the lane.
    access.graphHolder().acquire();
    core.followPlugins();
    EXPECT_EQ(access.graphHolder().retiredCount(), 0u);
    EXPECT_DOUBLE_EQ(heldDb(), 0.0);
    // This clears the block path's mark left by the acquires before the test ends.
    core.blocksStopped();
}

TEST_F(PublicationTest, OnceBlocksStopEveryPublicationFreesWhatItReplaced) {
    access.publish();
    // This leaves the block path's mark on the current graph, as a last block before the device
    // stopped would.
    access.graphHolder().acquire(); // the last block before the device stopped
    core.blocksStopped();
    // With the mark left behind, each of these would give up after its bounded
    // wait and keep the replaced graphs.
    for (int i = 0; i < 3; ++i) {
        access.tracks().push_back(track("T" + std::to_string(i)));
        // Each publication replaces a graph that no block holds. It must free that graph at once,
        // with nothing left retired.
        access.publish();
        EXPECT_EQ(access.graphHolder().retiredCount(), 0u);
    }
}

TEST_F(PublicationTest, RemovingAnOwnerDropsItsRampAndSuspendStateOnly) {
    access.tracks() = {track("A"), track("B")};
    BusRecord bus;
    bus.id = "X";
    access.buses() = {bus};
    access.publish();
    // Ramp and suspend state are kept per owner id and shared by pointer. The copies taken here
    // let the test check that the survivors are the same objects after A goes.
    const auto rampB = access.faderRamps()["B"];
    const auto suspendB = access.suspendStates()["B"];
    const auto rampX = access.faderRamps()["X"];
    ASSERT_TRUE(rampB && suspendB && rampX);
    // The gain is set to a value the ramp has reached, so the test can show that the new graph
    // carries it on.
    rampB->gain.store(0.5f);
    rampB->valid.store(true);

    access.tracks().erase(access.tracks().begin());
    access.publish();
    EXPECT_EQ(access.faderRamps().count("A"), 0u);
    EXPECT_EQ(access.suspendStates().count("A"), 0u);
    EXPECT_EQ(access.faderRamps()["B"], rampB);
    EXPECT_EQ(access.suspendStates()["B"], suspendB);
    EXPECT_EQ(access.faderRamps()["X"], rampX);
    // The master's ramp stays even though "master" is no owner record.
    EXPECT_EQ(access.faderRamps().count("master"), 1u);
    const GraphSnapshot& g = access.published();
    ASSERT_EQ(g.tracks.size(), 1u);
    EXPECT_EQ(g.tracks[0].ramp, rampB);
    EXPECT_EQ(g.tracks[0].ramp->gain.load(), 0.5f) << "playback continues from the gain already reached";
}

TEST_F(PublicationTest, SessionCommandsPublishWhatTheyChanged) {
    std::string code, message;
    // A command succeeds when `code` comes back empty; `message` explains a failure. The returned
    // state carries the new track's id.
    json state = runEditRow(core, "addTrack", json{{"instrument", "synth"}, {"name", "keys"}}, code, message);
    ASSERT_TRUE(code.empty()) << message;
    const std::string trackId = state["trackId"];
    {
        const GraphSnapshot& g = access.published();
        ASSERT_EQ(g.tracks.size(), 1u);
        EXPECT_EQ(g.tracks[0].id, trackId);
        EXPECT_TRUE(g.tracks[0].instrument);
    }

    const std::string wav = cacheDir.file("tone.wav");
    // This writes one buffer of 4410 frames at 44.1 kHz, so the clip's expected length is 4410
    // samples.
    testing::writeWav(wav, 44100.0, {testing::sine(440.0, 44100.0, 4410, 0.5f)}, false);
    state = runEditRow(core, "addClip", json{{"trackId", trackId}, {"filePath", wav}, {"timelineStartSample", 100}}, code,
                                message);
    ASSERT_TRUE(code.empty()) << message;
    {
        const GraphSnapshot& g = access.published();
        ASSERT_EQ(g.tracks[0].clips.size(), 1u);
        EXPECT_EQ(g.tracks[0].clips[0].timelineStartSample, 100);
        EXPECT_EQ(g.tracks[0].clips[0].lengthSamples, 4410);
        EXPECT_TRUE(g.tracks[0].clips[0].asset);
    }

    // Clearing the session must publish an empty graph and drop the instrument instance made for
    // the removed track.
    runMethod(core, "session.clear");
    EXPECT_TRUE(access.published().tracks.empty());
    EXPECT_TRUE(access.liveInstances().empty()) << "the instrument went with its track";
}

} // namespace
} // namespace quenlar::engine
