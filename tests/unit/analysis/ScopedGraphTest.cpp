// Scoping an analysis graph to chosen tracks, and resetting its processors.

#include "engine/analysis/ScopedGraph.h"
#include "engine/render/ChainSuspendState.h"
#include "engine/render/FaderRamp.h"
#include "engine/render/GraphSnapshot.h"
#include "tests/unit/render/TestDsp.h"

#include <gtest/gtest.h>

namespace quenlar::engine {
namespace {

using testing::TestDsp;

// Three tracks ("a" muted, "b" soloed, "c"), one bus and the master, each with
// running state and one processor; the session listens in after-fader mode.
GraphSnapshot baseGraph() {
    GraphSnapshot g;
    g.soloMode = 1;
    for (const char* id : {"a", "b", "c"}) {
        RenderTrack t;
        t.id = id;
        t.ramp = std::make_shared<FaderRamp>();
        // A non-zero gain lets the scoped copies show that their ramps start zeroed instead of
        // copying 0.5.
        t.ramp->gain = 0.5f;
        t.suspend = std::make_shared<ChainSuspendState>();
        t.inserts.push_back(std::make_shared<TestDsp>());
        t.instrument = std::make_shared<TestDsp>(0, true);
        g.tracks.push_back(std::move(t));
    }
    g.tracks[0].mute = true;
    g.tracks[1].solo = true;
    RenderBus bus;
    bus.id = "bus";
    bus.ramp = std::make_shared<FaderRamp>();
    bus.inserts.push_back(std::make_shared<TestDsp>());
    // The bus gets no suspend state, which is why its scoped copy has none.
    g.buses.push_back(std::move(bus));
    g.masterRamp = std::make_shared<FaderRamp>();
    g.masterSuspend = std::make_shared<ChainSuspendState>();
    g.masterChain.push_back(std::make_shared<TestDsp>());
    return g;
}

TEST(ScopedGraph, ListedTracksPlaySoloInPlaceWithFreshRunningState) {
    struct Case {
        std::string name;
        std::vector<std::string> ids;
        bool unmute;
        std::uint8_t soloMode;
        std::vector<bool> solo, mute;
    };
    // Empty ids keep the session's solo and mute flags and solo mode 1. Any list solos exactly the
    // listed known tracks and sets solo mode 0. A listed muted track stays muted unless `unmute`
    // is set. Unknown ids are ignored while at least one id matches.
    const Case cases[] = {
        {"whole mix keeps the session's flags", {}, false, 1, {false, true, false}, {true, false, false}},
        {"one track", {"c"}, false, 0, {false, false, true}, {true, false, false}},
        {"a muted track stays muted", {"a", "c"}, false, 0, {true, false, true}, {true, false, false}},
        {"unless unmuted", {"a", "c"}, true, 0, {true, false, true}, {false, false, false}},
        {"unknown ids beside a known one", {"x", "b", "y"}, false, 0, {false, true, false}, {true, false, false}},
    };
    // One base serves every case, so a change made by scopeSnapshot would leak into later cases.
    // The checks after the loop confirm it stays as built.
    const GraphSnapshot base = baseGraph();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string code, message;
        const auto scoped = scopeSnapshot(base, c.ids, c.unmute, code, message);
        ASSERT_NE(scoped, nullptr);
        // Success leaves the error code empty. Only a refusal fills `code` and `message`.
        EXPECT_TRUE(code.empty());
        EXPECT_EQ(scoped->soloMode, c.soloMode);
        for (std::size_t i = 0; i < 3; ++i) {
            const RenderTrack& t = scoped->tracks[i];
            EXPECT_EQ(t.solo, c.solo[i]) << t.id;
            EXPECT_EQ(t.mute, c.mute[i]) << t.id;
            // Processors are shared; running state is not, and starts zeroed.
            EXPECT_EQ(t.inserts[0], base.tracks[i].inserts[0]);
            ASSERT_TRUE(t.ramp && t.suspend);
            EXPECT_NE(t.ramp, base.tracks[i].ramp);
            EXPECT_NE(t.suspend, base.tracks[i].suspend);
            // Fresh running state: the ramp is not yet valid and its gain is 0, even though the
            // base ramp holds 0.5.
            EXPECT_FALSE(t.ramp->valid.load());
            EXPECT_EQ(t.ramp->gain.load(), 0.0f);
        }
        EXPECT_NE(scoped->buses[0].ramp, base.buses[0].ramp);
        EXPECT_EQ(scoped->buses[0].suspend, nullptr); // none to renew
        EXPECT_NE(scoped->masterRamp, base.masterRamp);
        EXPECT_NE(scoped->masterSuspend, base.masterSuspend);
    }
    // The base is untouched.
    EXPECT_EQ(base.soloMode, 1);
    EXPECT_TRUE(base.tracks[0].mute);
    EXPECT_TRUE(base.tracks[1].solo);
}

TEST(ScopedGraph, NoListedTrackInTheSessionIsRefused) {
    // A populated graph and an empty snapshot with no tracks are both refused with the same code
    // and message. In both, none of the listed ids matches a track.
    for (const GraphSnapshot& base : {baseGraph(), GraphSnapshot{}}) {
        std::string code, message;
        EXPECT_EQ(scopeSnapshot(base, {"x", "y"}, true, code, message), nullptr);
        EXPECT_EQ(code, "QNL-SESSION-0001");
        EXPECT_EQ(message, "None of those trackIds are in the session; trackIds must come from session.getState.");
    }
}

TEST(ScopedGraph, ResetReachesEveryProcessorBypassedOrNot) {
    GraphSnapshot g = baseGraph();
    // Track c's insert is bypassed; the reset must reach it anyway.
    g.tracks[2].inserts[0]->bypassed = true;
    resetSnapshotDsp(g);
    // The list gathers eight processors: three instruments, three track inserts, the bus insert
    // and the master chain's one.
    std::vector<const IDsp*> all;
    for (const RenderTrack& t : g.tracks) {
        all.push_back(t.instrument.get());
        all.push_back(t.inserts[0].get());
    }
    all.push_back(g.buses[0].inserts[0].get());
    all.push_back(g.masterChain[0].get());
    // Each processor is a distinct object, so a count of exactly one means none is skipped and
    // none is reset twice.
    for (const IDsp* dsp : all)
        EXPECT_EQ(static_cast<const TestDsp*>(dsp)->resets, 1);
}

} // namespace
} // namespace quenlar::engine
