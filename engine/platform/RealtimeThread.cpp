// SCHED_FIFO for the mix workers. Runs at thread start, never on a block path.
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

} // namespace quenlar::engine
