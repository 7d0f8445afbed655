// What the track and clip commands do inside the core that the protocol does not
// show: the transport reset of "session.clear", the undo entries each command
// records (and failures do not), and the clip helpers other commands use.

#include "tests/unit/assets/AssetFixtures.h"

#include "bridge/ErrorCodes.h"
#include "engine/model/AudioAsset.h"
#include "engine/engine_core/EngineCore.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/RenderClip.h"
#include "engine/render/RenderTrack.h"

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
    bool& dirty() { return core.dirty; }
    bool& autosaveDirty() { return core.autosaveDirty; }
    std::uint64_t revision() const { return core.revision.load(); }
    std::map<std::string, std::shared_ptr<const AudioAsset>>& assetCache() { return core.assetCache; }
    // The graph the block path would take now (valid until the next publication);
    // the block path's mark is withdrawn at once.
    const GraphSnapshot& currentGraph() {
        const GraphSnapshot& graph = core.graphHolder.acquire();
        core.graphHolder.withdrawMark();
        return graph;
    }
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

TEST_F(EngineCoreTracksTest, FailedCommandsLeaveRecordsHistoryDirtyFlagsAndRevision) {
    TempDir files;
    const auto wav = files.file("a.wav");
    writeWav(wav, 44100, {sine(440, 44100, 100, 0.5f)}, false);
    writeBytes(files.file("text.wav"), {'n', 'o', 'p', 'e'});
    const std::string track = addTrack();
    std::string code, message;
    core.sessionAddClip({{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 0}}, code, message);
    ASSERT_TRUE(code.empty()) << message;

    // As after a save: a clean session with a track and a clip.
    access.dirty() = false;
    access.autosaveDirty() = false;
    const std::uint64_t revision = access.revision();
    const json before = core.sessionGetState();
    const auto labels = access.undoLabels();

    const json clip = {{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 0}};
    auto clipWith = [&clip](const char* key, const json& value) {
        json params = clip;
        params[key] = value;
        return params;
    };
    const struct {
        bool addClip;
        json params;
        const char* code;
    } failures[] = {
        {false, {{"name", 1}}, errors::kBadParams},
        {false, {{"channels", 3}}, errors::kBadParams},
        {false, {{"instrument", "compressor"}}, errors::kForbidden},
        {false, {{"midiClip", {{"timelineStartSample", 0}, {"lengthSamples", 1}, {"notes", json::array()}}}},
         errors::kBadParams},
        {false, {{"gain", 1e39}}, errors::kBadParams},
        {false, {{"instrument", "plugin:com.example.Missing"}}, errors::kPluginInstrument},
        {true, json::object(), errors::kBadParams},
        {true, {{"trackId", "nope"}, {"filePath", wav}, {"timelineStartSample", 0}}, errors::kUnknownId},
        {true, clipWith("filePath", ""), errors::kBadParams},
        {true, clipWith("gain", -1e39), errors::kBadParams},
        {true, clipWith("filePath", files.file("missing.wav")), errors::kFileNotFound},
        {true, clipWith("filePath", files.file("text.wav")), errors::kUnreadableAudio},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.params.dump());
        code.clear();
        if (f.addClip)
            core.sessionAddClip(f.params, code, message);
        else
            core.sessionAddTrack(f.params, code, message);
        EXPECT_EQ(code, f.code);
    }
    EXPECT_FALSE(access.dirty());
    EXPECT_FALSE(access.autosaveDirty());
    EXPECT_EQ(access.revision(), revision);
    EXPECT_EQ(access.undoLabels(), labels);
    EXPECT_EQ(core.sessionGetState(), before);
    // A failed load leaves nothing in the in-memory asset cache either.
    EXPECT_EQ(access.assetCache().size(), 1u);
}

TEST_F(EngineCoreTracksTest, EachCommandPublishesTheSessionToTheBlockPath) {
    TempDir files;
    const auto wav = files.file("a.wav");
    writeWav(wav, 44100, {sine(440, 44100, 300, 0.5f)}, false);

    const std::string track = addTrack({{"instrument", "synth"}});
    ASSERT_EQ(access.currentGraph().tracks.size(), 1u);
    EXPECT_EQ(access.currentGraph().tracks[0].id, track);
    EXPECT_NE(access.currentGraph().tracks[0].instrument, nullptr);

    std::string code, message;
    core.sessionAddClip({{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 700}}, code, message);
    ASSERT_TRUE(code.empty()) << message;
    const auto& clips = access.currentGraph().tracks[0].clips;
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].timelineStartSample, 700);
    ASSERT_NE(clips[0].asset, nullptr);
    EXPECT_EQ(clips[0].asset->numFrames(), 300);

    core.sessionClear();
    EXPECT_TRUE(access.currentGraph().tracks.empty());
    EXPECT_TRUE(access.assetCache().empty());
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
