// The real-time check build's interposers. Anything counted here happened inside
// a RealtimeScope, i.e. on the audio thread or a mix worker while mixing.
#include "tests/unit/realtime_rules/RealtimeChecker.h"

#include "engine/platform/RealtimeScope.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>

#if !defined(QUENLAR_RT_CHECKS)
#error "RealtimeChecker.cpp belongs to the real-time check build (QUENLAR_RT_CHECKS)"
#endif

extern "C" {
// The C library's own allocator entry points: the interposed malloc, calloc, realloc, free and the
// aligned allocation forward to these, because calling malloc or free by name from inside them
// would recurse into the interposers.
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);
}

namespace quenlar::engine::rtcheck {

namespace {

// Shared by every thread. Relaxed increments are enough because only the totals are read; nothing
// else is ordered against them.
std::atomic<long> allocationCount{0};
std::atomic<long> freeCount{0};
std::atomic<long> lockWaitCount{0};

// Any positive realtimeDepth counts as inside a real-time stretch. At zero, each note function
// skips its counter, so the interposers just forward to the C library.
bool inRealtime() { return realtimeDepth > 0; }

void noteAllocation() {
    if (inRealtime())
        allocationCount.fetch_add(1, std::memory_order_relaxed);
}
// A null pointer is not counted, because free(nullptr) does nothing. So operator delete on null
// also leaves freeCount alone.
void noteFree(void* p) {
    if (p != nullptr && inRealtime())
        freeCount.fetch_add(1, std::memory_order_relaxed);
}
void noteLockWait() {
    if (inRealtime())
        lockWaitCount.fetch_add(1, std::memory_order_relaxed);
}

// The next definition of a libc symbol, looked up once. No function-local static:
// its guard could itself wait on a mutex. dlsym may allocate, which our malloc serves.
template <typename Fn>
Fn next(std::atomic<void*>& slot, const char* name) {
    // The acquire pairs with the release store below. Two threads on a first call may both run
    // dlsym; both get the same address for the same name, so either store leaves the same value.
    void* fn = slot.load(std::memory_order_acquire);
    if (fn == nullptr) {
        // RTLD_NEXT finds the definition that comes after this one in lookup order. That is the C
        // library's function, not the interposer that is asking.
        fn = dlsym(RTLD_NEXT, name);
        slot.store(fn, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(fn);
}

// One cached real address per interposed wait function, null until its first call.
std::atomic<void*> realMutexLock{nullptr};
std::atomic<void*> realCondWait{nullptr};
std::atomic<void*> realCondTimedWait{nullptr};
std::atomic<void*> realSemWait{nullptr};
std::atomic<void*> realSemTimedWait{nullptr};

// Shared by aligned_alloc, memalign, posix_memalign and the aligned operator new, so every aligned
// request counts once as an allocation.
void* alignedAllocation(std::size_t alignment, std::size_t size) {
    noteAllocation();
    return __libc_memalign(alignment, size);
}

} // namespace

// Each counter is loaded on its own, so totals read while counted work still runs may come from
// slightly different moments.
Counts counts() {
    Counts c;
    c.allocations = allocationCount.load(std::memory_order_relaxed);
    c.frees = freeCount.load(std::memory_order_relaxed);
    c.lockWaits = lockWaitCount.load(std::memory_order_relaxed);
    return c;
}

void reset() {
    allocationCount.store(0, std::memory_order_relaxed);
    freeCount.store(0, std::memory_order_relaxed);
    lockWaitCount.store(0, std::memory_order_relaxed);
}

} // namespace quenlar::engine::rtcheck

using namespace quenlar::engine::rtcheck;

extern "C" {

// The count is taken before the allocation, so a request that returns null is still counted.
void* malloc(std::size_t size) {
    noteAllocation();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    noteAllocation();
    return __libc_calloc(count, size);
}

// Every realloc counts as an allocation, whether it grows, shrinks, takes a null pointer or asks
// for size zero.
void* realloc(void* p, std::size_t size) {
    noteAllocation();
    return __libc_realloc(p, size);
}

void free(void* p) {
    noteFree(p);
    __libc_free(p);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return alignedAllocation(alignment, size); }
void* memalign(std::size_t alignment, std::size_t size) { return alignedAllocation(alignment, size); }

// Any null result becomes ENOMEM and leaves *out untouched. Success stores the pointer and returns
// 0.
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    void* p = alignedAllocation(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

// Each call counts as a lock wait, whether or not the mutex was free. The real function is
// resolved first, so the first call's dlsym runs before the wait is noted.
int pthread_mutex_lock(pthread_mutex_t* mutex) {
    const auto real = next<int (*)(pthread_mutex_t*)>(realMutexLock, "pthread_mutex_lock");
    noteLockWait();
    return real(mutex);
}

// Waiting on a condition variable always counts, even if the signal has already arrived.
int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    const auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*)>(realCondWait, "pthread_cond_wait");
    noteLockWait();
    return real(cond, mutex);
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* until) {
    const auto real = next<int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*)>(
        realCondTimedWait, "pthread_cond_timedwait");
    noteLockWait();
    return real(cond, mutex, until);
}

// Like the mutex and condition waits, a semaphore wait counts whether or not it would block.
int sem_wait(sem_t* sem) {
    const auto real = next<int (*)(sem_t*)>(realSemWait, "sem_wait");
    noteLockWait();
    return real(sem);
}

int sem_timedwait(sem_t* sem, const struct timespec* until) {
    const auto real = next<int (*)(sem_t*, const struct timespec*)>(realSemTimedWait, "sem_timedwait");
    noteLockWait();
    return real(sem, until);
}

} // extern "C"

// operator new and delete go through the counted malloc and free.
void* operator new(std::size_t size) {
    // A zero-size request asks for 1 byte, so new returns a non-null pointer even for size 0. A
    // null from malloc becomes std::bad_alloc.
    if (void* p = malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
// Aligned new goes through alignedAllocation rather than the counted malloc, but it is counted
// there just the same.
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = alignedAllocation(static_cast<std::size_t>(align), size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
// Every delete form ends in the counted free; the size and alignment arguments are ignored.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free(p); }
