// noteBlockBegin, noteBlockEnd and noteBlockPassed run on the processing thread: atomics and a clock read only.
#include "engine/plugin_host/BlockFlow.h"

#include <thread>

namespace quenlar::engine {
namespace {

// How often a waiting thread looks at the blocks ended.
constexpr std::chrono::microseconds kLook{200};

} // namespace

std::int64_t BlockFlow::nowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void BlockFlow::noteBlockBegin() noexcept { begun_.fetch_add(1, std::memory_order_seq_cst); }

void BlockFlow::noteBlockEnd() noexcept {
    lastEndNs_.store(nowNs(), std::memory_order_relaxed);
    ended_.fetch_add(1, std::memory_order_seq_cst);
}

void BlockFlow::noteBlockPassed() noexcept { lastEndNs_.store(nowNs(), std::memory_order_relaxed); }

bool BlockFlow::flowing() const noexcept {
    if (begun_.load(std::memory_order_seq_cst) != ended_.load(std::memory_order_seq_cst))
        return true;
    const std::int64_t last = lastEndNs_.load(std::memory_order_relaxed);
    return last != 0 && nowNs() - last < std::chrono::nanoseconds(kFlowing).count();
}

bool BlockFlow::carries(bool changesWaiting) const {
    if (!flowing())
        return false;
    if (!changesWaiting)
        return true;
    // A block in progress now may have begun before the changes were made;
    // the next to begin comes after this load, and blocks end in the order
    // they begin.
    const std::uint64_t next = begun_.load(std::memory_order_seq_cst) + 1;
    const auto giveUp = std::chrono::steady_clock::now() + kFlowing;
    while (ended_.load(std::memory_order_seq_cst) < next) {
        if (!flowing() || std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(kLook);
    }
    return true;
}

} // namespace quenlar::engine
