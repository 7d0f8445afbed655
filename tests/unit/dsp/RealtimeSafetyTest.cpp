// Processing never allocates and never takes a lock: this binary replaces the
// global allocator and pthread_mutex_lock with counting versions and counts
// only while a processing call runs.

#include "engine/dsp/DspBase.h"
#include "engine/dsp/DspFactory.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace {

// Counting is off by default, so allocations and locks made by gtest, by buffer setup and by
// prepare() outside a CountingScope are not counted; relaxed ordering is enough because the tests
// read the counters on the same thread that counts.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> lockCalls{0};

// Every replaced operator new goes through here. A zero-byte request becomes malloc(1), so it
// still returns a distinct non-null pointer, and a failed malloc throws std::bad_alloc as the
// throwing forms require.
void* countedAllocate(std::size_t size) {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// Counts what happens between construction and destruction.
struct CountingScope {
    // The counters are zeroed before counting is switched on, so each scope starts from 0 and
    // counts nothing left over from an earlier test.
    CountingScope() {
        allocations = 0;
        lockCalls = 0;
        counting = true;
    }
    ~CountingScope() { counting = false; }
};

} // namespace

// Replacing the global operators routes every new expression in the binary, library containers
// included, through the counter.
void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
// The nothrow forms turn the bad_alloc from countedAllocate into nullptr, as their signature
// promises.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return countedAllocate(size);
    } catch (...) {
        return nullptr;
    }
}
// Frees add to the same counter as allocations, so releasing memory during processing also fails
// the zero checks. Deleting nullptr is not counted.
void operator delete(void* p) noexcept {
    if (p != nullptr && counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
// The array and sized forms forward to the plain delete, so they count and free the same way.
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

// This interposes on the C function. dlsym(RTLD_NEXT) finds the next definition in lookup order,
// the C library's, once on the first call; every lock is then passed on after counting.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    using LockFn = int (*)(pthread_mutex_t*);
    static LockFn real = reinterpret_cast<LockFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (counting.load(std::memory_order_relaxed))
        lockCalls.fetch_add(1, std::memory_order_relaxed);
    return real(mutex);
}

namespace quenlar::engine::test {
namespace {

// Every parameter of a type set to a value inside its range (a mid-range value).
void setEveryParam(IDsp& dsp, float position) {
    // The cast requires every created type to derive from DspBase. Each parameter gets min + (max
    // - min) * position, so 0 gives min and 1 gives max; for a range of 20 to 20000, 0.5 gives
    // 10010.
    for (const ParamSpec& spec : static_cast<DspBase&>(dsp).paramSpecs())
        dsp.setParam(spec.name, spec.min + (spec.max - spec.min) * position);
}

// Checks the harness itself: a 16-float vector must reach operator new, and locking a std::mutex
// must reach pthread_mutex_lock. Otherwise the zero checks below would pass without proving
// anything.
TEST(DspRealtimeSafety, CountersSeeAllocationsAndLocks) {
    std::mutex m;
    {
        CountingScope scope;
        std::vector<float> v(16);
        std::lock_guard<std::mutex> lock(m);
        EXPECT_GE(allocations.load(), 1);
        EXPECT_GE(lockCalls.load(), 1);
    }
}

TEST(DspRealtimeSafety, ProcessingAllocatesNothingAndTakesNoLock) {
    constexpr int kFrames = 8192;
    // All buffers are allocated here, before any scope opens.
    std::vector<float> left(kFrames), right(kFrames), third(kFrames), keyL(kFrames, 0.9f), keyR(kFrames, 0.1f);
    for (int i = 0; i < kFrames; ++i) {
        left[i] = static_cast<float>(std::sin(i * 0.05));
        right[i] = static_cast<float>(std::sin(i * 0.031)) * 0.8f;
        third[i] = 0.25f;
    }
    float* chans[3] = {left.data(), right.data(), third.data()};
    float* withNull[2] = {nullptr, right.data()};
    const float* key[2] = {keyL.data(), keyR.data()};
    MidiEventCompact events[4];
    events[0] = {0, 1, 60, 100, 0};
    events[1] = {10, 1, 64, 90, 0};
    events[2] = {20, 0, 60, 0, 0};
    events[3] = {30, 1, 7, 127, 1};

    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (const char* type : kBuiltInDspTypes) {
            SCOPED_TRACE(std::string(type) + " at " + std::to_string(rate));
            const std::shared_ptr<IDsp> dsp = createDsp(type);
            // prepare and reset run before the scope, so they may allocate; only the calls after
            // it must not.
            dsp->prepare(rate, 8192);
            dsp->reset();
            CountingScope scope;
            for (float position : {0.0f, 0.5f, 1.0f, 0.3f}) {
                setEveryParam(*dsp, position);
                dsp->process(chans, 2, 512);
                // 8192 frames is the maximum block given to prepare, and three channels is one
                // more than stereo.
                dsp->process(chans, 3, 8192);
                dsp->process(chans, 1, 100);
                // A null channel pointer among non-null ones, then no channels at all, then zero
                // frames.
                dsp->process(withNull, 2, 64);
                dsp->process(nullptr, 0, 256);
                dsp->process(chans, 2, 0);
                dsp->processMidi(chans, 2, 512, events, 4);
                dsp->processMidi(nullptr, 0, 64, events, 4);
                dsp->setKeyInput(key, 300);
                dsp->process(chans, 2, 512);
                dsp->allNotesOff();
                dsp->process(chans, 2, 33);
                (void)dsp->latencySamples();
            }
            EXPECT_EQ(allocations.load(), 0);
            EXPECT_EQ(lockCalls.load(), 0);
        }
    }
}

TEST(DspRealtimeSafety, InstrumentsAllocateNothingWhileStealingVoicesAndReleasing) {
    // Full blocks of events: every voice taken and stolen many times over, note-offs,
    // zero-velocity note-ons, controllers, negative offsets and offsets past the
    // block, and all-notes-off between blocks; on every drum note.
    constexpr int kFrames = 256;
    std::vector<float> left(kFrames), right(kFrames);
    float* chans[2] = {left.data(), right.data()};
    MidiEventCompact events[256];
    // 37 is odd, so (e * 37) % 128 reaches each of the 128 note numbers once in every 128 events.
    // Value is 0 on every fifth event and otherwise 1..127, two of every three events are "on",
    // and every eleventh is a controller.
    for (int e = 0; e < 256; ++e) {
        MidiEventCompact& ev = events[e];
        ev.offset = e - 8;                        // a few negative, a few at or past the end
        ev.number = static_cast<std::uint8_t>((e * 37) % 128);
        ev.value = static_cast<std::uint8_t>(e % 5 == 0 ? 0 : 1 + e % 127);
        ev.on = static_cast<std::uint8_t>(e % 3 != 0);
        ev.isCc = static_cast<std::uint8_t>(e % 11 == 0);
    }
    for (const char* type : {"synth", "keys", "pad", "bass", "pluck", "drumkit"}) {
        for (double rate : {8000.0, 48000.0, 192000.0}) {
            SCOPED_TRACE(std::string(type) + " at " + std::to_string(rate));
            const std::shared_ptr<IDsp> dsp = createDsp(type);
            dsp->prepare(rate, 8192);
            dsp->reset();
            CountingScope scope;
            for (int block = 0; block < 64; ++block) {
                dsp->processMidi(chans, 2, kFrames, events, 256);
                // The second call starts one event later on each block and has no channels, so
                // only the event handling runs.
                dsp->processMidi(nullptr, 0, kFrames, events + block, 256 - block);
                if (block % 7 == 0)
                    dsp->allNotesOff();
                dsp->process(chans, 1, kFrames);
            }
            EXPECT_EQ(allocations.load(), 0);
            EXPECT_EQ(lockCalls.load(), 0);
        }
    }
}

} // namespace
} // namespace quenlar::engine::test
