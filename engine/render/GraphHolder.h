#pragma once
// The block path's side (acquire, withdrawMark) is real-time code: no lock, no allocation.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace quenlar::engine {

struct GraphSnapshot;

// Single-slot publication point between the control thread, which swaps in new
// graph snapshots under the core mutex, and the block path, which takes the
// current snapshot at the start of every block without a lock. Replaced
// snapshots are freed on the control thread, and only once the block path
// cannot be reading them (a hazard mark), so the audio side never frees anything.
class GraphHolder {
public:
    // Starts with the graph of an empty session.
    GraphHolder();
    explicit GraphHolder(std::shared_ptr<const GraphSnapshot> initial);
    // Frees every box, marked or not: blocks have stopped calling by then.
    ~GraphHolder();

    GraphHolder(const GraphHolder&) = delete;
    GraphHolder& operator=(const GraphHolder&) = delete;

    // Control thread, one caller at a time: makes `snapshot` current, then frees
    // what it can of the replaced ones.
    void publish(std::shared_ptr<const GraphSnapshot> snapshot);

    // Control thread: frees the retired boxes once the block path marks none of
    // them, checking every 1 ms at most 200 times; otherwise keeps them all for a
    // later publication.
    void reclaim();

    // Block path, at the start of every block: marks the current box and returns
    // its snapshot, valid until the next acquire() or withdrawMark() of the block path.
    const GraphSnapshot& acquire() noexcept;

    // Withdraws the block path's mark. Call only when no block can be in flight:
    // after the device has stopped calling, or at the end of a test pump on the
    // thread that ran it. Without it, the last box taken would stay marked and
    // every later reclaim() would wait its full 200 ms and free nothing.
    void withdrawMark() noexcept;

    // Control thread: reclaim() with one look and no wait; whether no replaced
    // box is left (the block path can read none but the current snapshot).
    bool reclaimNow();

    // Control thread: number of replaced boxes not yet freed.
    std::size_t retiredCount() const { return retired.size(); }

    // The graph of an empty session.
    static std::shared_ptr<GraphSnapshot> makeEmptySnapshot();

private:
    // Heap cell holding one snapshot reference. The block path reads the snapshot
    // through the box's plain pointer and never touches the reference count.
    struct Box {
        std::shared_ptr<const GraphSnapshot> snapshot;
    };

    // Written by the publisher (seq_cst exchange), read by the block path (acquire).
    std::atomic<Box*> current;
    // Written by the block path only (release, then a full fence); read by reclaim() (acquire, after a fence).
    std::atomic<Box*> hazardSlot{nullptr};
    // Publisher only.
    std::vector<Box*> retired;
};

} // namespace quenlar::engine
