#pragma once
// What the system shows of another process's run state: whether it runs, or
// is held stopped (by a signal such as SIGSTOP, or by a debugger) and so does
// nothing at all until something resumes it.

#include <sys/types.h>

namespace quenlar::engine {

enum class ProcessRunState {
    running, // running, or waiting on something that ends by itself (sleeping, in I/O)
    stopped, // stopped by a signal or a tracer: it answers nothing until it is resumed
    gone,    // no such process, a zombie, or a state that cannot be read
};

// The process's state as the system shows it now (on Linux its /proc stat
// line: T or t is stopped, Z or X gone). A file read: any thread but the
// audio path.
ProcessRunState processRunState(pid_t pid);

} // namespace quenlar::engine
