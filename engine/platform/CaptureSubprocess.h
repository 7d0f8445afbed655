#pragma once
// Running another program to completion under time limits (plugin probes, the MP3 encoder).

#include <cstddef>
#include <limits>
#include <spawn.h>
#include <string>
#include <vector>

namespace quenlar::engine {

// Spawn attributes for a child of the engine: the signals the engine ignores or
// handles (SIGPIPE among them) start at their defaults, none blocked. Pair with
// posix_spawnattr_destroy.
void initChildSpawnAttributes(posix_spawnattr_t& attr);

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

} // namespace quenlar::engine
