#include "engine/platform/MappedFileGuard.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>

namespace quenlar::engine {
namespace {

// One guarded range. `used` is claimed by guard() and given back by the token;
// `begin` is published last (release) and cleared first, so the handler never
// pairs a range's begin with another range's length.
struct Slot {
    std::atomic<bool> used{false};
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::size_t> length{0};
    std::atomic<bool> damaged{false};
};

Slot slots[MappedFileGuard::kMaxGuarded];
struct sigaction previousAction {};
bool handlerInstalled = false;

// Passes a fault that is no guarded range's on as if this handler were not there.
void passOn(int signal, siginfo_t* info, void* context) {
    if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr) {
        previousAction.sa_sigaction(signal, info, context);
        return;
    }
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN &&
        previousAction.sa_handler != nullptr) {
        previousAction.sa_handler(signal);
        return;
    }
    // Default action: returning re-runs the faulting access, which now ends the process.
    ::signal(SIGBUS, SIG_DFL);
}

// Async-signal context: only atomics and the mmap system call.
void onBusError(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
        const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
        if (begin == 0 || address < begin)
            continue;
        const std::size_t length = slot.length.load(std::memory_order_relaxed);
        if (address - begin >= length)
            continue;
        const int savedErrno = errno;
        void* zeros = ::mmap(reinterpret_cast<void*>(begin), length, PROT_READ,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        errno = savedErrno;
        if (zeros != MAP_FAILED) {
            slot.damaged.store(true, std::memory_order_relaxed);
            return;
        }
        break;
    }
    passOn(signal, info, context);
}

bool installHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        handlerInstalled = ::sigaction(SIGBUS, &action, &previousAction) == 0;
    });
    return handlerInstalled;
}

} // namespace

MappedFileGuard::Token::~Token() {
    Slot& s = slots[slot];
    s.begin.store(0, std::memory_order_release);
    s.length.store(0, std::memory_order_relaxed);
    s.damaged.store(false, std::memory_order_relaxed);
    s.used.store(false, std::memory_order_release);
}

bool MappedFileGuard::Token::damaged() const noexcept {
    return slots[slot].damaged.load(std::memory_order_relaxed);
}

std::unique_ptr<MappedFileGuard::Token> MappedFileGuard::guard(const void* base, std::size_t length) {
    if (base == nullptr || length == 0 || !installHandler())
        return nullptr;
    for (int i = 0; i < kMaxGuarded; ++i) {
        bool expected = false;
        if (!slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acquire))
            continue;
        slots[i].damaged.store(false, std::memory_order_relaxed);
        slots[i].length.store(length, std::memory_order_relaxed);
        slots[i].begin.store(reinterpret_cast<std::uintptr_t>(base), std::memory_order_release);
        return std::unique_ptr<Token>(new Token(i));
    }
    return nullptr;
}

} // namespace quenlar::engine
