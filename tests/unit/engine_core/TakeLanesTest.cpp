// Take lanes and range carving on track records placed directly.
#include "engine/engine_core/EngineCore.h"
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using quenlar::engine::ClipRecord;
using quenlar::engine::EngineCore;
using quenlar::engine::EngineCoreTestAccess;
using quenlar::engine::NoteRecord;
using quenlar::engine::TrackRecord;

namespace {

ClipRecord clipAt(const std::string& id, std::int64_t start, std::int64_t length) {
    ClipRecord clip;
    clip.id = id;
    clip.timelineStartSample = start;
    clip.lengthSamples = length;
    clip.fadeInSamples = 10;
    clip.fadeOutSamples = 20;
    return clip;
}

std::vector<std::string> laneIds(const TrackRecord& track) {
    std::vector<std::string> ids;
    for (const auto& lane : track.takeLanes)
        ids.push_back(lane.id + "|" + lane.name);
    return ids;
}

// A track "t" with one clip "a" and no lanes.
struct TakeLanes : ::testing::Test {
    TakeLanes() {
        track.id = "t";
        track.clips = {clipAt("a", 0, 100)};
    }
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
    TrackRecord track;
};

} // namespace

TEST_F(TakeLanes, AddingToATrackWithoutLanesMakesTheImpliedLaneReal) {
    EXPECT_EQ(access.addTakeLane(track, ""), "t:lane:2");
    EXPECT_EQ(access.addTakeLane(track, "Vocal"), "t:lane:3");
    EXPECT_EQ(laneIds(track), (std::vector<std::string>{"t:lane:1|Take 1", "t:lane:2|Take 2", "t:lane:3|Vocal"}));
    // The new lanes are parked; the clips stay the track's, on the first lane.
    EXPECT_EQ(track.activeTakeLaneId, "t:lane:1");
    ASSERT_EQ(track.clips.size(), 1u);
    for (const auto& lane : track.takeLanes)
        EXPECT_TRUE(lane.clips.empty());
}

TEST_F(TakeLanes, NumbersSkipThoseInUse) {
    track.takeLanes = {{"t:lane:1", "Take 1", {}}, {"t:lane:3", "Take 3", {}}};
    track.activeTakeLaneId = "t:lane:1";
    // Two lanes: 3 is the count plus one, but taken.
    EXPECT_EQ(access.addTakeLane(track, ""), "t:lane:4");
    EXPECT_EQ(track.takeLanes.back().name, "Take 4");
}

TEST_F(TakeLanes, ActivationSwapsTheClipsOfTheLanes) {
    const std::string second = access.addTakeLane(track, "");
    track.takeLanes.back().clips = {clipAt("b", 50, 10)};

    EXPECT_TRUE(access.activateTakeLane(track, second));
    EXPECT_EQ(track.activeTakeLaneId, second);
    ASSERT_EQ(track.clips.size(), 1u);
    EXPECT_EQ(track.clips[0].id, "b");
    EXPECT_TRUE(track.takeLanes[1].clips.empty());
    ASSERT_EQ(track.takeLanes[0].clips.size(), 1u);
    EXPECT_EQ(track.takeLanes[0].clips[0].id, "a");

    // The active lane again, and a lane that does not exist: nothing moves.
    EXPECT_TRUE(access.activateTakeLane(track, second));
    EXPECT_FALSE(access.activateTakeLane(track, "t:lane:9"));
    EXPECT_EQ(track.activeTakeLaneId, second);
    EXPECT_EQ(track.clips[0].id, "b");
}

TEST(CarveRange, CutsTheSpanOutOfTheActiveClips) {
    // (clip start, length, carve start, carve end) -> pieces (start, length, source offset, fade-in, fade-out, same id)
    using Piece = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool>;
    struct Case {
        std::int64_t start, length, a, b;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {0, 1000, 100, 200, {{0, 100, 0, 10, 0, true}, {200, 800, 200, 0, 20, false}}},
        {100, 100, 0, 1000, {}},                                // inside the span: gone
        {0, 100, 100, 200, {{0, 100, 0, 10, 20, true}}},        // touches the span at its end: untouched
        {200, 100, 100, 200, {{200, 100, 0, 10, 20, true}}},    // starts where the span ends: untouched
        {150, 100, 100, 200, {{200, 50, 50, 0, 20, false}}},    // only the part after the span stays
        {50, 100, 100, 200, {{50, 50, 0, 10, 0, true}}},        // only the part before the span stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start << "+" << c.length << " carve " << c.a << ".." << c.b);
        EngineCore core(nullptr);
        EngineCoreTestAccess access(core);
        TrackRecord track;
        track.id = "t";
        track.clips = {clipAt("c", c.start, c.length)};
        access.carveRange(track, c.a, c.b);
        std::vector<Piece> got;
        for (const ClipRecord& clip : track.clips)
            got.emplace_back(clip.timelineStartSample, clip.lengthSamples, clip.sourceOffsetSamples,
                             clip.fadeInSamples, clip.fadeOutSamples, clip.id == "c");
        EXPECT_EQ(got, c.pieces);
    }
}

TEST(CarveRange, MidiPiecesKeepTheNotesThatStartInThem) {
    EngineCore core(nullptr);
    EngineCoreTestAccess access(core);
    TrackRecord track;
    track.id = "t";
    ClipRecord clip = clipAt("m", 0, 1000);
    clip.kind = "midi";
    clip.notes = {{"n1", 50, 500, 60, 100}, {"n2", 150, 10, 61, 100}, {"n3", 250, 10, 62, 100}};
    clip.ccs = {{"c1", 20, 7, 1}, {"c2", 120, 7, 2}, {"c3", 300, 7, 3}};
    track.clips = {clip, clipAt("later", 2000, 10)};

    access.carveRange(track, 100, 200);
    ASSERT_EQ(track.clips.size(), 3u);
    const ClipRecord& left = track.clips[0];
    const ClipRecord& right = track.clips[1];
    EXPECT_EQ(track.clips[2].id, "later");
    ASSERT_EQ(left.notes.size(), 1u);
    EXPECT_EQ(left.notes[0].id, "n1");
    EXPECT_EQ(left.notes[0].lengthSamples, 500); // notes are not shortened
    ASSERT_EQ(left.ccs.size(), 1u);
    EXPECT_EQ(left.ccs[0].id, "c1");
    ASSERT_EQ(right.notes.size(), 1u);
    EXPECT_EQ(right.notes[0].id, "n3");
    EXPECT_EQ(right.notes[0].startSample, 50);
    ASSERT_EQ(right.ccs.size(), 1u);
    EXPECT_EQ(right.ccs[0].timeSamples, 100);
}
