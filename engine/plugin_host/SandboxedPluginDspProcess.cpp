// Real-time: the block exchange of a sandboxed plugin instance. Runs on the
// audio thread, a mix worker or an offline render: no locks, no allocation,
// no I/O, no logging.

#include "engine/plugin_host/SandboxedPluginDsp.h"

#include "engine/platform/SharedFutex.h"
#include "engine/plugin_host/PlayContextHead.h"

#include <algorithm>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quenlar::engine {
namespace {

inline void spinHint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

constexpr int kAllNotesOffEvents = 256;

// An offline block's wait asks whether the host lives after each slice this long without an answer.
constexpr std::chrono::milliseconds kOfflineLivenessSlice{100};

// Written by the threads that process offline instances, read after the job.
std::atomic<std::uint64_t> offlineMisses{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

ShmMidiEvent toShm(const MidiEventCompact& e) noexcept {
    return ShmMidiEvent{e.offset, e.number, e.value, e.on, e.isCc};
}

} // namespace

std::uint64_t offlineSandboxMisses() { return offlineMisses.load(std::memory_order_relaxed); }

void SandboxedPluginDsp::process(float* const* channels, int numChannels, int numSamples) {
    exchange(channels, numChannels, numSamples, nullptr, 0, false, false);
}

void SandboxedPluginDsp::processMidi(float* const* channels, int numChannels, int numSamples,
                                     const MidiEventCompact* events, int numEvents) {
    const bool notesOff = pendingAllNotesOff_.exchange(false, std::memory_order_acq_rel);
    exchange(channels, numChannels, numSamples, events, numEvents, true, notesOff);
}

bool SandboxedPluginDsp::waitDone(std::uint64_t seq, std::chrono::steady_clock::time_point start) {
    if (offline_)
        return waitDoneOffline(seq, start);
    ShmRegion& r = *region_;
    if (degraded_) {
        for (int i = 0; i < deadlines_.spinsDegraded; ++i) {
            if (shmLoad(r.doneSeq) >= seq)
                return true;
            spinHint();
        }
    } else {
        const auto spinUntil = start + deadlines_.healthySpin;
        for (int i = 1; shmLoad(r.doneSeq) < seq; ++i) {
            spinHint();
            if (i % 16 == 0 && std::chrono::steady_clock::now() >= spinUntil)
                break;
        }
    }
    const auto deadline = start + (degraded_ ? deadlines_.degraded : deadlines_.healthy);
    bool wokenAgain = false;
    while (shmLoad(r.doneSeq) < seq) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        // A block still out wakes the host once more.
        if (!wokenAgain && now >= start + deadlines_.wakeAgain) {
            process_->postWake();
            wokenAgain = true;
        }
        std::this_thread::yield();
    }
    return true;
}

bool SandboxedPluginDsp::waitDoneOffline(std::uint64_t seq, std::chrono::steady_clock::time_point start) {
    // An offline render is throughput work on no real-time thread. It looks
    // for the answer for a moment (a host worker, real-time, takes a CPU at
    // once when posted and answers a small block within microseconds; a
    // thread that went to sleep instead would wait for the scheduler to give
    // it a CPU back, once per block), then sleeps on the block's done word,
    // which the host's answer wakes, asking between slices whether the host
    // still lives. It never polls.
    ShmRegion& r = *region_;
    const auto spinUntil = std::chrono::steady_clock::now() + deadlines_.offlineSpin;
    for (int i = 1; shmLoad(r.doneSeq) < seq; ++i) {
        spinHint();
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= spinUntil)
            break;
    }
    const auto deadline = start + deadlines_.offline;
    for (;;) {
        const std::uint64_t done = shmLoad(r.doneSeq);
        if (done >= seq)
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        const auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kOfflineLivenessSlice);
        if (waitOnSharedWord(doneSeqWord(r), static_cast<std::uint32_t>(done), slice.count()) ==
                FutexWait::timedOut &&
            !process_->alive())
            return shmLoad(r.doneSeq) >= seq;
    }
}

void SandboxedPluginDsp::missed() {
    missedBlocks_.fetch_add(1, std::memory_order_relaxed);
    if (offline_)
        offlineMisses.fetch_add(1, std::memory_order_relaxed);
    ++missesInRow_;
    if (missesInRow_ >= 2)
        degraded_ = true;
    if (missesInRow_ >= deadlines_.missesToGiveUp)
        dead_.store(true, std::memory_order_release);
}

void SandboxedPluginDsp::exchange(float* const* channels, int numChannels, int numSamples,
                                  const MidiEventCompact* events, int numEvents, bool hasMidi, bool allNotesOff) {
    if (dead_.load(std::memory_order_acquire))
        return;
    SandboxProcess* host = process_.get();
    if (host == nullptr || host->exited()) {
        dead_.store(true, std::memory_order_release);
        return;
    }
    if (region_ == nullptr || shmLoad(region_->ready) == 0)
        return; // not in the host's pool yet (or dropped): pass through, nothing counted
    ShmRegion& r = *region_;
    host->markAudioStarted();
    const auto start = std::chrono::steady_clock::now();

    // A block the host missed may still be in its hands: its late result must
    // never be read as this block's audio, and this block must not overwrite
    // the buffers while the host works on them.
    if (shmLoad(r.doneSeq) < posted_ && !waitDone(posted_, start)) {
        missed();
        return;
    }

    const int s = std::clamp(numSamples, 0, kShmMaxSamples);
    const int nch = std::clamp(numChannels, 0, kShmMaxChannels);
    if (nch >= 1)
        std::copy_n(channels[0], s, r.audio0);
    if (nch >= 2)
        std::copy_n(channels[1], s, r.audio1);
    r.samples = s;
    r.channels = nch;

    int count = 0;
    if (allNotesOff)
        r.events[count++] = ShmMidiEvent{0, 123, 0, 0, 1};
    const int room = allNotesOff ? kAllNotesOffEvents : kShmMaxEvents;
    const int taken = std::clamp(numEvents, 0, room);
    for (int i = 0; i < taken; ++i)
        r.events[count++] = toShm(events[i]);
    r.eventCount = count;
    r.hasMidi = hasMidi ? 1 : 0;
    writeShmContext(r.context, play_);

    const std::uint64_t seq = ++posted_;
    shmStore(r.requestSeq, seq);
    host->postWake();
    if (!waitDone(seq, start)) {
        missed();
        return;
    }
    missesInRow_ = 0;
    degraded_ = false;
    if (nch >= 1)
        std::copy_n(r.audio0, s, channels[0]);
    if (nch >= 2)
        std::copy_n(r.audio1, s, channels[1]);
}

} // namespace quenlar::engine
