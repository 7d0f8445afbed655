// SCHED_FIFO for the mix workers, set at thread start; the CPU a thread runs
// on, and moving a thread off a CPU (a mix worker's, rarely: see moveOffCpu) or onto one.
#include "engine/platform/RealtimeThread.h"

#include <algorithm>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

namespace quenlar::engine {

namespace {
// JACK's client threads run at a low SCHED_FIFO priority (10 by default, a few
// tens on tuned systems); the workers sit well above that and below the kernel's
// own highest threads.
constexpr int kPreferredWorkerPriority = 80;
} // namespace

int RealtimeThread::mixWorkerPriority() {
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    return std::clamp(kPreferredWorkerPriority, lo, hi);
}

bool RealtimeThread::promoteCurrentThread(int priority, int* error) {
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    sched_param param{};
    param.sched_priority = std::clamp(priority, lo, hi);
    const int refused = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (refused == 0)
        return true;
    if (error != nullptr)
        *error = refused;
    // An unprivileged user may still hold an RLIMIT_RTPRIO grant below the
    // preferred priority (the "audio" group's limits): take what is granted.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) != 0 || limit.rlim_cur == 0)
        return false;
    const int granted = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(hi)));
    if (granted < lo || granted >= param.sched_priority)
        return false;
    param.sched_priority = granted;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

int RealtimeThread::currentThreadPriority() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0)
        return -1;
    if (policy != SCHED_FIFO && policy != SCHED_RR)
        return -1;
    return param.sched_priority;
}

int RealtimeThread::currentCpu() noexcept {
#if defined(__linux__)
    return sched_getcpu();
#else
    return -1;
#endif
}

#if defined(__linux__)
namespace {

// Narrows the calling thread's mask to `to`, which migrates it at once when
// it runs outside it, then widens it back to `allowed`, which does not move it
// again. False when the first step was refused.
bool moveWithin(const cpu_set_t& to, const cpu_set_t& allowed) noexcept {
    const bool moved = sched_setaffinity(0, sizeof to, &to) == 0;
    sched_setaffinity(0, sizeof allowed, &allowed);
    return moved;
}

// The calling thread's mask, when `cpu` is a CPU it may run on.
bool allowedWith(int cpu, cpu_set_t& allowed) noexcept {
    CPU_ZERO(&allowed);
    return cpu >= 0 && cpu < CPU_SETSIZE && sched_getaffinity(0, sizeof allowed, &allowed) == 0 &&
           CPU_ISSET(cpu, &allowed);
}

} // namespace
#endif

bool RealtimeThread::moveOffCpu(int cpu) noexcept {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getcpu() != cpu || !allowedWith(cpu, allowed) || CPU_COUNT(&allowed) < 2)
        return false;
    cpu_set_t elsewhere = allowed;
    CPU_CLR(cpu, &elsewhere);
    return moveWithin(elsewhere, allowed);
#else
    (void)cpu;
    return false;
#endif
}

bool RealtimeThread::moveToCpu(int cpu) noexcept {
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getcpu() == cpu || !allowedWith(cpu, allowed))
        return false;
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    return moveWithin(only, allowed);
#else
    (void)cpu;
    return false;
#endif
}

} // namespace quenlar::engine
