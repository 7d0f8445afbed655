// What the track and clip commands do inside the core that the protocol does not
// show: the transport reset of "session.clear", the undo entries each command
// records (and failures do not), and the clip helpers other commands use.

#include "tests/unit/assets/AssetFixtures.h"

#include "engine/engine_core/EngineCore.h"

#include <gtest/gtest.h>

namespace quenlar::engine {

// Reaches the members these tests set up or read; the core befriends this name.
struct EngineCoreTestAccess {
    explicit EngineCoreTestAccess(EngineCore& c) : core(c) {}
    TransportRunState& transportRun() { return core.transportRun; }
    std::atomic<std::int64_t>& transportPosition() { return core.transportPosition; }
    std::atomic<std::int64_t>& loopStart() { return core.loopStart; }
    std::atomic<std::int64_t>& loopEnd() { return core.loopEnd; }
    std::atomic<bool>& loopEnabled() { return core.loopEnabled; }
    std::vector<HistoryEntry>& undoStack() { return core.undoStack; }
    std::vector<HistoryEntry>& redoStack() { return core.redoStack; }
    int& batchDepth() { return core.batchDepth; }
    std::vector<TrackRecord>& tracks() { return core.tracks; }
    std::mutex& coreMutex() { return core.coreMutex; }
    std::vector<std::string> undoLabels() const {
        std::vector<std::string> labels;
        for (const HistoryEntry& entry : core.undoStack)
            labels.push_back(entry.label);
        return labels;
    }
    EngineCore& core;
};

namespace {

using namespace testing;
using nlohmann::json;

class EngineCoreTracksTest : public ::testing::Test {
protected:
    std::string addTrack(const json& params = json::object()) {
        std::string code, message;
        const json state = core.sessionAddTrack(params, code, message);
        EXPECT_TRUE(code.empty()) << message;
        return state.value("trackId", std::string());
    }

    TempDir cache;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", cache.path()};
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
};

TEST_F(EngineCoreTracksTest, ClearStopsTheTransportAtZeroWithTheLoopOff) {
    access.transportRun().play();
    access.transportPosition() = 123456;
    access.loopStart() = 1000;
    access.loopEnd() = 5000;
    access.loopEnabled() = true;
    core.sessionClear();
    EXPECT_FALSE(access.transportRun().playing());
    EXPECT_EQ(access.transportPosition().load(), 0);
    EXPECT_EQ(access.loopStart().load(), 0);
    EXPECT_EQ(access.loopEnd().load(), 0);
    EXPECT_FALSE(access.loopEnabled().load());
}

TEST_F(EngineCoreTracksTest, SuccessfulCommandsRecordOneUndoEntryAndFailuresNone) {
    TempDir files;
    const auto wav = files.file("a.wav");
    writeWav(wav, 44100, {sine(440, 44100, 100, 0.5f)}, false);

    access.redoStack().push_back(HistoryEntry{"Something undone", json()});
    const std::string track = addTrack();
    EXPECT_TRUE(access.redoStack().empty());

    std::string code, message;
    core.sessionAddClip({{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 0}}, code, message);
    ASSERT_TRUE(code.empty()) << message;

    const std::vector<json> failures = {
        {{"trackId", track}, {"filePath", files.file("missing.wav")}, {"timelineStartSample", 0}},
        {{"trackId", "nope"}, {"filePath", wav}, {"timelineStartSample", 0}},
    };
    for (const json& params : failures) {
        code.clear();
        core.sessionAddClip(params, code, message);
        EXPECT_FALSE(code.empty());
    }
    code.clear();
    core.sessionAddTrack({{"instrument", "reverb"}}, code, message);
    EXPECT_EQ(code, "QNL-SESSION-0006");

    core.sessionClear();
    EXPECT_EQ(access.undoLabels(), (std::vector<std::string>{"Add track", "Add clip", "New project"}));

    // Inside a batch the batch's own entry stands for every operation.
    access.batchDepth() = 1;
    addTrack();
    core.sessionClear();
    access.batchDepth() = 0;
    EXPECT_EQ(access.undoStack().size(), 3u);

    // The stack keeps the newest 100.
    for (int i = 0; i < 105; ++i)
        addTrack();
    EXPECT_EQ(access.undoStack().size(), 100u);
    EXPECT_EQ(access.undoLabels().front(), "Add track");
}

TEST_F(EngineCoreTracksTest, ClipHelpersFindOrderAndMeasure) {
    auto clip = [](const char* id, std::int64_t start, std::int64_t length) {
        ClipRecord c;
        c.id = id;
        c.timelineStartSample = start;
        c.lengthSamples = length;
        return c;
    };
    std::vector<ClipRecord> clips = {clip("a", 300, 10), clip("b", 100, 10), clip("c", 300, 10), clip("d", 100, 5)};
    EngineCore::sortClips(clips);
    std::vector<std::string> order;
    for (const auto& c : clips)
        order.push_back(c.id);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "d", "a", "c"}));   // equal starts keep their order

    std::lock_guard lock(access.coreMutex());
    EXPECT_EQ(core.sessionEndSampleLocked(), 0);
    access.tracks().resize(2);
    access.tracks()[0].clips = {clip("x", -50, 10)};
    EXPECT_EQ(core.sessionEndSampleLocked(), 0);   // every end negative
    access.tracks()[1].clips = {clip("y", 100, 400), clip("z", 450, 20)};
    TrackRecord::TakeLaneRecord lane;
    lane.clips = {clip("parked", 10000, 10)};
    access.tracks()[1].takeLanes.push_back(lane);
    EXPECT_EQ(core.sessionEndSampleLocked(), 500);   // parked clips do not count

    EngineCore::ClipRef ref;
    ASSERT_TRUE(core.findClipLocked("z", ref));
    EXPECT_EQ(ref.trackIndex, 1u);
    EXPECT_EQ(ref.clipIndex, 1u);
    EXPECT_FALSE(core.findClipLocked("parked", ref));
    EXPECT_EQ(core.findClipAnyLaneLocked("parked"), &access.tracks()[1].takeLanes[0].clips[0]);
    EXPECT_EQ(core.findClipAnyLaneLocked("none"), nullptr);
}

} // namespace
} // namespace quenlar::engine
