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
#include "tests/support/EngineCoreTestAccess.h"

#include <gtest/gtest.h>

namespace quenlar::engine {

// Reaches the members these tests set up or read; the core befriends this name.
namespace {

using namespace testing;
using nlohmann::json;

// Each test gets its own core, with the cache directory pointed at a fresh temporary directory,
// and EngineCoreTestAccess to set and read the core's internals.
class EngineCoreTracksTest : public ::testing::Test {
protected:
    std::string addTrack(const json& params = json::object()) {
        std::string code, message;
        const json state = runEditRow(core, "addTrack", params, code, message);
        EXPECT_TRUE(code.empty()) << message;
        // value() falls back to an empty string, so a failed addTrack returns "" as well as
        // failing the EXPECT above.
        return state.value("trackId", std::string());
    }

    TempDir cache;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", cache.path()};
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
};

TEST_F(EngineCoreTracksTest, ClearStopsTheTransportAtZeroWithTheLoopOff) {
    // Playing, position and loop are all set to non-default values first, so the checks below can
    // only pass if session.clear resets each one.
    access.transportRun().play();
    access.transportPosition() = 123456;
    access.loopStart() = 1000;
    access.loopEnd() = 5000;
    access.loopEnabled() = true;
    runMethod(core, "session.clear");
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

    // A seeded redo entry: the first successful command must empty the redo stack.
    access.redoStack().push_back(HistoryEntry{"Something undone", {}});
    const std::string track = addTrack();
    EXPECT_TRUE(access.redoStack().empty());

    std::string code, message;
    runEditRow(core, "addClip", {{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 0}}, code, message);
    ASSERT_TRUE(code.empty()) << message;

    // A missing file and an unknown track id both fail; neither may add an undo entry.
    const std::vector<json> failures = {
        {{"trackId", track}, {"filePath", files.file("missing.wav")}, {"timelineStartSample", 0}},
        {{"trackId", "nope"}, {"filePath", wav}, {"timelineStartSample", 0}},
    };
    for (const json& params : failures) {
        code.clear();
        runEditRow(core, "addClip", params, code, message);
        EXPECT_FALSE(code.empty());
    }
    code.clear();
    // An unsupported instrument fails with its own session code and also records nothing.
    runEditRow(core, "addTrack", {{"instrument", "reverb"}}, code, message);
    EXPECT_EQ(code, "QNL-SESSION-0006");

    runMethod(core, "session.clear");
    // Labels run oldest first: the two successful edits and the clear's "New project" make three
    // entries, and none of the three failures appear.
    EXPECT_EQ(access.undoLabels(), (std::vector<std::string>{"Add track", "Add clip", "New project"}));

    // Inside a batch the batch's own entry stands for every operation.
    access.batchDepth() = 1;
    addTrack();
    runMethod(core, "session.clear");
    // The depth goes back to 0 before counting, so the adds below record entries again.
    access.batchDepth() = 0;
    EXPECT_EQ(access.undoStack().size(), 3u);

    // The stack keeps the newest 100.
    for (int i = 0; i < 105; ++i)
        addTrack();
    // 3 + 105 = 108 entries exceed the cap, so the 8 oldest go: the three earlier entries and 5 of
    // the new adds. The oldest left is therefore an "Add track".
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
    runEditRow(core, "addClip", {{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 0}}, code, message);
    ASSERT_TRUE(code.empty()) << message;

    // As after a save: a clean session with a track and a clip.
    access.dirty() = false;
    access.autosaveDirty() = false;
    // Revision, full state and undo labels are captured here and compared once every failure has
    // run.
    const std::uint64_t revision = access.revision();
    const json before = runMethod(core, "session.getState");
    const auto labels = access.undoLabels();

    const json clip = {{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 0}};
    // Copies the valid clip parameters and overrides one key, so each such case differs from a
    // successful addClip in a single field.
    auto clipWith = [&clip](const char* key, const json& value) {
        json params = clip;
        params[key] = value;
        return params;
    };
    // Entries flagged addClip go to addClip and the rest to addTrack, and each must fail with
    // exactly its listed code.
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
            runEditRow(core, "addClip", f.params, code, message);
        else
            runEditRow(core, "addTrack", f.params, code, message);
        EXPECT_EQ(code, f.code);
    }
    // None of the failures may mark the session dirty, bump the revision, add history or change
    // the reported state.
    EXPECT_FALSE(access.dirty());
    EXPECT_FALSE(access.autosaveDirty());
    EXPECT_EQ(access.revision(), revision);
    EXPECT_EQ(access.undoLabels(), labels);
    EXPECT_EQ(runMethod(core, "session.getState"), before);
    // A failed load leaves nothing in the in-memory asset cache either.
    EXPECT_EQ(access.assets().size(), 1u);
}

TEST_F(EngineCoreTracksTest, EachCommandPublishesTheSessionToTheBlockPath) {
    TempDir files;
    const auto wav = files.file("a.wav");
    writeWav(wav, 44100, {sine(440, 44100, 300, 0.5f)}, false);

    // Adding a synth instrument track gives the published track a non-null instrument.
    const std::string track = addTrack({{"instrument", "synth"}});
    ASSERT_EQ(access.published().tracks.size(), 1u);
    EXPECT_EQ(access.published().tracks[0].id, track);
    EXPECT_NE(access.published().tracks[0].instrument, nullptr);

    std::string code, message;
    // The published clip must carry the requested start sample and the decoded asset of all 300
    // frames.
    runEditRow(core, "addClip", {{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 700}}, code, message);
    ASSERT_TRUE(code.empty()) << message;
    const auto& clips = access.published().tracks[0].clips;
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].timelineStartSample, 700);
    ASSERT_NE(clips[0].asset, nullptr);
    EXPECT_EQ(clips[0].asset->numFrames(), 300);

    // After clear, the published snapshot has no tracks and the in-memory asset cache is empty.
    runMethod(core, "session.clear");
    EXPECT_TRUE(access.published().tracks.empty());
    EXPECT_EQ(access.assets().size(), 0u);
}

} // namespace
} // namespace quenlar::engine
