#include "engine/platform/TimedMutex.h"

#if defined(__SANITIZE_THREAD__)
#define QUENLAR_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUENLAR_TSAN 1
#endif
#endif

#if defined(QUENLAR_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace quenlar::engine {

bool TimedMutex::tryLockWithin(std::chrono::nanoseconds limit) {
#if defined(QUENLAR_TSAN)
    // The address ThreadSanitizer knows the mutex by: the one its interceptors
    // of pthread_mutex_lock and pthread_mutex_unlock are given.
    void* const address = mutex_.native_handle();
    __tsan_mutex_pre_lock(address, __tsan_mutex_try_lock);
    const bool taken = mutex_.try_lock_for(limit);
    __tsan_mutex_post_lock(address, taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                           0);
    return taken;
#else
    return mutex_.try_lock_for(limit);
#endif
}

} // namespace quenlar::engine
