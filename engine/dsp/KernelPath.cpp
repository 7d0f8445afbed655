/*
 * Picks the compiled form of the processors' loops: the CPU is probed for AVX2 and FMA on first
 * use, and the answer is kept in a relaxed atomic that tests may overwrite.
 */
#include "engine/dsp/KernelPath.h"

#include <atomic>

namespace quenlar::engine {

namespace {

constexpr int kUnknown = -1;

// Written on first use and by the test hooks, read by every process call.
std::atomic<int> chosen{kUnknown};

int best() { return cpuSupportsFma() ? static_cast<int>(KernelPath::Fma) : static_cast<int>(KernelPath::Baseline); }

} // namespace

bool cpuSupportsFma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

KernelPath kernelPath() {
    int path = chosen.load(std::memory_order_relaxed);
    // First calls that race each probe and store the same value, so no ordering is needed.
    if (path == kUnknown) {
        path = best();
        chosen.store(path, std::memory_order_relaxed);
    }
    return static_cast<KernelPath>(path);
}

bool chooseKernelPath(KernelPath path) {
    // Baseline is always accepted.
    if (path == KernelPath::Fma && !cpuSupportsFma())
        return false;
    chosen.store(static_cast<int>(path), std::memory_order_relaxed);
    return true;
}

void chooseBestKernelPath() { chosen.store(best(), std::memory_order_relaxed); }

} // namespace quenlar::engine
