#pragma once
// Whether a plugin instance's blocks are being processed now, and a wait for
// the next ones. A thread that needs the processor to have taken the
// parameter changes made so far (a state read, the values read back) leaves
// that to the blocks while they come, rather than processing a block of its
// own beside them: that would take the plugin from its processing thread, and
// the block due meanwhile would pass through unprocessed or wait. Only while
// no blocks come does such a thread process the plugin itself.
//
// Threads: noteBlockBegin and noteBlockEnd on the processing thread (atomics
// and a clock read: no lock, no allocation), one pair per block, in order; the
// rest on any other thread.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quenlar::engine {

class BlockFlow {
public:
    // Blocks are being processed while one is in progress or the last one
    // ended no longer ago than this: far longer than the longest block a
    // device or a plugin host is given, so that a processing thread kept from
    // its CPU for a while (a loaded machine) still counts as processing.
    static constexpr std::chrono::milliseconds kFlowing{1000};

    // Processing thread: a block with samples begins, before it takes the
    // changes waiting; and once it has been processed.
    void noteBlockBegin() noexcept;
    void noteBlockEnd() noexcept;
    // Processing thread: a block with samples came while another thread held
    // the processor, and passed it by. Blocks still come: the next thread
    // that needs the processor reads beside them rather than holding it (and
    // passing the next block by) again. Carries no change.
    void noteBlockPassed() noexcept;

    // Whether a block is in progress or one ended within kFlowing.
    bool flowing() const noexcept;

    // Whether the changes made before this call reach the processor through
    // the blocks being processed: none waits (`changesWaiting` false) and
    // blocks come, or blocks come and the first block that begins after this
    // call has ended (it carried every change made before it). False when no
    // blocks come, or when they stop coming during the wait (or it lasts
    // kFlowing): the caller then hands the changes over itself. Sleeps for
    // about a block period and a block when blocks come.
    bool carries(bool changesWaiting) const;

private:
    static std::int64_t nowNs() noexcept;

    // Written by the processing thread, read by the others.
    std::atomic<std::uint64_t> begun_{0};
    std::atomic<std::uint64_t> ended_{0};
    std::atomic<std::int64_t> lastEndNs_{0};
};

} // namespace quenlar::engine
