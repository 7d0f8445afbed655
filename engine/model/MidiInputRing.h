#pragma once
// Device MIDI input on its way to the audio thread. Producers (the MIDI input
// thread and the command thread injecting notes) push through push(), which
// fills a slot and then stores the write index (release); block processing,
// the only consumer, reads up to it and stores the read index (release).
// Slot = index mod kSize; both indices only grow and wrap modulo 2^32.

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

namespace quenlar::engine {

struct MidiInputRing {
    static constexpr std::uint32_t kSize = 1024;

    // One packed device event: the layout of the last four bytes of a processor MIDI event.
    struct Entry {
        std::uint8_t on = 1; // 1 for a note-on or a controller change, 0 for a note-off
        std::uint8_t number = 60;
        std::uint8_t value = 100;
        std::uint8_t controller = 0;
    };

    // Producer side, any thread but the audio thread. Two producers take turns
    // through a claim held only for one slot's stores, so the write index has a
    // single writer at a time; the consumer never looks at the claim and never
    // waits. False when the ring is full: the event is dropped.
    bool push(const Entry& entry) noexcept {
        while (producerClaim.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
        const std::uint32_t r = readIndex.load(std::memory_order_acquire);
        const std::uint32_t w = writeIndex.load(std::memory_order_relaxed);
        const bool room = w - r < kSize;
        if (room) {
            slots[w % kSize] = entry;
            writeIndex.store(w + 1, std::memory_order_release);
        }
        producerClaim.store(false, std::memory_order_release);
        return room;
    }

    std::array<Entry, kSize> slots{};
    std::atomic<std::uint32_t> writeIndex{0}; // written by the producer holding the claim
    std::atomic<std::uint32_t> readIndex{0};  // written by the audio thread
    std::atomic<bool> producerClaim{false};   // producers only
};

} // namespace quenlar::engine
