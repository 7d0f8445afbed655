#include "engine/platform/SharedFutex.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quenlar::engine {

FutexWait waitOnSharedWord(std::uint32_t* word, std::uint32_t expected, std::int64_t timeoutNs) noexcept {
    if (timeoutNs <= 0)
        return FutexWait::timedOut;
    const timespec relative{static_cast<time_t>(timeoutNs / 1'000'000'000), static_cast<long>(timeoutNs % 1'000'000'000)};
    // Not FUTEX_PRIVATE_FLAG: the word lives in a mapping another process shares.
    if (::syscall(SYS_futex, word, FUTEX_WAIT, expected, &relative, nullptr, 0) == 0)
        return FutexWait::woken;
    if (errno == EAGAIN)
        return FutexWait::changed;
    if (errno == ETIMEDOUT)
        return FutexWait::timedOut;
    return FutexWait::woken; // EINTR and the like: the caller looks again
}

int wakeSharedWord(std::uint32_t* word) noexcept {
    const long woken = ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    return woken > 0 ? static_cast<int>(woken) : 0;
}

} // namespace quenlar::engine
