#pragma once
// A value one thread writes and any other reads whole, with no lock: the raw
// test plugin's processor keeps what process() last saw in one, so that
// getState(), which VST3 lets a host call while process() runs, reads a
// consistent copy. The writer never waits; a reader that meets a write in
// progress reads again. Only one thread may write at a time (process() is
// never called from two threads at once).

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace rawgain {

template <typename T>
class Snapshot {
    static_assert(std::is_trivially_copyable_v<T>, "the value is copied as bytes");

public:
    Snapshot() { store(T{}); }

    void store(const T& value) {
        std::array<std::uint64_t, kWords> words{};
        std::memcpy(words.data(), &value, sizeof(T));
        const std::uint32_t seq = sequence_.load(std::memory_order_relaxed);
        sequence_.store(seq + 1, std::memory_order_relaxed); // odd: a write is in progress
        // Each word released: a reader that sees a new word also sees the odd count.
        for (std::size_t i = 0; i < kWords; ++i)
            words_[i].store(words[i], std::memory_order_release);
        sequence_.store(seq + 2, std::memory_order_release);
    }

    T load() const {
        std::array<std::uint64_t, kWords> words{};
        for (;;) {
            const std::uint32_t before = sequence_.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < kWords; ++i)
                words[i] = words_[i].load(std::memory_order_acquire);
            if ((before & 1u) == 0 && sequence_.load(std::memory_order_relaxed) == before)
                break;
        }
        T value;
        std::memcpy(&value, words.data(), sizeof(T));
        return value;
    }

private:
    static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);
    std::atomic<std::uint32_t> sequence_{0};
    std::array<std::atomic<std::uint64_t>, kWords> words_{};
};

} // namespace rawgain
