// The history around batches: a failed batch gives the history back exactly,
// even at the 100-entry limit, the revision included, and the autosave never
// writes a half-applied batch. Undo entries keep no audio alive.

#include "tests/support/EngineCoreTestAccess.h"

#include "tests/unit/assets/AssetFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace quenlar::engine {
namespace {

using namespace quenlar::engine::testing;
using nlohmann::json;

// Each test gets its own EngineCore, built with nullptr, and a temporary directory that
// QUENLAR_CACHE_DIR names while the test runs; access reaches the core's undo and redo stacks,
// document, revision and flags.
class HistoryTest : public ::testing::Test {
protected:
    // Runs the addTrack edit row directly and returns the new id, or an empty string if the reply
    // has no trackId; inside a batch the reply is only the reply keys, but trackId is among them.
    std::string addTrack(const std::string& name) {
        std::string code, message;
        const json state = runEditRow(core, "addTrack", {{"name", name}}, code, message);
        EXPECT_TRUE(code.empty()) << message;
        return state.value("trackId", std::string());
    }
    // Walks the undo stack in its own order; FailedBatchAtAFullStackRestoresTheDroppedEntry relies
    // on index 0 being the oldest entry.
    std::vector<json> documents() {
        std::vector<json> docs;
        for (const HistoryEntry& entry : access.undoStack())
            docs.push_back(snapshotDocument(entry.snapshot));
        return docs;
    }

    TempDir files;
    // files is declared first because this initializer reads its path, and members are built in
    // declaration order.
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", files.path()};
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
};

TEST_F(HistoryTest, FailedBatchAtAFullStackRestoresTheDroppedEntry) {
    // One hundred additions fill the undo stack to its 100-entry limit.
    for (int i = 0; i < 100; ++i)
        addTrack("t" + std::to_string(i));
    // A pending redo entry shows that beginBatch clears redo and that rollbackBatch puts it back.
    access.redoStack().push_back(HistoryEntry{"Pending redo", {}});
    ASSERT_EQ(access.undoStack().size(), 100u);
    const std::vector<json> before = documents();
    const std::vector<std::string> labels = access.undoLabels();
    const json session = access.document();

    // At the limit the new "Batch" entry pushes out the oldest, so the size stays 100.
    core.batches().beginBatch("Batch", false);
    EXPECT_EQ(access.undoStack().size(), 100u);
    EXPECT_EQ(access.undoLabels().back(), "Batch");
    EXPECT_TRUE(access.redoStack().empty());
    addTrack("inside");
    // Rolling back must bring the dropped oldest entry back to the front, not just remove "Batch".
    core.batches().rollbackBatch();

    EXPECT_EQ(access.batchDepth(), 0);
    EXPECT_EQ(access.undoLabels(), labels);
    EXPECT_EQ(documents(), before); // the oldest entry, document and all, is back in front
    ASSERT_EQ(access.redoStack().size(), 1u);
    EXPECT_EQ(access.redoStack()[0].label, "Pending redo");
    EXPECT_EQ(access.document(), session);

    // A successful batch at the limit keeps the limit: the oldest stays gone.
    core.batches().beginBatch("Kept", false);
    addTrack("inside");
    // Committing at the limit makes the drop permanent: the front is now what was the second
    // entry, before[1].
    core.batches().endBatch(json::object());
    EXPECT_EQ(access.undoStack().size(), 100u);
    EXPECT_EQ(documents().front(), before[1]);
    EXPECT_EQ(access.undoLabels().back(), "Kept");
}

// A transient batch (true) pushes no entry, so the single "Add track" label from "a" is all the
// stack holds before and after.
TEST_F(HistoryTest, TransientBatchRecordsNothingAndRollsBackWithoutTouchingTheStack) {
    addTrack("a");
    const json session = access.document();
    core.batches().beginBatch("Invisible", true);
    addTrack("b");
    EXPECT_EQ(access.undoLabels(), std::vector<std::string>{"Add track"});
    core.batches().rollbackBatch();
    EXPECT_EQ(access.undoLabels(), std::vector<std::string>{"Add track"});
    EXPECT_EQ(access.document(), session);
}

// A batch builds the session state once, for its answer: each operation
// inside it answers with its reply keys alone, applied or refused.
TEST_F(HistoryTest, OperationsInsideABatchAnswerWithTheirReplyKeysOnly) {
    // Between beginBatch and endBatch each row answers with its reply keys instead of the full
    // session state.
    core.batches().beginBatch("Batch", false);
    std::string code, message;
    const json added = runEditRow(core, "addTrack", {{"name", "in"}}, code, message);
    ASSERT_TRUE(code.empty()) << message;
    // A size of 1 means trackId is the reply's only key.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added["trackId"].is_string());
    // An unknown trackId is refused with QNL-SESSION-0001 and an empty object, not a state.
    const json refused = runEditRow(core, "setTrackArmed", {{"trackId", "nope"}, {"armed", true}}, code, message);
    EXPECT_EQ(code, "QNL-SESSION-0001");
    EXPECT_EQ(refused, json::object());

    // endBatch returns the session state as JSON text; it holds one track because "in" is the only
    // one added.
    const json state = json::parse(core.batches().endBatch(json::object()));
    ASSERT_EQ(state["tracks"].size(), 1u);
    EXPECT_EQ(state["tracks"][0]["id"], added["trackId"]);
    // Outside a batch the answer is the whole state again.
    code.clear();
    EXPECT_TRUE(runEditRow(core, "addTrack", json::object(), code, message).contains("tracks"));
}

// Every clip an undo or redo entry holds, active or on a take lane, has no asset.
void expectNoAudioIn(const std::vector<HistoryEntry>& stack, const char* which) {
    // Clips live in two places: snapshot.clips holds pointers per track, and each track's take
    // lanes hold ClipRecord values, so both are checked.
    for (const HistoryEntry& entry : stack) {
        for (const auto& track : entry.snapshot.clips)
            for (const auto& clip : track)
                EXPECT_EQ(clip->asset, nullptr) << which << " entry " << entry.label << ", clip " << clip->id;
        for (const TrackRecord& track : entry.snapshot.session.tracks)
            for (const TrackRecord::TakeLaneRecord& lane : track.takeLanes)
                for (const ClipRecord& clip : lane.clips)
                    EXPECT_EQ(clip.asset, nullptr) << which << " entry " << entry.label << ", lane clip " << clip.id;
    }
}

TEST_F(HistoryTest, EntriesKeepNoAudioAndAStepBackLoadsItAgain) {
    // Traced lengths: stretch 1.5 gives 6000, then 0.5 gives 2000 (it scales the source's 4000,
    // not 6000), gain and take lane keep 2000, and 2.0 gives 8000.
    constexpr int kFrames = 4000;
    const std::string wav = files.file("src.wav");
    // Two channels, 0.25 and -0.25, so the final check can tell the file's own samples apart.
    writeWav(wav, 44100.0, {std::vector<float>(kFrames, 0.25f), std::vector<float>(kFrames, -0.25f)}, true);
    const std::string track = addTrack("t");
    std::string code, message;
    const json added = runEditRow(core, "addClip", {{"trackId", track}, {"filePath", wav}, {"timelineStartSample", 0}},
                                  code, message);
    ASSERT_TRUE(code.empty()) << message;
    const std::string clip = added["clipId"];
    // The clip is looked up again at each check instead of holding one reference across edits and
    // undos.
    const auto liveClip = [&]() -> const ClipRecord& { return access.tracks()[0].clips[0]; };

    struct Step {
        const char* method;
        json params;
        std::int64_t length; // the clip's length after the step
    };
    const Step steps[] = {
        {"setClipStretch", {{"clipId", clip}, {"stretch", 1.5}, {"mode", "repitch"}}, kFrames * 3 / 2},
        {"setClipStretch", {{"clipId", clip}, {"stretch", 0.5}, {"mode", "warp"}}, kFrames / 2},
        {"setClipGain", {{"clipId", clip}, {"gain", 0.5}}, kFrames / 2},
        {"addTakeLane", {{"trackId", track}, {"duplicate", true}, {"activate", false}}, kFrames / 2},
        {"setClipStretch", {{"clipId", clip}, {"stretch", 2.0}, {"mode", "repitch"}}, kFrames * 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.method);
        code.clear();
        runEditRow(core, step.method, step.params, code, message);
        ASSERT_TRUE(code.empty()) << message;
        ASSERT_NE(liveClip().asset, nullptr);
        EXPECT_EQ(liveClip().lengthSamples, step.length);
        expectNoAudioIn(access.undoStack(), "undo");
    }

    // Undo all the way back: each step loads or renders the audio again.
    for (std::size_t k = std::size(steps); k-- > 0;) {
        SCOPED_TRACE(steps[k].method);
        const json undone = runMethod(core, "edit.undo");
        // The undo reply names the undoLabel from the step's command table row.
        ASSERT_EQ(undone.value("undone", std::string()), std::string(tableRow(editCommands(), steps[k].method).undoLabel));
        const std::int64_t before = k == 0 ? kFrames : steps[k - 1].length;
        EXPECT_EQ(liveClip().lengthSamples, before);
        ASSERT_NE(liveClip().asset, nullptr);
        EXPECT_FALSE(liveClip().missingAsset);
        EXPECT_EQ(liveClip().asset->numFrames(), before);
        expectNoAudioIn(access.undoStack(), "undo");
        expectNoAudioIn(access.redoStack(), "redo");
    }
    // Frame 2000 of channel 1 is -0.25 only if the clip is back on the unstretched source file.
    EXPECT_EQ(liveClip().asset->channel(1)[kFrames / 2], -0.25f); // the file's own samples
}

TEST_F(HistoryTest, ARefusedBatchLeavesTheRevisionWhereItWas) {
    const std::string track = addTrack("a");
    struct Case {
        const char* name;
        bool transient;
        int editsBeforeRefusal;
    };
    // Refusal with no edits, with undoable edits, and inside a transient batch.
    const Case cases[] = {{"undoable, refused at once", false, 0},
                          {"undoable, after three edits", false, 3},
                          {"transient, after two edits", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one core, so each starts from what the previous rollback left.
        const std::uint64_t revision = access.revision();
        const bool dirty = access.dirty();
        const json state = access.state();
        const std::vector<std::string> labels = access.undoLabels();
        core.batches().beginBatch("Batch", c.transient);
        for (int i = 0; i < c.editsBeforeRefusal; ++i) {
            std::string code, message;
            // Each edit raises the revision by one, so three edits give revision + 3 at the check
            // below.
            runEditRow(core, "setTrackMixer", {{"trackId", track}, {"gain", 0.1 * (i + 1)}}, code, message);
            ASSERT_TRUE(code.empty()) << message;
        }
        EXPECT_EQ(access.revision(), revision + static_cast<std::uint64_t>(c.editsBeforeRefusal));
        // Rollback must restore the revision, dirty flag, labels and state together.
        core.batches().rollbackBatch();
        EXPECT_EQ(access.revision(), revision);
        EXPECT_EQ(access.dirty(), dirty);
        EXPECT_EQ(access.undoLabels(), labels);
        EXPECT_EQ(access.state(), state);
    }
    // The next change still counts up from there.
    addTrack("b");
    // The revision reported in the state matches the core's, after the next change counts on from
    // the restored value.
    EXPECT_EQ(access.revision(), access.state()["revision"].get<std::uint64_t>());
}

TEST_F(HistoryTest, AutosaveWaitsForTheBatchToEnd) {
    const std::string path = files.file("auto.qnl");
    std::string code, message;
    // The tick is called by hand below, so the 250 ms interval never comes into play.
    runMethod(core, "session.setAutosave", {{"enabled", true}, {"path", path}, {"intervalMs", 250}}, code, message);
    ASSERT_TRUE(code.empty()) << message;

    core.batches().beginBatch("Batch", false);
    addTrack("half");
    ASSERT_TRUE(access.autosaveDirty());
    // Even with autosave work pending, a tick inside an open batch writes nothing.
    core.autosaveTick();
    EXPECT_FALSE(std::filesystem::exists(path)); // an open batch is never written

    addTrack("whole");
    core.batches().endBatch(json::object());
    core.autosaveTick();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(access.autosaveDirty());
    // Autosave clears only its own pending flag; the project stays dirty.
    EXPECT_TRUE(access.dirty()); // only a save makes the project clean

    std::string text;
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const json written = json::parse(text);
    ASSERT_EQ(written["tracks"].size(), 2u);
    // Both tracks, with "whole" second, show that the file was written after the batch ended.
    EXPECT_EQ(written["tracks"][1]["name"], "whole");
}

} // namespace
} // namespace quenlar::engine
