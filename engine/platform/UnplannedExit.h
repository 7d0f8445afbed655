#pragma once
// An exit the engine did not decide on must never read as a clean end. Code
// that is not the engine's (a plugin made or probed in process) may call
// exit() or quick_exit() in the engine's process; the engine then ends with
// kUnplannedExitCode instead of the code the caller gave (0 for most), after
// one log line that names the plugin file being probed, if one is. The
// engine's own ends say so first (allowExit). A call to _exit() or _Exit()
// passes by the exit hooks: the engine program defines and exports both, so
// that a plugin's call reaches quickExit() instead of the C library's. A child
// forked from the engine (a plugin's helper) ends with the code it gives, and
// says nothing. A raw exit system call passes by all of this.

#include <string>

namespace quenlar::engine {

// The exit code of an engine that code other than its own ended with exit().
inline constexpr int kUnplannedExitCode = 3;

class UnplannedExit {
public:
    // Main thread, first thing in main: from now on an exit() that was not
    // allowed ends the process with kUnplannedExitCode.
    static void install(const char* component);
    // The engine ends by its own decision: exit() keeps the code given.
    static void allowExit();
    // _exit(status) as the engine program defines it, from any thread: the
    // process ends at once, with `status` when its end was allowed or when
    // it is a child forked from the engine, and otherwise as an unplanned
    // exit (one line, kUnplannedExitCode).
    [[noreturn]] static void quickExit(int status);

    // While an object lives, an unplanned exit names `fileOrIdentifier` as the
    // plugin that was being probed in process. One at a time (the scan's thread).
    class Probing {
    public:
        explicit Probing(const std::string& fileOrIdentifier);
        ~Probing();
        Probing(const Probing&) = delete;
        Probing& operator=(const Probing&) = delete;
    };
};

} // namespace quenlar::engine
