/*
 * Counts the CPUs in the calling thread's affinity mask, falling back to hardware_concurrency,
 * which may report 0, hence the floor of 1.
 */
#include "engine/platform/UsableCpus.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace quenlar::engine {

int usableCpuCount() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

} // namespace quenlar::engine
