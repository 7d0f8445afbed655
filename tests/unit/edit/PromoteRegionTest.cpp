// Copies of a lane's clips cut to a region, as promotion and comping make them.
#include "engine/model/SaturatingArithmetic.h"
#include "engine/model/TakeLanes.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

using namespace quenlar::engine;

namespace {

ClipRecord laneClip(const std::string& id, std::int64_t start, std::int64_t length, std::int64_t offset) {
    ClipRecord c;
    c.id = id;
    c.timelineStartSample = start;
    c.lengthSamples = length;
    c.sourceOffsetSamples = offset;
    c.fadeInSamples = 11;
    c.fadeOutSamples = 13;
    c.muted = true;
    return c;
}

} // namespace

TEST(PromoteLaneRegion, CopiesAreCutToTheRegionWithNewIds) {
    TakeLane lane{"t:lane:2", "Take 2", {}};
    lane.clips.push_back(laneClip("a", 0, 100, 5));    // crosses the region's start
    lane.clips.push_back(laneClip("b", 120, 20, 0));   // inside
    lane.clips.push_back(laneClip("c", 180, 100, 40)); // crosses its end
    lane.clips.push_back(laneClip("d", 200, 10, 0));   // starts at its end: left out
    ClipRecord midi = laneClip("m", 50, 200, 0);
    midi.kind = "midi";
    midi.notes = {{"n1", 10, 500, 60, 90}, {"n2", 60, 5, 62, 90}, {"n3", 149, 1, 64, 90}, {"n4", 150, 1, 65, 90}};
    midi.ccs = {{"k1", 9, 1, 2}, {"k2", 50, 7, 100}};
    lane.clips.push_back(midi);

    int serial = 0;
    const auto ids = [&](const char* prefix) { return std::string(prefix) + "-" + std::to_string(++serial); };
    const std::vector<ClipRecord> copies = promoteLaneRegion(lane, 60, 200, ids);

    using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool>;
    std::vector<Row> rows;
    for (const ClipRecord& c : copies)
        rows.emplace_back(c.id, c.timelineStartSample, c.sourceOffsetSamples, c.lengthSamples, c.fadeInSamples,
                          c.fadeOutSamples, c.muted);
    // id, start, offset, length, fade-in (dropped when cut), fade-out (dropped when cut), muted
    const std::vector<Row> expected = {
        {"clip-1", 60, 65, 40, 0, 13, false},
        {"clip-2", 120, 0, 20, 11, 13, false},
        {"clip-3", 180, 40, 20, 11, 0, false},
        {"clip-4", 60, 10, 140, 0, 0, false},
    };
    EXPECT_EQ(rows, expected);

    // The MIDI copy keeps what starts inside [60, 200) on the timeline, relative to 60.
    const ClipRecord& m = copies.back();
    std::vector<std::tuple<std::int64_t, std::int64_t, int>> notes;
    for (const NoteRecord& n : m.notes)
        notes.emplace_back(n.startSample, n.lengthSamples, n.pitch);
    EXPECT_EQ(notes,
              (std::vector<std::tuple<std::int64_t, std::int64_t, int>>{{0, 500, 60}, {50, 5, 62}, {139, 1, 64}}));
    ASSERT_EQ(m.ccs.size(), 1u);
    EXPECT_EQ(std::make_tuple(m.ccs[0].timeSamples, m.ccs[0].controller), std::make_tuple(std::int64_t{40}, 7));
    for (const NoteRecord& n : m.notes)
        EXPECT_EQ(n.id.rfind("note-", 0), 0u) << n.id;
    EXPECT_EQ(m.ccs[0].id.rfind("cc-", 0), 0u);
    // The lane is left as it was.
    EXPECT_EQ(lane.clips.size(), 5u);
    EXPECT_EQ(lane.clips[0].lengthSamples, 100);
}

// A copy cut from far into a clip whose offset is near the position bound keeps
// its offset within the bound, as every stored position does (a load would
// hold it there, and undo would then give back another clip).
TEST(PromoteLaneRegion, OffsetsStayInThePositionRange) {
    const std::int64_t top = kMaxSamplePosition;
    TakeLane lane{"t:lane:2", "Take 2", {}};
    lane.clips.push_back(laneClip("far", 0, top, top - 10));
    int serial = 0;
    const auto ids = [&](const char* prefix) { return std::string(prefix) + "-" + std::to_string(++serial); };
    const std::vector<ClipRecord> copies = promoteLaneRegion(lane, 1000, 2000, ids);
    ASSERT_EQ(copies.size(), 1u);
    // top - 10 + 1000 lies past the bound: held to it.
    EXPECT_EQ(copies[0].sourceOffsetSamples, top);
    EXPECT_EQ(copies[0].lengthSamples, 1000);
}
