#pragma once
// Real-time scheduling of the engine's own threads (the mix workers) and the
// processor's spin-wait hint. The only place that talks to the scheduler.

namespace quenlar::engine {

// Scheduling helpers for real-time threads. Linux: SCHED_FIFO.
class RealtimeThread {
public:
    // The SCHED_FIFO priority the mix workers ask for. It lies above the low
    // priorities at which audio servers (JACK) run their client threads, so a
    // worker can always be scheduled while the audio thread waits for it.
    static int mixWorkerPriority();

    // Calling thread: switches itself to SCHED_FIFO at `priority` (clamped to the
    // system's range). False, and the thread unchanged, when the system refuses;
    // `error` (when given) then receives the system's error number.
    static bool promoteCurrentThread(int priority, int* error = nullptr);

    // Calling thread: its SCHED_FIFO or SCHED_RR priority, or -1 when it runs under
    // a normal (time-sharing) policy. Makes a system call: not for every block.
    static int currentThreadPriority();

    // Tells the processor that the caller is spinning (x86-64 pause, Arm yield).
    static void pauseHint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
        asm volatile("yield" ::: "memory");
#endif
    }
};

} // namespace quenlar::engine
