// The MIDI input ring's producer side: one push alone, and pushes from two
// threads taking turns through the producer claim while a consumer drains, as
// when a device is open during an injection.
#include "engine/model/MidiInputRing.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

using quenlar::engine::MidiInputRing;

namespace {

void BM_RingPushAlone(benchmark::State& state) {
    MidiInputRing ring;
    std::uint8_t n = 0;
    for (auto _ : state) {
        if (!ring.push({1, static_cast<std::uint8_t>(n++ & 0x7F), 100, 0}))
            ring.readIndex.store(ring.writeIndex.load(std::memory_order_relaxed), std::memory_order_release);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RingPushAlone);

// Shared by the benchmark's threads: the ring and a consumer that empties it.
MidiInputRing sharedRing;
std::atomic<bool> consumerRuns{false};
std::thread consumer;

void BM_RingPushContended(benchmark::State& state) {
    if (state.thread_index() == 0) {
        consumerRuns.store(true);
        consumer = std::thread([] {
            while (consumerRuns.load(std::memory_order_relaxed))
                sharedRing.readIndex.store(sharedRing.writeIndex.load(std::memory_order_acquire),
                                           std::memory_order_release);
        });
    }
    std::int64_t dropped = 0;
    for (auto _ : state)
        dropped += sharedRing.push({1, 60, 100, 0}) ? 0 : 1;
    state.SetItemsProcessed(state.iterations());
    state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) {
        consumerRuns.store(false);
        consumer.join();
    }
}
BENCHMARK(BM_RingPushContended)->Threads(1)->Threads(2)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
