#pragma once
// Counts what real-time code must never do, in the real-time check build: every
// allocation, free and blocking lock wait made inside a RealtimeScope (audio
// thread, mix workers). Linking RealtimeChecker.cpp into a program interposes
// malloc and friends, operator new and delete, and the pthread mutex, condition
// variable and semaphore waits for that program.

namespace quenlar::engine::rtcheck {

// Totals since the last reset(), over all threads.
struct Counts {
    long allocations = 0; // malloc, calloc, realloc, aligned allocations, operator new
    long frees = 0;       // free, operator delete
    long lockWaits = 0;   // pthread_mutex_lock, pthread_cond_(timed)wait, sem_(timed)wait
    long total() const { return allocations + frees + lockWaits; }
};

Counts counts();
void reset();

} // namespace quenlar::engine::rtcheck
