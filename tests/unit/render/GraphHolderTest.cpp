/*
 * Checks GraphHolder's lifetime rules for graph snapshots through a counting deleter. A published
 * snapshot replaces the current one and is freed at once when no block has marked it with acquire.
 * While marked, it waits on a retired list until reclaim runs after the mark has moved on or been
 * withdrawn. The tests also check the empty snapshot's defaults, and that destruction frees the
 * current and retired snapshots alike.
 */
#include "engine/render/GraphHolder.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

using quenlar::engine::GraphHolder;
using quenlar::engine::GraphSnapshot;

namespace {

// Snapshots whose frees are counted.
struct FreeCounter {
    int freed = 0;
    std::shared_ptr<const GraphSnapshot> make(float tag) {
        auto* snapshot = new GraphSnapshot();
        snapshot->masterGain = tag;
        // The tag in masterGain tells the tests which snapshot is current. The deleter captures
        // this, so each counter is declared before its holder and outlives every snapshot it
        // makes.
        return std::shared_ptr<const GraphSnapshot>(snapshot, [this](const GraphSnapshot* s) {
            ++freed;
            delete s;
        });
    }
};

} // namespace

TEST(GraphHolder, EmptySnapshotIsTheGraphOfAnEmptySession) {
    const auto empty = GraphHolder::makeEmptySnapshot();
    EXPECT_TRUE(empty->tracks.empty());
    EXPECT_TRUE(empty->buses.empty());
    EXPECT_TRUE(empty->masterChain.empty());
    EXPECT_TRUE(empty->insertAutomation.empty());
    EXPECT_TRUE(empty->keySlots.empty());
    EXPECT_EQ(empty->soloMode, 0);
    EXPECT_EQ(empty->masterGain, 1.0f);
    EXPECT_EQ(empty->chainSuspendSamples, 0);
    EXPECT_FALSE(empty->masterRamp);
    EXPECT_FALSE(empty->masterSuspend);
    EXPECT_FALSE(empty->keyScratch);
    // Unlike the ramp, suspend and key scratch, which stay null, the empty snapshot carries a
    // scratch with exactly one slot.
    ASSERT_TRUE(empty->scratch);
    EXPECT_EQ(empty->scratch->slotCount, 1u);

    // A default-constructed holder starts from such an empty graph.
    GraphHolder holder;
    EXPECT_TRUE(holder.acquire().tracks.empty());
}

TEST(GraphHolder, PublishWithoutAnyBlockFreesTheReplacedSnapshotAtOnce) {
    FreeCounter counter;
    {
        GraphHolder holder(counter.make(1.0f));
        holder.publish(counter.make(2.0f));
        // No acquire has run, so nothing is marked: the replaced snapshot 1 is freed on the spot
        // and the retired list stays empty.
        EXPECT_EQ(counter.freed, 1);
        EXPECT_EQ(holder.retiredCount(), 0u);
        EXPECT_EQ(holder.acquire().masterGain, 2.0f);
    }
    // Leaving the scope destroys the holder, which frees the current snapshot 2 for a total of two
    // frees.
    EXPECT_EQ(counter.freed, 2);
}

TEST(GraphHolder, MarkedSnapshotIsKeptUntilTheBlockPathMovesOn) {
    FreeCounter counter;
    GraphHolder holder(counter.make(1.0f));
    const GraphSnapshot& inUse = holder.acquire(); // a block is running on snapshot 1
    EXPECT_EQ(inUse.masterGain, 1.0f);

    holder.publish(counter.make(2.0f)); // gives up after its bounded wait
    EXPECT_EQ(counter.freed, 0);
    EXPECT_EQ(holder.retiredCount(), 1u);
    EXPECT_EQ(inUse.masterGain, 1.0f);

    EXPECT_EQ(holder.acquire().masterGain, 2.0f); // the next block moves the mark
    holder.publish(counter.make(3.0f));           // snapshot 2 is marked now: keeps both
    EXPECT_EQ(counter.freed, 0);
    // Two are retired: 1 because inUse may still point into it, and 2 because the acquire above
    // marked it.
    EXPECT_EQ(holder.retiredCount(), 2u);

    EXPECT_EQ(holder.acquire().masterGain, 3.0f);
    holder.reclaim();                             // 1 and 2 are free to go
    // The mark is on snapshot 3 now, so reclaim frees both retired snapshots while 3 stays
    // current.
    EXPECT_EQ(counter.freed, 2);
    EXPECT_EQ(holder.retiredCount(), 0u);
}

TEST(GraphHolder, WithdrawnMarkLetsTheNextPublicationFreeAtOnce) {
    FreeCounter counter;
    {
        GraphHolder holder(counter.make(1.0f));
        holder.acquire();
        holder.withdrawMark(); // blocks have stopped
        holder.publish(counter.make(2.0f));
        EXPECT_EQ(counter.freed, 1);
        EXPECT_EQ(holder.retiredCount(), 0u);

        holder.acquire();
        holder.publish(counter.make(3.0f)); // kept: a block may still be on snapshot 2
        EXPECT_EQ(holder.retiredCount(), 1u);
        holder.withdrawMark();
        holder.reclaim();
        // With the mark withdrawn, reclaim frees the retired snapshot 2; snapshot 1 was freed at
        // publication, making two.
        EXPECT_EQ(counter.freed, 2);
    }
    // Destroying the holder frees the current snapshot 3.
    EXPECT_EQ(counter.freed, 3);
}

TEST(GraphHolder, DestructionFreesCurrentAndRetiredWhateverTheMark) {
    FreeCounter counter;
    {
        GraphHolder holder(counter.make(1.0f));
        holder.acquire();
        holder.publish(counter.make(2.0f));
        ASSERT_EQ(holder.retiredCount(), 1u);
    }
    // The destructor frees the current snapshot 2 and the still-marked retired snapshot 1.
    EXPECT_EQ(counter.freed, 2);
}
