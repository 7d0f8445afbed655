// The pool's main-thread side: start, slots, suspension, unloading and shutdown.
// The workers' own loop is in ServeWorker.cpp.
#include "host/serve/ServePool.h"

#include "bridge/Log.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sched.h>

namespace quenlar::host {
namespace {

void pauseMicros(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

} // namespace

int serveWorkerCount(const char* threadsVariable, int usableCpus) {
    if (threadsVariable != nullptr && *threadsVariable != '\0') {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(threadsVariable, &end, 10);
        if (end != threadsVariable && *end == '\0' && errno == 0 && n >= 1)
            return static_cast<int>(std::min(n, 16L));
    }
    if (usableCpus < 8)
        return 2;
    return std::min(usableCpus / 4, 4);
}

bool serveWatchEnabled(const char* watchVariable) {
    return watchVariable == nullptr || std::strcmp(watchVariable, "0") != 0;
}

ServePool::ServePool() { sem_init(&asideSem, 0, 0); }

ServePool::~ServePool() {
    shutdown();
    sem_destroy(&asideSem);
}

ServePool& servePool() {
    static ServePool pool;
    return pool;
}

void ServePool::start(int count) {
    passes = std::make_unique<std::atomic<std::uint64_t>[]>(static_cast<std::size_t>(count));
    watchers = std::max(1, count / 2);
    watchersAwake.store(watchers, std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
        workers.emplace_back([this, i] { serveWorker(i); });
}

bool ServePool::add(ServeState* state) {
    for (auto& slot : slots) {
        ServeState* expected = nullptr;
        if (slot.compare_exchange_strong(expected, state, std::memory_order_seq_cst)) {
            if (!state->offline)
                pacedInstances.fetch_add(1, std::memory_order_relaxed);
            if (sem != nullptr)
                sem_post(sem);
            return true;
        }
    }
    return false;
}

void ServePool::wakeAll() {
    for (std::size_t i = 0; i < workers.size(); ++i) {
        sem_post(&asideSem);
        if (sem != nullptr)
            sem_post(sem);
    }
}

void ServePool::suspend(ServeState& state, bool wake) {
    // Sequentially consistent against the worker's exchange of busy and its
    // re-read of suspended: either the worker sees the flag, or we see it busy.
    state.suspended.store(true, std::memory_order_seq_cst);
    if (wake)
        wakeAll();
    while (state.busy.load(std::memory_order_seq_cst))
        pauseMicros(50);
}

void ServePool::resume(ServeState& state) {
    state.suspended.store(false, std::memory_order_seq_cst);
    // A block the engine posted meanwhile found the workers turned away and
    // asleep: they are woken for it now, not when the engine gives it up.
    if (state.inPool && instanceHasWork(state))
        wakeAll();
}

void ServePool::waitForQuiescentPoint() {
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const std::uint64_t seen = passes[i].load(std::memory_order_seq_cst);
        if ((seen & 1) == 0)
            continue; // between passes: its next pass starts after the slot was cleared
        while (passes[i].load(std::memory_order_seq_cst) == seen)
            pauseMicros(50);
    }
}

void ServePool::unloadInstance(ServeState& state) {
    if (state.inPool) {
        state.suspended.store(true, std::memory_order_seq_cst);
        for (auto& slot : slots) {
            ServeState* expected = &state;
            slot.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
        }
        // A worker may have loaded the slot just before it was cleared: it holds
        // the state only until the end of that pass.
        waitForQuiescentPoint();
        while (state.busy.load(std::memory_order_seq_cst))
            pauseMicros(50);
        state.inPool = false;
        if (!state.offline)
            pacedInstances.fetch_sub(1, std::memory_order_relaxed);
    }
    if (state.block != nullptr)
        engine::shmStore(state.block->ready, 0u);
    state.window.reset();
    state.plugin.reset();
    state.parameters.clear();
    engine::unmapShmRegion(state.block);
    state.block = nullptr;
    state.mapping = nullptr;
}

void ServePool::shutdown() {
    if (workers.empty() && sem == nullptr)
        return;
    // Workers waiting aside come back at the watch's end; the posts bring them now.
    stop.store(true, std::memory_order_release);
    wakeAll();
    for (auto& worker : workers)
        if (worker.joinable())
            worker.join();
    workers.clear();
    if (sem != nullptr)
        sem_close(sem);
    sem = nullptr;
}

} // namespace quenlar::host
