#pragma once
// The plugin host's pool of real-time serve workers and the 256 slots of the
// instances they serve. The main thread adds, suspends and unloads instances;
// the workers find work in the instances' shared blocks.

#include "host/serve/ServeState.h"
#include "host/serve/ServeWatch.h"
#include "engine/platform/UsableCpus.h"

#include <array>
#include <atomic>
#include <memory>
#include <semaphore.h>
#include <thread>
#include <vector>

namespace quenlar::host {

// The number of serve workers: QUENLAR_PLUGIN_HOST_THREADS when it reads as a
// decimal number of at least 1 (at most 16); otherwise 2 below 8 usable CPUs,
// else a quarter of them, at most 4.
int serveWorkerCount(const char* threadsVariable, int usableCpus);

// The CPUs this process may run on (shared with the engine's mix pool).
using engine::usableCpuCount;

// Whether idle workers keep watch for a paced caller: unless
// QUENLAR_PLUGIN_HOST_WATCH is exactly "0" (benches compare without it).
bool serveWatchEnabled(const char* watchVariable);

class ServePool {
public:
    static constexpr int kSlots = 256;

    ServePool();
    ~ServePool(); // shuts the workers down if still running
    ServePool(const ServePool&) = delete;
    ServePool& operator=(const ServePool&) = delete;

    // Serve start-up, before start(): the engine's wake semaphore, or null to poll.
    void setSemaphore(sem_t* semaphore) { sem = semaphore; }
    sem_t* semaphore() const { return sem; }
    // Serve start-up, before start(): false leaves every idle worker asleep until posted.
    void setWatch(bool enabled) { watchEnabled = enabled; }

    // Starts that many worker threads. Main thread, once.
    void start(int workers);
    int workerCount() const { return static_cast<int>(workers.size()); }

    // Puts the instance into the first free slot (counting it as paced unless
    // offline) and posts the semaphore once;
    // false, without posting, when all slots are taken.
    bool add(ServeState* state);

    // Posts the semaphore, and the pool's own one for workers waiting aside,
    // once per worker.
    void wakeAll();

    // Main thread: from return on, no worker touches the instance's plugin or
    // rings until resume(). `wake` first wakes sleeping workers.
    void suspend(ServeState& state, bool wake);
    // Main thread: the workers take the instance again, woken at once when a
    // block of it waits.
    void resume(ServeState& state);

    // Main thread: takes the instance out of service and frees its window,
    // plugin and mapping. Returns only once no worker can still reach the state,
    // so the caller may then destroy it.
    void unloadInstance(ServeState& state);

    // Main thread, after every instance is unloaded: stops and joins the
    // workers and closes the semaphore.
    void shutdown();

    // One serve worker's loop; `index` names its pass counter.
    void serveWorker(int index);

    // The watch after the caller's last block, from the recorded intervals of
    // paced blocks, held to half a period; none while the watch is off.
    // Workers, and tests (any thread).
    ServeWatch currentWatch() const noexcept;

private:
    // Waits until every worker that was inside a pass over the slots has left it.
    void waitForQuiescentPoint();
    // Worker, after serving the block of the instance in `slot` found at
    // `now` (steady-clock ns): records the interval when the block starts a
    // new block of the caller, and counts the instances served in the caller's block.
    void noteBlockServed(std::size_t slot, std::int64_t now) noexcept;
    // Watching worker, before serving a block found at `now`: when it starts
    // the caller's next block and the caller posted several instances in its
    // last one, wakes workers waiting aside to serve them alongside.
    void wakeHelpersFor(std::int64_t now) noexcept;
    // Worker, after its quick idle passes: sleeps on the semaphore, naps until
    // the watch begins or spins within it (a worker that keeps watch), or
    // waits aside while a watching worker is awake or a watch is in force (one that does not).
    void idleStep(bool keepsWatch, std::int64_t& spinningSince) noexcept;

    std::array<std::atomic<ServeState*>, kSlots> slots{};
    sem_t* sem = nullptr;
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    // Per worker: odd while it is inside a pass over the slots, even between
    // passes. Written by the worker (sequentially consistent), read by unloadInstance.
    std::unique_ptr<std::atomic<std::uint64_t>[]> passes;
    // The pace of the blocks served (ServeWatch): when the caller's last block
    // started and its last block-to-block intervals, steady-clock ns. Written
    // by the worker that serves a block that starts a new one, read by idle
    // workers; relaxed, since a stale value only moves a watch.
    std::atomic<std::int64_t> lastBlockStart{0};
    std::array<std::atomic<std::int64_t>, ServeWatch::kIntervals> blockIntervals{};
    std::atomic<std::uint32_t> nextInterval{0};
    // Instances served in the caller's current block and in its previous one:
    // written by the workers that serve them, read by a watching worker.
    std::atomic<int> blockInstances{0};
    std::atomic<int> lastBlockInstances{0};
    // The caller's blocks counted, and per slot the number of the caller's
    // block its instance was last served in (written by the worker holding
    // the instance), so that an instance served again starts a new block.
    std::atomic<std::uint64_t> blockNumber{1};
    std::array<std::uint64_t, kSlots> servedInBlock{};
    // Workers that keep watch and are not waiting on the semaphore: while
    // there is one, the others wait aside. Each watching worker counts itself
    // in at its start and out for each wait.
    std::atomic<int> watchersAwake{0};
    // Where workers that do not keep watch wait while a watch is in force, so
    // that the engine's post of a block finds no sleeper to wake (a post with
    // no waiter is a plain atomic add; one with a waiter is a system call on
    // the engine's audio thread and a second worker woken for nothing). A
    // watching worker posts it for a caller that posts several instances.
    sem_t asideSem{};
    // Instances in the pool that are not offline (ServeState::offline): while
    // there are none, idle workers sleep until posted. Main thread writes.
    std::atomic<int> pacedInstances{0};
    // Workers with an index below this keep watch (half of them, at least one):
    // set by start() before any worker runs.
    int watchers = 0;
    bool watchEnabled = true; // set before start()
};

// The process's one pool, made on first use.
ServePool& servePool();

// Handles one instance a worker has taken (holding `busy`): applies waiting
// parameter changes and a reset request, then processes a newly posted block
// in place; returns whether there was such a block. Real-time: no lock, no allocation.
bool serveInstance(ServeState& state) noexcept;

// Whether the instance's block has anything for a worker to do.
bool instanceHasWork(ServeState& state) noexcept;

} // namespace quenlar::host
