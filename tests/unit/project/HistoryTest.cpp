// The history around batches: a failed batch gives the history back exactly,
// even at the 100-entry limit, and the autosave never writes a half-applied batch.

#include "tests/support/EngineCoreTestAccess.h"

#include "tests/unit/assets/AssetFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quenlar::engine {
namespace {

using namespace quenlar::engine::testing;
using nlohmann::json;

class HistoryTest : public ::testing::Test {
protected:
    std::string addTrack(const std::string& name) {
        std::string code, message;
        const json state = runEditRow(core, "addTrack", {{"name", name}}, code, message);
        EXPECT_TRUE(code.empty()) << message;
        return state.value("trackId", std::string());
    }
    std::vector<json> documents() {
        std::vector<json> docs;
        for (const HistoryEntry& entry : access.undoStack())
            docs.push_back(snapshotDocument(entry.snapshot));
        return docs;
    }

    TempDir files;
    ScopedEnv cacheDir{"QUENLAR_CACHE_DIR", files.path()};
    EngineCore core{nullptr};
    EngineCoreTestAccess access{core};
};

TEST_F(HistoryTest, FailedBatchAtAFullStackRestoresTheDroppedEntry) {
    for (int i = 0; i < 100; ++i)
        addTrack("t" + std::to_string(i));
    access.redoStack().push_back(HistoryEntry{"Pending redo", {}});
    ASSERT_EQ(access.undoStack().size(), 100u);
    const std::vector<json> before = documents();
    const std::vector<std::string> labels = access.undoLabels();
    const json session = access.document();

    core.batches().beginBatch("Batch", false);
    EXPECT_EQ(access.undoStack().size(), 100u);
    EXPECT_EQ(access.undoLabels().back(), "Batch");
    EXPECT_TRUE(access.redoStack().empty());
    addTrack("inside");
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
    core.batches().endBatch();
    EXPECT_EQ(access.undoStack().size(), 100u);
    EXPECT_EQ(documents().front(), before[1]);
    EXPECT_EQ(access.undoLabels().back(), "Kept");
}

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
    core.batches().beginBatch("Batch", false);
    std::string code, message;
    const json added = runEditRow(core, "addTrack", {{"name", "in"}}, code, message);
    ASSERT_TRUE(code.empty()) << message;
    ASSERT_EQ(added.size(), 1u);
    EXPECT_TRUE(added["trackId"].is_string());
    const json refused = runEditRow(core, "setTrackArmed", {{"trackId", "nope"}, {"armed", true}}, code, message);
    EXPECT_EQ(code, "QNL-SESSION-0001");
    EXPECT_EQ(refused, json::object());

    const json state = core.batches().endBatch();
    ASSERT_EQ(state["tracks"].size(), 1u);
    EXPECT_EQ(state["tracks"][0]["id"], added["trackId"]);
    // Outside a batch the answer is the whole state again.
    code.clear();
    EXPECT_TRUE(runEditRow(core, "addTrack", json::object(), code, message).contains("tracks"));
}

TEST_F(HistoryTest, AutosaveWaitsForTheBatchToEnd) {
    const std::string path = files.file("auto.qnl");
    std::string code, message;
    runMethod(core, "session.setAutosave", {{"enabled", true}, {"path", path}, {"intervalMs", 250}}, code, message);
    ASSERT_TRUE(code.empty()) << message;

    core.batches().beginBatch("Batch", false);
    addTrack("half");
    ASSERT_TRUE(access.autosaveDirty());
    core.autosaveTick();
    EXPECT_FALSE(std::filesystem::exists(path)); // an open batch is never written

    addTrack("whole");
    core.batches().endBatch();
    core.autosaveTick();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(access.autosaveDirty());
    EXPECT_TRUE(access.dirty()); // only a save makes the project clean

    std::string text;
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const json written = json::parse(text);
    ASSERT_EQ(written["tracks"].size(), 2u);
    EXPECT_EQ(written["tracks"][1]["name"], "whole");
}

} // namespace
} // namespace quenlar::engine
