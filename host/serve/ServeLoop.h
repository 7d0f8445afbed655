#pragma once
// The plugin host's serve mode: start-up, the loop over control frames on
// standard input, and the endings.

#include <string>

namespace quenlar::host {

// Serves until "plug.shutdown", the end of standard input or an oversized
// frame; returns the exit code (0, or 2 for an oversized frame). Responses go
// to `framesFd`. `semaphoreName` is the engine's wake semaphore, or empty for
// polling workers. Main thread, which becomes the JUCE message thread.
int runServe(const std::string& semaphoreName, int framesFd);

} // namespace quenlar::host
