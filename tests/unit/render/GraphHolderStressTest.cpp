// A publisher and a block path racing for a million blocks: no block may ever
// run on a snapshot that has been freed. Also built with ThreadSanitizer.
#include "engine/render/GraphHolder.h"
#include "engine/render/GraphSnapshot.h"
#include "engine/platform/RealtimeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using quenlar::engine::GraphHolder;
using quenlar::engine::GraphSnapshot;
using quenlar::engine::RealtimeThread;

namespace {

constexpr int kBlocks = 1000000;
// A publication that finds its predecessor marked waits for the block path to
// move on, so each one is a real hand-over under way.
constexpr int kPublications = 1000;

// Snapshots carry their serial in chainSuspendSamples. A freed snapshot is
// marked in `freed`. Under AddressSanitizer or ThreadSanitizer it is deleted for
// real, so a block that still reads it is reported as a use after free (or a
// race with the free); in the plain build it is parked instead, so the block
// sees the mark without undefined behaviour.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kDeleteFreed = true;
#else
constexpr bool kDeleteFreed = false;
#endif

struct Registry {
    std::vector<std::atomic<bool>> freed;
    std::mutex parkMutex; // publisher thread only, never the block path
    std::vector<const GraphSnapshot*> parked;
    std::atomic<int> made{0};

    explicit Registry(std::size_t capacity) : freed(capacity) {}
    ~Registry() {
        for (const GraphSnapshot* s : parked)
            delete s;
    }

    std::shared_ptr<const GraphSnapshot> make() {
        const int serial = made.fetch_add(1, std::memory_order_relaxed);
        auto* snapshot = new GraphSnapshot();
        snapshot->chainSuspendSamples = serial;
        snapshot->masterGain = static_cast<float>(serial % 1000);
        return std::shared_ptr<const GraphSnapshot>(snapshot, [this](const GraphSnapshot* s) {
            freed[static_cast<std::size_t>(s->chainSuspendSamples)].store(true, std::memory_order_relaxed);
            if (kDeleteFreed) {
                delete s;
                return;
            }
            std::lock_guard<std::mutex> lock(parkMutex);
            parked.push_back(s);
        });
    }
};

} // namespace

TEST(GraphHolderStress, FreedSnapshotIsNeverReadByABlock) {
    Registry registry(kPublications + 2);
    auto holder = std::make_unique<GraphHolder>(registry.make());
    std::atomic<bool> publisherDone{false};
    std::atomic<int> violations{0};
    std::atomic<int> snapshotsSeen{0};
    std::atomic<int> blocksRun{0};
    std::atomic<bool> blocksRunning{false};

    std::thread audio([&] {
        std::int64_t lastSerial = -1;
        int seen = 0;
        int block = 0;
        // At least a million blocks, and blocks for as long as snapshots keep coming.
        for (; block < kBlocks || !publisherDone.load(std::memory_order_acquire); ++block) {
            const GraphSnapshot& snapshot = holder->acquire();
            const std::int64_t serial = snapshot.chainSuspendSamples;
            // The "block": a little time spent on the snapshot, then its content read again.
            for (int i = 0; i < 8; ++i)
                RealtimeThread::pauseHint();
            if (snapshot.masterGain != static_cast<float>(serial % 1000) ||
                registry.freed[static_cast<std::size_t>(serial)].load(std::memory_order_relaxed) ||
                serial < lastSerial)
                violations.fetch_add(1, std::memory_order_relaxed);
            seen += serial != lastSerial ? 1 : 0;
            lastSerial = serial;
            blocksRunning.store(true, std::memory_order_relaxed);
        }
        holder->withdrawMark(); // blocks have stopped
        snapshotsSeen.store(seen, std::memory_order_relaxed);
        blocksRun.store(block, std::memory_order_relaxed);
    });

    while (!blocksRunning.load(std::memory_order_relaxed))
        std::this_thread::yield();
    for (int i = 0; i < kPublications; ++i)
        holder->publish(registry.make());
    publisherDone.store(true, std::memory_order_release);
    audio.join();
    holder->publish(registry.make());
    std::printf("blocks %d, publications %d, snapshots taken by blocks %d\n", blocksRun.load(),
                kPublications + 1, snapshotsSeen.load());

    EXPECT_EQ(violations.load(), 0);
    EXPECT_GE(blocksRun.load(), kBlocks);
    // With the mark withdrawn, the last publication freed every replaced snapshot.
    EXPECT_EQ(holder->retiredCount(), 0u);
    const int made = registry.made.load();
    ASSERT_EQ(made, kPublications + 2);
    int freedCount = 0;
    for (int i = 0; i < made; ++i)
        freedCount += registry.freed[static_cast<std::size_t>(i)].load() ? 1 : 0;
    EXPECT_EQ(freedCount, made - 1);
    holder.reset();
    EXPECT_TRUE(registry.freed[static_cast<std::size_t>(made - 1)].load());
}
