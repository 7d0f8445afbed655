// The undo history on its own: the limit, undo and redo moving entries between
// the stacks only once the session took the document, and batches that either
// become one entry or give the history back exactly as they found it.

#include "engine/command/History.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

namespace quenlar::engine {
namespace {


// A snapshot that names where it came from (in its project name), so an entry's snapshot can be told apart.
SessionSnapshot doc(int n) {
    SessionSnapshot snapshot;
    snapshot.session.name = std::to_string(n);
    return snapshot;
}

History::Document documentOf(int n) {
    return [n] { return doc(n); };
}

std::vector<std::string> labels(std::initializer_list<const char*> names) {
    return std::vector<std::string>(names.begin(), names.end());
}

// Undo and redo with an Apply that keeps the names of the snapshots it was handed.
struct Stepper {
    History& history;
    std::vector<int> applied;

    std::optional<std::string> undo(SessionSnapshot current) {
        return history.undo(std::move(current),
                            [this](const SessionSnapshot& d) { applied.push_back(std::stoi(d.session.name)); });
    }
    std::optional<std::string> redo(SessionSnapshot current) {
        return history.redo(std::move(current),
                            [this](const SessionSnapshot& d) { applied.push_back(std::stoi(d.session.name)); });
    }
};

TEST(UndoHistory, RecordKeepsTheNewestEntriesUpToTheLimitAndEmptiesRedo) {
    History history;
    const std::size_t extra = 5;
    for (std::size_t i = 0; i < kUndoLimit + extra; ++i)
        history.record("e" + std::to_string(i), documentOf(static_cast<int>(i)));
    const std::vector<std::string> undo = history.undoLabels();
    ASSERT_EQ(undo.size(), kUndoLimit);
    EXPECT_EQ(undo.front(), "e" + std::to_string(extra));
    EXPECT_EQ(undo.back(), "e" + std::to_string(kUndoLimit + extra - 1));

    Stepper steps{history};
    ASSERT_TRUE(steps.undo(doc(-1)));
    EXPECT_EQ(history.redoLabels().size(), 1u);
    history.record("new", documentOf(1000));
    EXPECT_TRUE(history.redoLabels().empty()) << "a new edit drops what could be redone";
    EXPECT_FALSE(history.canRedo());
}

TEST(UndoHistory, UndoAndRedoHandOverTheDocumentsAndSwapTheProjectAsItWas) {
    History history;
    history.record("A", documentOf(1));
    history.record("B", documentOf(2));
    Stepper steps{history};

    // The "current" documents stand for the project as it is at each step;
    // they are told apart from the recorded ones by their numbers.
    EXPECT_EQ(steps.undo(doc(3)), "B");
    EXPECT_EQ(steps.undo(doc(12)), "A");
    EXPECT_FALSE(history.canUndo());
    EXPECT_EQ(history.redoLabels(), labels({"B", "A"})); // the last is the next to redo
    EXPECT_EQ(steps.redo(doc(11)), "A");
    EXPECT_EQ(steps.redo(doc(22)), "B");
    EXPECT_EQ(history.undoLabels(), labels({"A", "B"}));
    EXPECT_FALSE(history.canRedo());
    // Each step got the entry's document; each entry stepped over now holds the
    // project as it was at that step.
    EXPECT_EQ(steps.applied, (std::vector<int>{2, 1, 12, 3}));
    EXPECT_EQ(steps.undo(doc(4)), "B");
    EXPECT_EQ(steps.applied.back(), 22);
}

TEST(UndoHistory, NothingToStepToLeavesTheSessionAlone) {
    History history;
    Stepper steps{history};
    EXPECT_EQ(steps.undo(doc(1)), std::nullopt);
    EXPECT_EQ(steps.redo(doc(1)), std::nullopt);
    EXPECT_TRUE(steps.applied.empty());
}

TEST(UndoHistory, AFailedApplyMovesNoEntry) {
    History history;
    history.record("A", documentOf(1));
    const auto failing = [](const SessionSnapshot&) { throw std::bad_alloc(); };
    EXPECT_THROW(history.undo(doc(2), failing), std::bad_alloc);
    EXPECT_EQ(history.undoLabels(), labels({"A"}));
    EXPECT_TRUE(history.redoLabels().empty());

    Stepper steps{history};
    ASSERT_EQ(steps.undo(doc(2)), "A");
    EXPECT_THROW(history.redo(doc(1), failing), std::bad_alloc);
    EXPECT_EQ(history.redoLabels(), labels({"A"}));
    EXPECT_TRUE(history.undoLabels().empty());
}

// A batch begins over a history of `entries` recorded entries (the last of
// them undone when `pendingRedo`), records an edit inside (which the open batch
// swallows), and ends or rolls back. A full stack with a pending redo cannot
// happen: a record empties the redo stack and steps keep the total.
struct BatchCase {
    const char* name;
    bool transient;
    std::size_t entries;
    bool pendingRedo;
};

class UndoHistoryBatch : public ::testing::TestWithParam<BatchCase> {
protected:
    void SetUp() override {
        for (std::size_t i = 0; i < GetParam().entries; ++i)
            history.record("e" + std::to_string(i), documentOf(static_cast<int>(i)));
        Stepper steps{history};
        if (GetParam().pendingRedo)
            ASSERT_TRUE(steps.undo(doc(500)));
        undoBefore = history.undoLabels();
        redoBefore = history.redoLabels();
    }

    void begin() {
        BatchSaved saved;
        saved.session.projectId = "proj-before";
        saved.dirty = true;
        history.beginBatch("Batch", GetParam().transient, std::move(saved), documentOf(900));
        ASSERT_TRUE(history.batchOpen());
        bool asked = false;
        history.record("Inside", [&asked] {
            asked = true;
            return doc(901);
        });
        EXPECT_FALSE(asked) << "an open batch records nothing and serialises nothing";
    }

    History history;
    std::vector<std::string> undoBefore;
    std::vector<std::string> redoBefore;
};

TEST_P(UndoHistoryBatch, RollbackGivesTheHistoryAndTheOwnersPartBack) {
    // Undo to the bottom afterwards and compare the documents too, so a dropped
    // entry that came back with another document would show.
    begin();
    const BatchSaved saved = history.rollbackBatch();
    EXPECT_FALSE(history.batchOpen());
    EXPECT_EQ(saved.session.projectId, "proj-before");
    EXPECT_TRUE(saved.dirty);
    EXPECT_EQ(history.undoLabels(), undoBefore);
    EXPECT_EQ(history.redoLabels(), redoBefore);

    Stepper steps{history};
    while (steps.undo(doc(-1))) {
    }
    std::vector<int> expected;
    for (std::size_t i = undoBefore.size(); i-- > 0;)
        expected.push_back(std::stoi(undoBefore[i].substr(1)));
    EXPECT_EQ(steps.applied, expected);
}

TEST_P(UndoHistoryBatch, EndKeepsOneEntryForTheWholeBatchUnlessTransient) {
    begin();
    history.endBatch();
    EXPECT_FALSE(history.batchOpen());
    if (GetParam().transient) {
        EXPECT_EQ(history.undoLabels(), undoBefore);
        EXPECT_EQ(history.redoLabels(), redoBefore);
        return;
    }
    std::vector<std::string> expected = undoBefore;
    expected.push_back("Batch");
    if (expected.size() > kUndoLimit)
        expected.erase(expected.begin());
    EXPECT_EQ(history.undoLabels(), expected);
    EXPECT_TRUE(history.redoLabels().empty());
    Stepper steps{history};
    EXPECT_EQ(steps.undo(doc(-1)), "Batch");
    EXPECT_EQ(steps.applied, std::vector<int>{900}) << "the project as the batch found it";
}

INSTANTIATE_TEST_SUITE_P(Cases, UndoHistoryBatch,
                         ::testing::Values(BatchCase{"EmptyHistory", false, 0, false},
                                           BatchCase{"EntriesAndARedo", false, 3, true},
                                           BatchCase{"FullStack", false, kUndoLimit, false},
                                           BatchCase{"TransientOverEntriesAndARedo", true, 3, true},
                                           BatchCase{"TransientFullStack", true, kUndoLimit, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UndoHistory, ABatchWhoseDocumentFailsLeavesTheHistoryClosedAndUntouched) {
    History history;
    history.record("A", documentOf(1));
    Stepper steps{history};
    history.record("B", documentOf(2));
    ASSERT_EQ(steps.undo(doc(3)), "B");
    const auto failing = []() -> SessionSnapshot { throw std::bad_alloc(); };
    EXPECT_THROW(history.beginBatch("Batch", false, BatchSaved{}, failing), std::bad_alloc);
    EXPECT_FALSE(history.batchOpen());
    EXPECT_EQ(history.undoLabels(), labels({"A"}));
    EXPECT_EQ(history.redoLabels(), labels({"B"}));
}

TEST(UndoHistory, ClearForgetsBothStacks) {
    History history;
    history.record("A", documentOf(1));
    history.record("B", documentOf(2));
    Stepper steps{history};
    ASSERT_TRUE(steps.undo(doc(3)));
    history.clear();
    EXPECT_FALSE(history.canUndo());
    EXPECT_FALSE(history.canRedo());
}

// A full history with one step to redo, whose documents tell the entries apart.
History fullHistoryWithRedo() {
    History history;
    for (int i = 0; i < static_cast<int>(kUndoLimit); ++i)
        history.record("e" + std::to_string(i), documentOf(i));
    Stepper{history}.undo(doc(-1));
    return history;
}

TEST(UndoHistory, ARolledBackGuardGivesTheStacksBackAfterEveryKindOfChange) {
    using Change = void (*)(History&);
    struct Case {
        const char* name;
        Change change;
    };
    const Case cases[] = {
        {"record", [](History& h) { h.record("new", documentOf(1000)); }},
        {"two records", [](History& h) {
             h.record("new", documentOf(1000));
             h.record("newer", documentOf(1001));
         }},
        {"undo", [](History& h) { Stepper{h}.undo(doc(2000)); }},
        {"redo", [](History& h) { Stepper{h}.redo(doc(2000)); }},
        {"clear", [](History& h) { h.clear(); }},
        {"record after undo", [](History& h) {
             Stepper{h}.undo(doc(2000));
             h.record("new", documentOf(1000));
         }},
        {"batch", [](History& h) {
             h.beginBatch("batch", false, BatchSaved{}, documentOf(3000));
             h.record("inside", documentOf(3001));
             h.endBatch();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        History history = fullHistoryWithRedo();
        const auto undoBefore = history.undoLabels();
        const auto redoBefore = history.redoLabels();
        BatchSaved saved;
        saved.dirty = true;
        history.openGuard(std::move(saved));
        c.change(history);
        EXPECT_TRUE(history.undoLabels() != undoBefore || history.redoLabels() != redoBefore);
        EXPECT_TRUE(history.rollbackGuard().dirty) << "the owner's part comes back";
        EXPECT_FALSE(history.guardOpen());
        EXPECT_EQ(history.undoLabels(), undoBefore);
        EXPECT_EQ(history.redoLabels(), redoBefore);
        // The documents came back with their entries: undo hands over the newest, redo the undone one.
        Stepper steps{history};
        ASSERT_TRUE(steps.redo(doc(-2)));
        ASSERT_EQ(steps.applied.size(), 1u);
        EXPECT_EQ(steps.applied[0], -1);
        ASSERT_TRUE(steps.undo(doc(-3)));
        ASSERT_TRUE(steps.undo(doc(-4)));
        EXPECT_EQ(steps.applied[2], static_cast<int>(kUndoLimit) - 2);
    }
}

TEST(UndoHistory, AKeptGuardLeavesTheChangeAndLaterEditsAreNotTakenBack) {
    History history = fullHistoryWithRedo();
    history.openGuard(BatchSaved{});
    history.record("kept", documentOf(1000));
    history.keepGuard();
    EXPECT_FALSE(history.guardOpen());
    EXPECT_EQ(history.undoLabels().back(), "kept");
    EXPECT_TRUE(history.redoLabels().empty());
    // A guard opened later takes back only what happened under it.
    history.openGuard(BatchSaved{});
    history.record("dropped", documentOf(1001));
    history.rollbackGuard();
    EXPECT_EQ(history.undoLabels().back(), "kept");
    EXPECT_EQ(history.undoLabels().size(), kUndoLimit);
}

} // namespace
} // namespace quenlar::engine
