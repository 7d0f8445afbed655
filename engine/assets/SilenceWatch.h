#pragma once
// Tells when a process that should give signs of progress has gone silent: no
// sign for `silenceMs`, unless it is runnable but has had little CPU meanwhile
// (a loaded machine, not a stuck process: it is waited for, up to `longestMs`
// of silence). A process that sleeps, or spins without a sign, is silent.
// The caller looks between signs; one thread.

#include <chrono>
#include <cstdint>
#include <sys/types.h>

namespace quenlar::engine {

class SilenceWatch {
public:
    SilenceWatch(pid_t pid, int silenceMs, int longestMs);
    // A sign came: the silence starts again.
    void heard();
    // Changes how long a silence may last from now on (a process past its start).
    void setSilenceMs(int silenceMs) { silenceMs_ = silenceMs; }
    // Whether the process has been silent too long.
    bool silent() const;

private:
    pid_t pid_;
    int silenceMs_;
    int longestMs_;
    std::chrono::steady_clock::time_point since_;
    std::int64_t cpuMsAtSign_ = 0;
};

} // namespace quenlar::engine
