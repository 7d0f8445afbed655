// acquire() and withdrawMark() are real-time code: no lock, no allocation.
#include "engine/render/GraphHolder.h"

#include "engine/render/GraphSnapshot.h"
#include "engine/render/MixScratch.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quenlar::engine {

namespace {
// Together these bound reclaim() to roughly 200 ms of waiting on the control thread.
constexpr int kReclaimAttempts = 200;
constexpr auto kReclaimPause = std::chrono::milliseconds(1);
} // namespace

GraphHolder::GraphHolder() : GraphHolder(makeEmptySnapshot()) {}

GraphHolder::GraphHolder(std::shared_ptr<const GraphSnapshot> initial)
    : current(new Box{std::move(initial)}) {}

GraphHolder::~GraphHolder() {
    delete current.load(std::memory_order_relaxed);
    for (Box* box : retired)
        delete box;
}

void GraphHolder::publish(std::shared_ptr<const GraphSnapshot> snapshot) {
    Box* fresh = new Box{std::move(snapshot)};
    Box* old = current.exchange(fresh, std::memory_order_seq_cst);
    // The old box may still be the block path's mark, so it is only retired here, not freed.
    retired.push_back(old);
    reclaim();
}

void GraphHolder::reclaim() {
    for (int attempt = 0; !reclaimNow(); ++attempt) {
        if (attempt == kReclaimAttempts)
            return;
        std::this_thread::sleep_for(kReclaimPause);
    }
}

bool GraphHolder::reclaimNow() {
    if (retired.empty())
        return true;
    // This fence and the one in acquire() ensure that either the block path's mark is visible
    // here, or its re-read of current sees the new box.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const Box* marked = hazardSlot.load(std::memory_order_acquire);
    // A single marked box keeps the whole list for a later try; boxes are freed all at once or not
    // at all.
    if (std::find(retired.begin(), retired.end(), marked) != retired.end())
        return false;
    for (Box* box : retired)
        delete box;
    retired.clear();
    return true;
}

const GraphSnapshot& GraphHolder::acquire() noexcept {
    Box* box = current.load(std::memory_order_acquire);
    for (;;) {
        // The mark goes up before current is read again; if current changed in between, the mark
        // may name a box already retired and possibly freed, so the loop retries with the new box.
        hazardSlot.store(box, std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        Box* again = current.load(std::memory_order_acquire);
        if (again == box)
            return *box->snapshot;
        box = again;
    }
}

void GraphHolder::withdrawMark() noexcept {
    hazardSlot.store(nullptr, std::memory_order_release);
}

std::shared_ptr<GraphSnapshot> GraphHolder::makeEmptySnapshot() {
    auto snapshot = std::make_shared<GraphSnapshot>();
    snapshot->soloMode = 0;
    snapshot->masterGain = 1.0f;
    snapshot->chainSuspendSamples = 0;
    snapshot->scratch = std::make_shared<MixScratch>(1);
    return snapshot;
}

} // namespace quenlar::engine
