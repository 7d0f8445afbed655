#pragma once
// Keeps the system from throttling a real-time process.

namespace quenlar::engine {

// Makes sure the process holds a latency-critical activity; true when it does.
// On Linux this lowers the calling thread's timer slack to 1 ns, which threads
// started afterwards inherit; call it on the main thread before other threads start.
// A later call returns true at once once one has succeeded.
bool holdLatencyCriticalActivity(const char* reason);

} // namespace quenlar::engine
