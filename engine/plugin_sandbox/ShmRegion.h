#pragma once
// The shared-memory block through which one sandboxed plugin instance trades
// its audio, MIDI events and parameter changes with a plugin host process.
// It is a wire format between two programs: every offset below is fixed and
// checked at compile time. The engine writes the block's request side, the
// host's serve workers answer in place; neither side takes a lock.
//
// Both sides treat the other's writes as outside input: whoever reads a count,
// an index or a name out of the block clamps it before use.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace quenlar::engine {

inline constexpr std::uint32_t kShmMagic = 0x514E504C;
inline constexpr std::uint32_t kShmVersion = 5;
inline constexpr std::size_t kShmRegionBytes = 460'960;
inline constexpr int kShmMaxSamples = 8192;
inline constexpr int kShmMaxChannels = 2;
inline constexpr int kShmMaxEvents = 1024;
inline constexpr std::uint32_t kParamRingSlots = 256;
inline constexpr std::uint32_t kParamRingMask = kParamRingSlots - 1;
inline constexpr std::size_t kParamNameBytes = 64; // 63 characters and a NUL

// One parameter change: the parameter's name (NUL-terminated, cut to 63 bytes)
// and the value the engine was asked to set.
struct ParamRingEntry {
    char name[kParamNameBytes];
    float value;
};

// Single-producer, single-consumer queue of parameter changes. Empty when the
// indexes are equal, full when writeIndex + 1 reaches readIndex (255 changes).
struct ParamRing {
    std::uint32_t writeIndex; // producer, release store
    std::uint32_t readIndex;  // consumer, release store
    ParamRingEntry slots[kParamRingSlots];
};

// One MIDI event of the posted block. The byte order of the flags is the
// block's own, not that of the engine's MidiEventCompact.
struct ShmMidiEvent {
    std::int32_t offset; // sample offset in the block
    std::uint8_t number; // note or controller number
    std::uint8_t value;  // velocity or controller value
    std::uint8_t noteOn; // nonzero: note-on; zero: note-off (ignored for a controller)
    std::uint8_t isController;
};

// The transport's state for the posted block, which the host gives its plugin
// as the block's play head. Written with the rest of the request.
struct ShmProcessContext {
    double sampleRate;
    double tempo;             // beats per minute at the block's first sample
    double positionQuarters;  // the block's first sample in quarter notes
    double barStartQuarters;  // the start of its bar in quarter notes
    double loopStartQuarters;
    double loopEndQuarters;
    std::int64_t positionSamples;
    std::int32_t numerator;   // time signature
    std::int32_t denominator;
    std::uint32_t flags;      // kShmPlaying | kShmRecording | kShmLooping; kShmContextValid when written
    std::uint32_t reserved;
};
inline constexpr std::uint32_t kShmPlaying = 1u;
inline constexpr std::uint32_t kShmRecording = 2u;
inline constexpr std::uint32_t kShmLooping = 4u;
inline constexpr std::uint32_t kShmContextValid = 8u;

// A request of several consecutive blocks (offline renders): the blocks' audio
// lies one after the other in the run's own audio arrays, and each block brings
// its own transport state and the parameter changes the plugin gets right
// before it. A live instance never touches this part, so its pages are never
// backed by memory.
inline constexpr int kShmMaxRunBlocks = 256;
inline constexpr int kShmMaxRunParams = 1024;
inline constexpr int kShmRunSamples = 32768;

struct ShmRunBlock {
    std::int32_t samples;  // this block's length; the blocks together fit in kShmRunSamples
    std::int32_t paramEnd; // its changes are params[previous block's paramEnd .. paramEnd)
    ShmProcessContext context;
};

struct ShmRun {
    std::int32_t blockCount; // 0: the request is the one block of `samples` .. `context`
    std::int32_t paramCount;
    // Offline instances, with every request (either kind): the CPU the
    // engine's posting thread ran on, plus one; 0 when not known. The host's
    // worker answers from that CPU, where the engine's thread waits for it
    // and the audio is still in the cache.
    std::int32_t engineCpu;
    std::int32_t reserved;
    ShmRunBlock blocks[kShmMaxRunBlocks];
    ParamRingEntry params[kShmMaxRunParams];
    float audio0[kShmRunSamples];
    float audio1[kShmRunSamples];
};

// The whole block, 460,960 bytes, little-endian. `requestSeq` and `doneSeq`
// carry the hand-over: the engine writes `samples` .. `events` and the audio
// before its release store of `requestSeq`; the host writes the audio in place
// before its release store of `doneSeq`.
struct ShmRegion {
    std::uint32_t magic;       // kShmMagic, written at creation
    std::uint32_t version;     // kShmVersion, not checked by the host
    std::uint64_t requestSeq;  // engine processing thread: last block posted
    std::uint64_t doneSeq;     // the host worker holding the instance: last block finished
    std::uint32_t ready;       // host: 1 while its serve pool processes the instance
    std::uint32_t reset;       // engine sets 1, host clears it when it resets the plugin
    std::int32_t samples;      // 0..8192
    std::int32_t channels;     // 0..2
    std::int32_t eventCount;   // 0..1024
    std::int32_t hasMidi;      // nonzero: deliver the events to the plugin
    ParamRing otherRing;       // changes from engine threads other than the message thread
    ParamRing messageRing;     // changes from the engine's message thread
    ShmMidiEvent events[kShmMaxEvents];
    float audio0[kShmMaxSamples];
    float audio1[kShmMaxSamples];
    ShmProcessContext context; // the posted block's transport state
    ShmRun run;                // a request of several blocks, when run.blockCount > 0
    // Host, with every answer (before its store of `doneSeq`): the latency the
    // plugin reports after it, so that a change (a parameter, a state, the
    // plugin's own announcement) reaches the engine with the next block.
    std::int32_t latency;
    std::int32_t tailReserved;
};

static_assert(std::is_standard_layout_v<ShmRegion> && std::is_trivially_copyable_v<ShmRegion>);
static_assert(sizeof(ParamRingEntry) == 68 && offsetof(ParamRingEntry, name) == 0 &&
              offsetof(ParamRingEntry, value) == 64);
static_assert(sizeof(ParamRing) == 17'416 && offsetof(ParamRing, writeIndex) == 0 &&
              offsetof(ParamRing, readIndex) == 4 && offsetof(ParamRing, slots) == 8);
static_assert(sizeof(ShmMidiEvent) == 8 && offsetof(ShmMidiEvent, offset) == 0 &&
              offsetof(ShmMidiEvent, number) == 4 && offsetof(ShmMidiEvent, value) == 5 &&
              offsetof(ShmMidiEvent, noteOn) == 6 && offsetof(ShmMidiEvent, isController) == 7);
static_assert(offsetof(ShmRegion, magic) == 0 && offsetof(ShmRegion, version) == 4);
static_assert(offsetof(ShmRegion, requestSeq) == 8 && offsetof(ShmRegion, doneSeq) == 16);
static_assert(offsetof(ShmRegion, ready) == 24 && offsetof(ShmRegion, reset) == 28);
static_assert(offsetof(ShmRegion, samples) == 32 && offsetof(ShmRegion, channels) == 36);
static_assert(offsetof(ShmRegion, eventCount) == 40 && offsetof(ShmRegion, hasMidi) == 44);
static_assert(offsetof(ShmRegion, otherRing) == 48 && offsetof(ShmRegion, messageRing) == 17'464);
static_assert(offsetof(ShmRegion, events) == 34'880);
static_assert(offsetof(ShmRegion, audio0) == 43'072 && offsetof(ShmRegion, audio1) == 75'840);
static_assert(sizeof(ShmProcessContext) == 72 && offsetof(ShmProcessContext, sampleRate) == 0 &&
              offsetof(ShmProcessContext, tempo) == 8 && offsetof(ShmProcessContext, positionQuarters) == 16 &&
              offsetof(ShmProcessContext, barStartQuarters) == 24 &&
              offsetof(ShmProcessContext, loopStartQuarters) == 32 &&
              offsetof(ShmProcessContext, loopEndQuarters) == 40 &&
              offsetof(ShmProcessContext, positionSamples) == 48 && offsetof(ShmProcessContext, numerator) == 56 &&
              offsetof(ShmProcessContext, denominator) == 60 && offsetof(ShmProcessContext, flags) == 64 &&
              offsetof(ShmProcessContext, reserved) == 68);
static_assert(offsetof(ShmRegion, context) == 108'608);
static_assert(sizeof(ShmRunBlock) == 80 && offsetof(ShmRunBlock, samples) == 0 &&
              offsetof(ShmRunBlock, paramEnd) == 4 && offsetof(ShmRunBlock, context) == 8);
static_assert(sizeof(ShmRun) == 352'272 && offsetof(ShmRun, blockCount) == 0 && offsetof(ShmRun, paramCount) == 4 &&
              offsetof(ShmRun, engineCpu) == 8 && offsetof(ShmRun, blocks) == 16 &&
              offsetof(ShmRun, params) == 20'496 && offsetof(ShmRun, audio0) == 90'128 &&
              offsetof(ShmRun, audio1) == 221'200);
static_assert(offsetof(ShmRegion, run) == 108'680 && offsetof(ShmRegion, latency) == 460'952);
static_assert(sizeof(ShmRegion) == kShmRegionBytes);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free &&
              std::atomic_ref<std::uint32_t>::is_always_lock_free &&
              std::atomic_ref<std::uint64_t>::required_alignment <= 8 &&
              std::atomic_ref<std::uint32_t>::required_alignment <= 4);

// Atomic access to a field of a mapped block. The two processes share the
// block, so the fields are plain integers accessed through std::atomic_ref.
template <typename T>
T shmLoad(T& field, std::memory_order order = std::memory_order_acquire) noexcept {
    return std::atomic_ref<T>(field).load(order);
}
template <typename T>
void shmStore(T& field, T value, std::memory_order order = std::memory_order_release) noexcept {
    std::atomic_ref<T>(field).store(value, order);
}
template <typename T>
T shmExchange(T& field, T value, std::memory_order order = std::memory_order_acq_rel) noexcept {
    return std::atomic_ref<T>(field).exchange(value, order);
}

// The low 32 bits of `doneSeq`, the word an engine thread that waits for an
// offline block sleeps on (a futex is 32 bits wide) and the host wakes after
// its store of `doneSeq`. Any block the engine waits for is at most one ahead
// of the last one done, so the low word changes with every block answered.
static_assert(std::endian::native == std::endian::little);
inline std::uint32_t* doneSeqWord(ShmRegion& region) noexcept {
    return reinterpret_cast<std::uint32_t*>(&region.doneSeq);
}

// Whether a consumer would find a change waiting. Any thread.
inline bool paramRingHasWork(ParamRing& ring) noexcept {
    return (shmLoad(ring.readIndex, std::memory_order_relaxed) & kParamRingMask) !=
           (shmLoad(ring.writeIndex) & kParamRingMask);
}

// Writes one change: the name cut to its first 63 bytes, NUL-padded.
inline void writeParamEntry(ParamRingEntry& entry, std::string_view name, float value) noexcept {
    const std::size_t n = std::min(name.size(), kParamNameBytes - 1);
    std::memcpy(entry.name, name.data(), n);
    std::memset(entry.name + n, 0, kParamNameBytes - n);
    entry.value = value;
}

// Producer (the one thread that owns the ring's producing side): queues a
// change, the name cut to its first 63 bytes. False when the ring is full.
inline bool pushParamChange(ParamRing& ring, std::string_view name, float value) noexcept {
    const std::uint32_t w = shmLoad(ring.writeIndex, std::memory_order_relaxed) & kParamRingMask;
    if (((w + 1) & kParamRingMask) == (shmLoad(ring.readIndex) & kParamRingMask))
        return false;
    writeParamEntry(ring.slots[w], name, value);
    shmStore(ring.writeIndex, (w + 1) & kParamRingMask);
    return true;
}

// Producer only: calls fn with each change the consumer has not taken yet,
// oldest first. No slot it reads is written meanwhile (only the producer
// writes them); the consumer may take changes at the same time, which then
// are still read.
template <typename Fn>
void forEachPendingParamChange(ParamRing& ring, Fn&& fn) {
    const std::uint32_t w = shmLoad(ring.writeIndex, std::memory_order_relaxed) & kParamRingMask;
    for (std::uint32_t r = shmLoad(ring.readIndex) & kParamRingMask; r != w; r = (r + 1) & kParamRingMask) {
        ParamRingEntry entry;
        std::memcpy(&entry, &ring.slots[r], sizeof entry);
        entry.name[kParamNameBytes - 1] = '\0';
        fn(static_cast<const ParamRingEntry&>(entry));
    }
}

// Consumer (the one thread that holds the instance): copies the oldest change
// out and releases its slot; the copied name is always NUL-terminated. False
// when the ring is empty. Indexes are masked, so damaged ones cannot reach
// outside the ring.
inline bool popParamChange(ParamRing& ring, ParamRingEntry& out) noexcept {
    const std::uint32_t r = shmLoad(ring.readIndex, std::memory_order_relaxed) & kParamRingMask;
    if (r == (shmLoad(ring.writeIndex) & kParamRingMask))
        return false;
    std::memcpy(&out, &ring.slots[r], sizeof out);
    out.name[kParamNameBytes - 1] = '\0';
    shmStore(ring.readIndex, (r + 1) & kParamRingMask);
    return true;
}

// "/qnp-<engine pid>-<instance number>": the name of an instance's block.
std::string shmRegionName(long enginePid, unsigned long long instanceNumber);
// "/qnh-<engine pid>-<semaphore number>": the name of a host's wake semaphore.
std::string wakeSemaphoreName(long enginePid, unsigned long long semaphoreNumber);

// Engine side: creates the block under `name` (exclusive, mode 0600), sizes
// and maps it, zeroes it and stamps magic and version. On failure returns null
// with the error text, and leaves no name behind.
ShmRegion* createShmRegion(const std::string& name, std::string& error);

// Engine side: the block of this process's instance `instanceNumber` (a number
// the process never used before), created as createShmRegion does under
// shmRegionName(this process's pid, instanceNumber), which goes to `name`. An
// object already under that name can only be a leftover of an earlier process
// that had this pid and ended without removing it (killed, crashed): it is
// removed first, so that no instance of this process is refused for it.
ShmRegion* createInstanceShmRegion(unsigned long long instanceNumber, std::string& name, std::string& error);

// Host side: why opening a block failed.
enum class ShmOpenFailure { None, Open, Map, Magic };
// Host side: maps an existing block read-write and checks its magic (not its
// version). Null with the reason on failure; nothing stays mapped then.
ShmRegion* openShmRegion(const std::string& name, ShmOpenFailure& failure);

// Either side: unmaps its own mapping of a block. Null is ignored.
void unmapShmRegion(ShmRegion* region);

} // namespace quenlar::engine
