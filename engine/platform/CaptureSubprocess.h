#pragma once
// Running another program to completion under time limits (plugin probes, the MP3 encoder).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quenlar::engine {

// The standard streams a child starts with: descriptors of the engine's to
// put on its input and output (-1: /dev/null for input, the engine's own
// standard output for output). Standard error is always the engine's.
struct ChildStreams {
    int input = -1;
    int output = -1;
};

// Starts `exe` (a path, not searched on PATH) with `args` and returns its pid,
// or -1 when it could not be started (errno tells why). The child inherits no
// descriptor beyond its three standard streams, its signals start at their
// defaults with none blocked, and it is killed (SIGKILL) when the engine ends,
// however the engine ends, so no encoder or plugin host outlives it. Every
// child is started from one thread that lives as long as the process: the
// kernel sends the parent-death signal when the thread that started a child
// ends, so a child started from a short-lived job thread would otherwise die
// with that thread. Any thread; the caller reaps the child (waitpid).
pid_t startChildProcess(const std::string& exe, const std::vector<std::string>& args, ChildStreams streams);

// Results of runCaptureSubprocess besides the child's own exit status (0..255).
inline constexpr int kSubprocessFailed = -1; // not started, ended by a signal, or not waitable
inline constexpr int kSubprocessKilled = -2; // killed for passing a time limit

// Runs `exe` (a path, not searched on PATH) with `args` and collects everything it
// writes on its standard output into `output` (cleared first; kept also when the
// child is killed). The child's standard input is /dev/null, its standard error
// the caller's, and it inherits no other descriptor; signal dispositions start at
// their defaults. The child is killed once `hardTimeoutMs` have passed since its
// start, or `idleTimeoutMs` without output and without 20 ms of new CPU time (when
// its CPU time cannot be read, only the hard limit applies). Both limits hold for
// the whole life of the child, also after it closed its output. Blocks the calling
// thread until the child has ended and been reaped. A child's output is outside
// input: past `maxOutputBytes` only its last `maxOutputBytes` bytes are kept
// (the pipe is still drained, so a chatty child never blocks on it).
int runCaptureSubprocess(const std::string& exe, const std::vector<std::string>& args, int idleTimeoutMs,
                         int hardTimeoutMs, std::string& output,
                         std::size_t maxOutputBytes = std::numeric_limits<std::size_t>::max());

// Where the runner reads the time and the child's CPU time for its limits: the
// system's steady clock and the kernel's counters, or a clock a test drives.
// Called on the runner's thread.
class SubprocessClock {
public:
    virtual ~SubprocessClock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // The child's user plus system CPU time in nanoseconds; -1 when it cannot be read.
    virtual std::int64_t childCpuNs(pid_t pid) const = 0;
};

// The steady clock, and the child's CPU-time clock or, where the system offers
// none, /proc/<pid>/stat.
const SubprocessClock& systemSubprocessClock();

// runCaptureSubprocess measuring both limits with `clock`.
int runCaptureSubprocess(const std::string& exe, const std::vector<std::string>& args, int idleTimeoutMs,
                         int hardTimeoutMs, std::string& output, std::size_t maxOutputBytes,
                         const SubprocessClock& clock);

} // namespace quenlar::engine
