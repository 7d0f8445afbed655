#pragma once
// Device MIDI input on its way to the audio thread: a single-producer,
// single-consumer ring. The MIDI input thread fills a slot and then stores the
// write index (release); block processing reads up to it and stores the read
// index (release). Slot = index mod kSize.

#include <array>
#include <atomic>
#include <cstdint>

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

    std::array<Entry, kSize> slots{};
    std::atomic<std::uint32_t> writeIndex{0}; // written by the MIDI input thread
    std::atomic<std::uint32_t> readIndex{0};  // written by the audio thread
};

} // namespace quenlar::engine
