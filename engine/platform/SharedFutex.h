#pragma once
// Sleeping on a 32-bit word in memory that two processes share (a futex that
// is not process-private), and waking its sleepers. Real-time safe: one system
// call each, no lock, no allocation; any thread.

#include <cstdint>

namespace quenlar::engine {

// How a wait on a shared word ended.
enum class FutexWait { woken, changed, timedOut };

// Sleeps while `*word` holds `expected`, at most `timeoutNs` (relative,
// CLOCK_MONOTONIC). `changed` when the word no longer held `expected` at the
// call; `woken` for a wake-up (or a signal: the caller re-reads its word in
// any case); `timedOut` when the time passed.
FutexWait waitOnSharedWord(std::uint32_t* word, std::uint32_t expected, std::int64_t timeoutNs) noexcept;

// Wakes every thread, of any process, sleeping on `word`. Returns how many were woken.
int wakeSharedWord(std::uint32_t* word) noexcept;

} // namespace quenlar::engine
