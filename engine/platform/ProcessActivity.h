#pragma once
// How busy another process is, as the system shows it: the CPU time all its
// threads have used, and whether any of them is runnable (running, or waiting
// for a CPU). Tells a process that works slowly on a loaded machine (runnable,
// getting little CPU) from one that sleeps or spins without getting anywhere.

#include <cstdint>
#include <sys/types.h>

namespace quenlar::engine {

struct ProcessActivity {
    bool known = false;       // false: no such process, or nothing could be read
    std::int64_t cpuMs = 0;   // user and system time of all its threads
    bool runnable = false;    // some thread runs or waits for a CPU
};

// The process's activity now (on Linux from /proc: its stat line and its
// threads'). A file read per thread: any thread but the audio path.
ProcessActivity processActivity(pid_t pid);

} // namespace quenlar::engine
