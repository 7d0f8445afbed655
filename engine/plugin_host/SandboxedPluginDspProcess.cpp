// Real-time: the block exchange of a sandboxed plugin instance. Runs on the
// audio thread, a mix worker or an offline render: no locks, no allocation,
// no I/O, no logging.

#include "engine/plugin_host/SandboxedPluginDsp.h"

#include "engine/platform/RealtimeThread.h"
#include "engine/platform/SharedFutex.h"
#include "engine/plugin_host/PlayContextHead.h"
#include "engine/plugin_host/PluginHostMessages.h"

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

void SandboxedPluginDsp::fail(const char* cause) const noexcept {
    const char* none = nullptr;
    failure_.compare_exchange_strong(none, cause, std::memory_order_acq_rel);
    dead_.store(true, std::memory_order_release);
}

bool SandboxedPluginDsp::usable(const HostAnswer& answer) const {
    if (!answer.malformed())
        return answer.ok();
    if (!dead_.exchange(true, std::memory_order_acq_rel))
        logSandbox("error", std::string(plugin_host_msg::kFailedMalformedAnswer) +
                                "; plugin runs as passthrough: " + pluginId_);
    if (offline_)
        fail(plugin_host_msg::kFailedMalformedAnswer);
    return false;
}

void SandboxedPluginDsp::missed(int blocks) {
    missedBlocks_.fetch_add(static_cast<std::uint64_t>(blocks), std::memory_order_relaxed);
    if (offline_) {
        // An offline block is never left behind: an answer that comes after
        // its deadline is for a block the job has already passed on.
        offlineMisses.fetch_add(static_cast<std::uint64_t>(blocks), std::memory_order_relaxed);
        fail(process_->exited() ? plugin_host_msg::kFailedHostEnded : plugin_host_msg::kFailedDeadline);
        return;
    }
    missesInRow_ = std::min(missesInRow_ + 1, deadlines_.missesToGiveUp);
    if (missesInRow_ >= 2)
        degraded_ = true;
    // Waited for no more: its blocks pass through until it answers again
    // (a host held stopped is never given up for being stopped).
    if (missesInRow_ >= deadlines_.missesToGiveUp)
        overdue_.store(true, std::memory_order_release);
}

bool SandboxedPluginDsp::beginRequest(std::chrono::steady_clock::time_point start) {
    if (dead_.load(std::memory_order_acquire))
        return false;
    SandboxProcess* host = process_.get();
    if (host == nullptr || host->exited()) {
        if (offline_)
            fail(plugin_host_msg::kFailedHostEnded);
        dead_.store(true, std::memory_order_release);
        return false;
    }
    if (region_ == nullptr || shmLoad(region_->ready) == 0)
        return false; // not in the host's pool yet (or dropped): pass through, nothing counted
    host->markAudioStarted();
    // A block the host missed may still be in its hands: its late result must
    // never be read as this block's audio, and this block must not overwrite
    // the buffers while the host works on them.
    if (shmLoad(region_->doneSeq) < posted_ &&
        (overdue_.load(std::memory_order_acquire) || !waitDone(posted_, start))) {
        missed(1);
        return false;
    }
    return true;
}

std::uint64_t SandboxedPluginDsp::post() {
    const std::uint64_t seq = ++posted_;
    shmStore(region_->requestSeq, seq);
    process_->postWake();
    return seq;
}

bool SandboxedPluginDsp::postRequest(std::chrono::steady_clock::time_point start, int blocks) {
    return awaitRequest(post(), start, blocks);
}

bool SandboxedPluginDsp::awaitRequest(std::uint64_t seq, std::chrono::steady_clock::time_point start, int blocks) {
    if (!waitDone(seq, start)) {
        missed(blocks);
        return false;
    }
    missesInRow_ = 0;
    degraded_ = false;
    overdue_.store(false, std::memory_order_release);
    // The answer brings the plugin's latency as it stands after the request:
    // a change reaches the engine's latency compensation from here (the
    // control side rebuilds the graph when it sees it). Outside input: held
    // to what a path may sum.
    latency_.store(boundedPluginLatency(static_cast<long long>(shmLoad(region_->latency, std::memory_order_relaxed))),
                   std::memory_order_relaxed);
    return true;
}

void SandboxedPluginDsp::exchange(float* const* channels, int numChannels, int numSamples,
                                  const MidiEventCompact* events, int numEvents, bool hasMidi, bool allNotesOff) {
    const auto start = std::chrono::steady_clock::now();
    if (!beginRequest(start))
        return;
    ShmRegion& r = *region_;
    const int s = std::clamp(numSamples, 0, kShmMaxSamples);
    const int nch = std::clamp(numChannels, 0, kShmMaxChannels);
    if (nch >= 1)
        std::copy_n(channels[0], s, r.audio0);
    if (nch >= 2)
        std::copy_n(channels[1], s, r.audio1);
    r.samples = s;
    r.channels = nch;
    r.run.blockCount = 0;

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
    if (offline_)
        r.run.engineCpu = RealtimeThread::currentCpu() + 1;

    if (!postRequest(start, 1))
        return;
    if (nch >= 1)
        std::copy_n(r.audio0, s, channels[0]);
    if (nch >= 2)
        std::copy_n(r.audio1, s, channels[1]);
}

int SandboxedPluginDsp::runBlocks(int blockSamples) const noexcept {
    if (!offline_ || instrument_ || blockSamples < 1)
        return 0;
    return std::min(kShmMaxRunBlocks, kShmRunSamples / blockSamples);
}

int SandboxedPluginDsp::writeRun(const BlockRunBlock* blocks, int first, int count, const BlockRunParam* params,
                                 int& param, int numChannels) {
    ShmRegion& r = *region_;
    int n = 0;
    int offset = 0;
    int changes = 0;
    for (; first + n < count && n < kShmMaxRunBlocks; ++n) {
        const BlockRunBlock& b = blocks[first + n];
        const int s = std::clamp(b.numSamples, 0, std::min(kShmMaxSamples, kShmRunSamples - offset));
        const int own = std::max(b.paramEnd - param, 0);
        if (n > 0 && (s < b.numSamples || changes + own > kShmMaxRunParams))
            break;
        // Changes of the run's first block beyond the table go first, through
        // the ring, which the host empties before the run.
        for (; b.paramEnd - param > kShmMaxRunParams; ++param)
            setParam(*params[param].name, params[param].value);
        for (; param < b.paramEnd; ++param)
            writeParamEntry(r.run.params[changes++], *params[param].name, params[param].value);
        // A block the caller laid in the run audio is there already.
        if (numChannels >= 1 && b.channels[0] != r.run.audio0 + offset)
            std::copy_n(b.channels[0], s, r.run.audio0 + offset);
        if (numChannels >= 2 && b.channels[1] != r.run.audio1 + offset)
            std::copy_n(b.channels[1], s, r.run.audio1 + offset);
        ShmRunBlock& out = r.run.blocks[n];
        out.samples = s;
        out.paramEnd = changes;
        writeShmContext(out.context, b.play);
        offset += s;
    }
    r.run.paramCount = changes;
    r.run.blockCount = n;
    r.run.engineCpu = RealtimeThread::currentCpu() + 1;
    r.samples = 0;
    r.channels = numChannels;
    r.eventCount = 0;
    r.hasMidi = 0;
    return n;
}

float* SandboxedPluginDsp::runAudio(int channel) noexcept {
    if (runBlocks(1) == 0 || region_ == nullptr || channel < 0 || channel >= kShmMaxChannels)
        return nullptr;
    return channel == 0 ? region_->run.audio0 : region_->run.audio1;
}

void SandboxedPluginDsp::processRun(const BlockRunBlock* blocks, int count, const BlockRunParam* params,
                                    int numChannels) {
    startRun(blocks, count, params, numChannels);
    finishRun();
}

void SandboxedPluginDsp::startRun(const BlockRunBlock* blocks, int count, const BlockRunParam* params,
                                  int numChannels) {
    // Every exchange but the last is answered here; the last is left to finishRun.
    const int nch = std::clamp(numChannels, 0, kShmMaxChannels);
    int param = 0;
    for (int first = 0; first < count;) {
        const auto start = std::chrono::steady_clock::now();
        if (!beginRequest(start))
            return;
        const int n = writeRun(blocks, first, count, params, param, nch);
        const std::uint64_t seq = post();
        inFlight_ = InFlightRun{blocks + first, n, nch, seq, start};
        first += n;
        if (first < count)
            finishRun();
    }
}

void SandboxedPluginDsp::finishRun() {
    if (inFlight_.count == 0)
        return;
    const InFlightRun run = inFlight_;
    inFlight_ = InFlightRun{};
    if (!awaitRequest(run.seq, run.start, run.count))
        return;
    const ShmRegion& r = *region_;
    int offset = 0;
    for (int i = 0; i < run.count; ++i) {
        // The lengths writeRun laid the blocks out by, not what the block
        // now says: the host writes there too.
        const int s = std::clamp(run.blocks[i].numSamples, 0, std::min(kShmMaxSamples, kShmRunSamples - offset));
        if (run.channels >= 1 && run.blocks[i].channels[0] != r.run.audio0 + offset)
            std::copy_n(r.run.audio0 + offset, s, run.blocks[i].channels[0]);
        if (run.channels >= 2 && run.blocks[i].channels[1] != r.run.audio1 + offset)
            std::copy_n(r.run.audio1 + offset, s, run.blocks[i].channels[1]);
        offset += s;
    }
}

} // namespace quenlar::engine
