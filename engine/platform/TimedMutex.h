#pragma once
// A mutex that can also be waited for within a time limit (the standard's
// TimedLockable, for std::unique_lock and std::lock_guard), which
// ThreadSanitizer sees taken however it was taken.
//
// std::timed_mutex waits within a time limit on the steady clock through
// pthread_mutex_clocklock, which the ThreadSanitizer of clang 14 does not
// intercept: it sees such a lock released but never taken ("unlock of an
// unlocked mutex") and nothing ordered by it. Here a lock taken within a time
// limit is announced to ThreadSanitizer as its own interceptors announce one;
// in other builds this is std::timed_mutex and nothing more.

#include <chrono>
#include <mutex>

namespace quenlar::engine {

class TimedMutex {
public:
    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

    template <class Rep, class Period>
    bool try_lock_for(const std::chrono::duration<Rep, Period>& limit) {
        return tryLockWithin(std::chrono::duration_cast<std::chrono::nanoseconds>(limit));
    }

private:
    bool tryLockWithin(std::chrono::nanoseconds limit);

    std::timed_mutex mutex_;
};

} // namespace quenlar::engine
