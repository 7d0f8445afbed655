#pragma once

namespace quenlar::engine {

// The CPUs this process may run on: its affinity mask (a `taskset` or a
// container's cpuset may allow fewer than the machine has), or the machine's
// count where the mask cannot be read; at least 1. Any thread.
int usableCpuCount();

} // namespace quenlar::engine
