// The lookups over a Session value: finding clips among the active clips and
// the take lanes, the session's end and the clip order.

#include "engine/model/Session.h"

#include <gtest/gtest.h>

namespace quenlar::engine {
namespace {

// Builds a clip with only its id, start and length set; every other field keeps its default.
ClipRecord clip(const char* id, std::int64_t start, std::int64_t length) {
    ClipRecord c;
    c.id = id;
    c.timelineStartSample = start;
    c.lengthSamples = length;
    return c;
}

TEST(SessionLookupsTest, ClipHelpersFindOrderAndMeasure) {
    std::vector<ClipRecord> clips = {clip("a", 300, 10), clip("b", 100, 10), clip("c", 300, 10), clip("d", 100, 5)};
    // Expected order traced: starts 100 come before 300, and "b" stays ahead of "d" despite being
    // longer, so the sort compares starts alone and keeps input order among ties.
    sortClips(clips);
    std::vector<std::string> order;
    for (const auto& c : clips)
        order.push_back(c.id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "a", "c"}));   // equal starts keep their order

    Session session;
    EXPECT_EQ(sessionEndSample(session), 0);
    session.tracks.resize(2);
    session.tracks[0].clips = {clip("x", -50, 10)};
    // The clip ends at -50 + 10 = -40, yet the result stays 0, so the end never drops below zero.
    EXPECT_EQ(sessionEndSample(session), 0);   // every end negative
    session.tracks[1].clips = {clip("y", 100, 400), clip("z", 450, 20)};
    TrackRecord::TakeLaneRecord lane;
    lane.clips = {clip("parked", 10000, 10)};
    session.tracks[1].takeLanes.push_back(lane);
    // y ends at 100 + 400 = 500 and z at 450 + 20 = 470, so the larger wins; the take-lane clip
    // ending at 10010 is ignored.
    EXPECT_EQ(sessionEndSample(session), 500);   // parked clips do not count

    ClipRef ref;
    ASSERT_TRUE(findClip(session, "z", ref));
    EXPECT_EQ(ref.trackIndex, 1u);
    EXPECT_EQ(ref.clipIndex, 1u);
    // findClip searches active clips only, so a clip parked in a take lane is not found.
    EXPECT_FALSE(findClip(session, "parked", ref));
    EXPECT_EQ(findClipAnyLane(session, "parked"), &session.tracks[1].takeLanes[0].clips[0]);
    EXPECT_EQ(findClipAnyLane(session, "none"), nullptr);
}

TEST(SessionLookupsTest, TracksAndBusesByIdFirstWins) {
    Session session;
    session.tracks.resize(3);
    session.tracks[0].id = "t1";
    session.tracks[1].id = "t2";
    session.tracks[2].id = "t2";
    session.buses.resize(1);
    session.buses[0].id = "b1";
    // Track ids are duplicated here, so the lookup returns the lower index; ids are not matched
    // across tracks and buses.
    EXPECT_EQ(findTrack(session, "t2"), &session.tracks[1]);
    EXPECT_EQ(findTrack(session, "b1"), nullptr);
    const Session& view = session;
    EXPECT_EQ(findBus(view, "b1"), &session.buses[0]);
    EXPECT_EQ(findBus(view, "t1"), nullptr);
}

} // namespace
} // namespace quenlar::engine
