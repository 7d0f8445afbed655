// noteBlockEnd runs on the processing thread: atomics and a clock read only.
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

void BlockFlow::noteBlockEnd() noexcept {
    lastEndNs_.store(nowNs(), std::memory_order_relaxed);
    ended_.fetch_add(1, std::memory_order_seq_cst);
}

bool BlockFlow::flowing() const noexcept {
    const std::int64_t last = lastEndNs_.load(std::memory_order_relaxed);
    return last != 0 && nowNs() - last < std::chrono::nanoseconds(kFlowing).count();
}

bool BlockFlow::carries(bool changesWaiting) const {
    if (!flowing())
        return false;
    if (!changesWaiting)
        return true;
    // The block in progress now may have begun before the changes were made;
    // the one after it began after this load.
    const std::uint64_t from = ended_.load(std::memory_order_seq_cst);
    while (ended_.load(std::memory_order_seq_cst) < from + 2) {
        if (!flowing())
            return false;
        std::this_thread::sleep_for(kLook);
    }
    return true;
}

} // namespace quenlar::engine
