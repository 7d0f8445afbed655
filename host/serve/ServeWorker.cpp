// Real-time code: the serve workers' loop and the handling of one instance.
// No lock, no allocation, no I/O past a worker's start-up.
#include "host/serve/ServePool.h"

#include "bridge/Log.h"
#include "engine/platform/PluginFloatMode.h"
#include "engine/platform/RealtimeScope.h"
#include "engine/platform/RealtimeThread.h"
#include "engine/platform/SharedFutex.h"
#include "engine/plugin_host/PlayContextHead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <sched.h>

namespace quenlar::host {

using engine::shmLoad;

namespace {

// After its last work a worker looks again this many times, for at most this
// long (a pass over the slots is cheap, but on a real-time thread a spin of
// many passes holds the CPU that the engine needs to post the next block).
constexpr int kQuickIdlePasses = 199;
constexpr std::int64_t kQuickIdleNs = 30'000;

// A ring of 256 slots holds at most 255 changes: a pass applies no more than
// that from one ring, so a producer that never stops cannot hold the worker.
constexpr int kChangesPerPass = static_cast<int>(engine::kParamRingSlots) - 1;

void drainRing(ServeState& state, engine::ParamRing& ring) noexcept {
    if (!engine::paramRingHasWork(ring))
        return;
    // Noted waiting before any change leaves the ring: a reader that finds the
    // ring empty then finds the change waiting until a block carries it
    // (ServeState::blocksCarryChanges), never neither while it is in hand.
    state.delivery.noteChange();
    engine::ParamRingEntry change;
    for (int i = 0; i < kChangesPerPass && engine::popParamChange(ring, change); ++i)
        setParamByName(state, change.name, change.value);
}

void addEvents(ServeState& state, const engine::ShmRegion& block, int samples) noexcept {
    const int count = std::clamp(shmLoad(block.eventCount, std::memory_order_relaxed), 0, engine::kShmMaxEvents);
    const int lastOffset = std::max(samples - 1, 0);
    for (int i = 0; i < count; ++i) {
        const engine::ShmMidiEvent e = block.events[i];
        const int offset = std::clamp(e.offset, 0, lastOffset);
        const int number = e.number & 0x7f;
        const auto value = static_cast<juce::uint8>(e.value & 0x7f);
        if (e.isController != 0)
            state.midi.addEvent(juce::MidiMessage::controllerEvent(1, number, value), offset);
        else if (e.noteOn != 0)
            state.midi.addEvent(juce::MidiMessage::noteOn(1, number, value), offset);
        else
            state.midi.addEvent(juce::MidiMessage::noteOff(1, number, static_cast<juce::uint8>(0)), offset);
    }
}

// One block of the plugin's audio, in place, with the engine's transport for
// it as the plugin's play head.
void processOne(ServeState& state, float* const* audio, int channels, int samples,
                const engine::ShmProcessContext& shmContext) noexcept {
    juce::AudioBuffer<float> buffer = state.scratch.wrap(audio, channels, samples);
    const engine::PlayContext context = engine::readShmContext(shmContext);
    const engine::PlayContextHead::Scope heard(context);
    const engine::PluginFloatMode mode;
    if (samples > 0)
        state.delivery.noteBlock();
    state.plugin->processBlock(buffer, state.midi);
}

// A request of several blocks: each in turn, after the parameter changes that
// come before it, from where the block before ended in the audio. Lengths and
// change counts are outside input: the blocks are held to the audio arrays and
// the prepared block size, the changes to the table and to their order. A run
// carries no MIDI: its blocks are effect blocks.
void serveRun(ServeState& state, engine::ShmRegion& block, int runBlocks, int channels) noexcept {
    engine::ShmRun& run = block.run;
    const int paramCount = std::clamp(shmLoad(run.paramCount, std::memory_order_relaxed), 0, engine::kShmMaxRunParams);
    int offset = 0;
    int param = 0;
    for (int i = 0; i < runBlocks; ++i) {
        const engine::ShmRunBlock& b = run.blocks[i];
        const int paramEnd = std::clamp(b.paramEnd, param, paramCount);
        for (; param < paramEnd; ++param) {
            engine::ParamRingEntry change = run.params[param];
            change.name[engine::kParamNameBytes - 1] = '\0';
            setParamByName(state, change.name, change.value);
        }
        // A block's samples beyond the prepared size pass through, as in a request of one block.
        const int length = std::clamp(b.samples, 0, std::min(engine::kShmMaxSamples, engine::kShmRunSamples - offset));
        const int samples = std::min(length, state.preparedBlock);
        if (samples > 0) {
            float* const audio[engine::kShmMaxChannels] = {run.audio0 + offset, run.audio1 + offset};
            state.midi.clear();
            processOne(state, audio, channels, samples, b.context);
        }
        offset += length;
    }
}

// An offline request names the CPU the engine's thread posted it from, where
// that thread now waits for the answer: answered from there, the request
// costs no wake-up of another CPU (on a virtual machine, tens of µs while it
// is brought back), the audio is still in that CPU's cache, and the engine's
// thread takes its CPU back as soon as the answer is in. The CPU is outside
// input: one this process may not run on leaves the worker where it is.
void followEngineCpu(engine::ShmRegion& block) noexcept {
    const int cpu = shmLoad(block.run.engineCpu, std::memory_order_relaxed) - 1;
    if (cpu >= 0)
        engine::RealtimeThread::moveToCpu(cpu);
}

// A worker that does not keep watch, waiting aside, looks at the slots at
// least this often.
constexpr std::int64_t kAsideLookNs = 1'000'000;

// A watching worker spins with pause hints for this long, then yields between
// looks, so that a thread of its priority on that CPU can run.
constexpr std::int64_t kPauseOnlyNs = 50'000;

std::int64_t steadyNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

timespec monotonicAt(std::int64_t ns) noexcept {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Takes every post the semaphore holds; true when there was one. Posts made
// while no worker waited pile up (a watching worker catches blocks without
// them): taken before a sleep, they cost one pass instead of a wake-up each.
bool takePendingPosts(sem_t* sem) noexcept {
    bool took = false;
    while (sem != nullptr && sem_trywait(sem) == 0)
        took = true;
    return took;
}

// Sleeps until `wakeAt` (steady-clock ns, which is CLOCK_MONOTONIC) or, with a
// semaphore, until it is posted if that comes first.
void napUntil(sem_t* sem, std::int64_t wakeAt) noexcept {
    const timespec at = monotonicAt(wakeAt);
    if (sem != nullptr) {
        while (sem_clockwait(sem, CLOCK_MONOTONIC, &at) != 0 && errno == EINTR) {
        }
        return;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

void sleepWhileIdle(sem_t* sem) noexcept {
    if (sem != nullptr) {
        while (sem_wait(sem) != 0 && errno == EINTR) {
        }
        return;
    }
    timespec left{0, 100'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // namespace

bool instanceHasWork(ServeState& state) noexcept {
    engine::ShmRegion& block = *state.block;
    return shmLoad(block.requestSeq) != state.lastSeq.load(std::memory_order_relaxed) || shmLoad(block.reset) != 0 ||
           engine::paramRingHasWork(block.messageRing) || engine::paramRingHasWork(block.otherRing);
}

bool serveInstance(ServeState& state) noexcept {
    engine::RealtimeScope realtime;
    engine::ShmRegion& block = *state.block;
    // A block posted begins here, before the changes it carries are taken.
    const bool posted = shmLoad(block.requestSeq) != state.lastSeq.load(std::memory_order_relaxed);
    if (posted)
        state.flow.noteBlockBegin();
    // The other threads' changes (automation, loaders) before the message
    // thread's: a message-thread change is never older than what another
    // thread had pushed when the engine made it (a value put back once a lane
    // stops driving it comes after the lane's last values, which a host that
    // fell behind still holds), and a lane's values are pushed anew every block.
    drainRing(state, block.otherRing);
    drainRing(state, block.messageRing);
    // Taking the flag before the reset keeps a request that arrives meanwhile for the next pass.
    // A reset instance starts from every parameter set so far, as in the engine.
    if (engine::shmExchange(block.reset, 0u) != 0) {
        state.delivery.deliver(*state.plugin);
        state.plugin->reset();
        state.replayParameters();
    }

    const std::uint64_t seq = shmLoad(block.requestSeq);
    if (!posted)
        return false;
    // The engine's counts are outside input: held to the block's capacity and to
    // the block size the plugin was prepared for; samples beyond pass through.
    const int samples = std::clamp(shmLoad(block.samples, std::memory_order_relaxed), 0,
                                   std::min(engine::kShmMaxSamples, state.preparedBlock));
    const int channels = std::clamp(shmLoad(block.channels, std::memory_order_relaxed), 0, engine::kShmMaxChannels);
    if (state.offline)
        followEngineCpu(block);
    state.midi.clear();
    if (shmLoad(block.hasMidi, std::memory_order_relaxed) != 0)
        addEvents(state, block, samples);
    const int runBlocks = std::clamp(shmLoad(block.run.blockCount, std::memory_order_relaxed), 0,
                                     engine::kShmMaxRunBlocks);
    if (runBlocks > 0) {
        serveRun(state, block, runBlocks, channels);
    } else if (samples > 0) {
        float* const audio[engine::kShmMaxChannels] = {block.audio0, block.audio1};
        processOne(state, audio, channels, samples, block.context);
    }
    state.flow.noteBlockEnd();
    state.lastSeq.store(seq, std::memory_order_relaxed);
    // The latency the plugin reports now goes with the answer: a parameter, a
    // state or the plugin's own announcement may have changed it.
    engine::shmStore(block.latency, static_cast<std::int32_t>(state.plugin->getLatencySamples()),
                     std::memory_order_relaxed);
    engine::shmStore(block.doneSeq, seq);
    if (state.offline)
        engine::wakeSharedWord(engine::doneSeqWord(block));
    return true;
}

void ServePool::noteBlockServed(std::size_t slot, std::int64_t now) noexcept {
    std::int64_t last = lastBlockStart.load(std::memory_order_relaxed);
    const std::uint64_t current = blockNumber.load(std::memory_order_relaxed);
    // An instance served again starts the caller's next block however soon it
    // came (a caller back to back); other instances within kSameBlockNs belong
    // to the caller's current block. One worker records a new block.
    const bool again = servedInBlock[slot] == current;
    if ((!again && !ServeWatch::startsBlock(last, now)) ||
        !lastBlockStart.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        blockInstances.fetch_add(1, std::memory_order_relaxed);
        servedInBlock[slot] = current;
        return;
    }
    servedInBlock[slot] = blockNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    lastBlockInstances.store(blockInstances.exchange(1, std::memory_order_relaxed), std::memory_order_relaxed);
    if (last == 0)
        return;
    const std::uint32_t k = nextInterval.fetch_add(1, std::memory_order_relaxed) % ServeWatch::kIntervals;
    blockIntervals[k].store(now - last, std::memory_order_relaxed);
}

void ServePool::wakeHelpersFor(std::int64_t now) noexcept {
    // Helpers serve a watched caller's further instances. Without a watch (a
    // caller back to back, whose blocks of one instance all count as one
    // block of many instances) they would only spin beside the worker that
    // already catches every block.
    if (!ServeWatch::startsBlock(lastBlockStart.load(std::memory_order_relaxed), now) || currentWatch().until == 0)
        return;
    const int helpers = static_cast<int>(workers.size()) - watchers;
    const int wanted = ServeWatch::helpersFor(lastBlockInstances.load(std::memory_order_relaxed), helpers);
    int pending = 0;
    sem_getvalue(&asideSem, &pending);
    for (int i = std::max(pending, 0); i < wanted; ++i)
        sem_post(&asideSem);
}

ServeWatch ServePool::currentWatch() const noexcept {
    if (!watchEnabled)
        return {};
    // Oldest first: the slot nextInterval points at is the next to be overwritten.
    const std::uint32_t next = nextInterval.load(std::memory_order_relaxed);
    ServeWatch::Intervals intervals;
    for (std::uint32_t k = 0; k < intervals.size(); ++k)
        intervals[k] = blockIntervals[(next + k) % ServeWatch::kIntervals].load(std::memory_order_relaxed);
    return ServeWatch::heldFor(ServeWatch::after(intervals, lastBlockStart.load(std::memory_order_relaxed)),
                               ServeWatch::periodOf(intervals));
}

void ServePool::idleStep(bool keepsWatch, std::int64_t& spinningSince) noexcept {
    const std::int64_t now = steadyNs();
    const ServeWatch watch = currentWatch();
    if (!keepsWatch) {
        // While a watching worker is awake or a watch is in force, the
        // engine's posts are left to the watching worker: a worker asleep on
        // the semaphore would turn each post into a system call on the
        // engine's thread and a wake-up that, on a machine with few CPUs,
        // takes the engine's own CPU. It looks again now and then, so that a
        // block whose watching worker was held up (a stopped virtual CPU) waits
        // no longer than that.
        if (watchersAwake.load(std::memory_order_acquire) > 0 || watch.stepAt(now) != ServeWatch::Step::sleep)
            napUntil(&asideSem, now + kAsideLookNs);
        else if (!takePendingPosts(sem))
            sleepWhileIdle(sem);
        return;
    }
    const ServeWatch::Step step = watch.stepAt(now);
    if (step == ServeWatch::Step::spin) {
        if (spinningSince == 0)
            spinningSince = now;
        if (now - spinningSince >= kPauseOnlyNs)
            sched_yield();
        else
            engine::RealtimeThread::pauseHint();
        return;
    }
    spinningSince = 0;
    if (takePendingPosts(sem))
        return;
    watchersAwake.fetch_sub(1, std::memory_order_release);
    if (step == ServeWatch::Step::nap)
        napUntil(sem, watch.wakeAt); // the watch is looked at again after the next pass
    else
        sleepWhileIdle(sem);
    watchersAwake.fetch_add(1, std::memory_order_acq_rel);
}

void ServePool::serveWorker(int index) {
    int refused = 0;
    if (!engine::RealtimeThread::promoteCurrentThread(engine::RealtimeThread::mixWorkerPriority(), &refused))
        bridge::writeLogLine("plugin-host", "warn",
                             "serve thread realtime promotion failed (kern_return " + std::to_string(refused) +
                                 "); audio may glitch under load");
    std::atomic<std::uint64_t>& pass = passes[static_cast<std::size_t>(index)];
    const bool keepsWatch = index < watchers;
    int quickPasses = kQuickIdlePasses; // quick idle passes made since the last work
    std::int64_t quickSince = 0;        // when the last work ended
    std::int64_t spinningSince = 0;     // while keeping watch: when the spin began, else 0
    QuickLook quickLook;
    bool looking = false; // making quick passes after work
    while (!stop.load(std::memory_order_acquire)) {
        pass.fetch_add(1, std::memory_order_seq_cst); // inside a pass
        bool worked = false;
        std::int64_t firstFound = 0;
        for (std::size_t slot = 0; slot < slots.size(); ++slot) {
            if (stop.load(std::memory_order_relaxed))
                break;
            ServeState* state = slots[slot].load(std::memory_order_seq_cst);
            if (state == nullptr || state->suspended.load(std::memory_order_acquire) || !instanceHasWork(*state))
                continue;
            if (state->busy.exchange(true, std::memory_order_seq_cst))
                continue;
            if (state->suspended.load(std::memory_order_seq_cst)) {
                state->busy.store(false, std::memory_order_release);
                continue;
            }
            const std::int64_t found = steadyNs();
            if (firstFound == 0)
                firstFound = found;
            // Offline blocks come back to back as fast as they are answered: no pace to keep watch for.
            const bool paced = !state->offline;
            if (keepsWatch && paced)
                wakeHelpersFor(found);
            if (serveInstance(*state) && paced)
                noteBlockServed(slot, found);
            worked = true;
            state->busy.store(false, std::memory_order_release);
        }
        pass.fetch_add(1, std::memory_order_seq_cst); // between passes
        if (worked) {
            looking = quickLook.afterWork(firstFound);
            quickPasses = looking ? 0 : kQuickIdlePasses;
            quickSince = steadyNs();
            spinningSince = 0;
        } else if (pacedInstances.load(std::memory_order_relaxed) == 0) {
            // Only offline instances (or none): the engine posts every block
            // and sleeps until it is answered, so a worker that looked for
            // more would only take the CPU the engine needs to make the next.
            if (!takePendingPosts(sem)) {
                if (keepsWatch)
                    watchersAwake.fetch_sub(1, std::memory_order_release);
                sleepWhileIdle(sem);
                if (keepsWatch)
                    watchersAwake.fetch_add(1, std::memory_order_acq_rel);
            }
            spinningSince = 0;
        } else if (quickPasses < kQuickIdlePasses && steadyNs() - quickSince < kQuickIdleNs) {
            engine::RealtimeThread::pauseHint();
            ++quickPasses;
        } else {
            if (looking)
                quickLook.ranOut(steadyNs());
            looking = false;
            // A worker that was woken and found nothing (another took the
            // block) makes no quick passes: it goes back to its wait.
            idleStep(keepsWatch, spinningSince);
        }
    }
    if (keepsWatch)
        watchersAwake.fetch_sub(1, std::memory_order_relaxed);
    // The shutdown posts once per worker, but a worker that was awake takes
    // every post it finds before it looks at the stop flag again, so it may
    // have taken another's: each worker that ends passes one on, and the last
    // one asleep is woken whoever took what.
    if (sem != nullptr)
        sem_post(sem);
    sem_post(&asideSem);
}

} // namespace quenlar::host
