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

    // Calling thread: the CPU it runs on right now, or -1 where that cannot be
    // known. Cheap (no system call on Linux): fine on a block path.
    static int currentCpu() noexcept;

    // Calling thread: moves itself to another CPU of its affinity mask than
    // `cpu`, when it runs there, and leaves its mask as it was. For a
    // real-time thread that was woken onto the CPU of a thread of normal
    // priority it is meant to work beside: it would hold that thread off its
    // CPU, which the kernel does not move elsewhere soon. A few system calls;
    // false when it stayed (it ran elsewhere, or no other CPU is allowed).
    static bool moveOffCpu(int cpu) noexcept;
    // Calling thread: moves itself onto `cpu` when it runs elsewhere and its
    // affinity mask allows it there, and leaves its mask as it was (the
    // kernel wakes it there again while that CPU runs nothing of higher
    // real-time priority). Two system calls when it moves, none otherwise;
    // false when it stayed.
    static bool moveToCpu(int cpu) noexcept;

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
