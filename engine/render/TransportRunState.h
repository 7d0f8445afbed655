#pragma once
// Shared between the control thread and the audio thread: lock-free, allocation-free.

#include <atomic>
#include <cstdint>

namespace quenlar::engine {

// Whether the transport plays, and the count-in still to run before it does, in
// one atomic word with an epoch that every control-side command advances. The
// audio thread counts the count-in down, and starts playback when it runs out,
// by a compare-and-swap against the word it read, so a command that lands in
// between ("transport.stop" during a count-in, a new count-in, a play) always
// wins and is never undone by the audio thread.
class TransportRunState {
public:
    // Count-ins are capped at this many samples (about 290 days at 44.1 kHz).
    static constexpr std::int64_t kMaxCountIn = (std::int64_t{1} << 40) - 1;

    using Word = std::uint64_t;

    // Any thread.
    bool playing() const noexcept { return playingOf(word.load(std::memory_order_acquire)); }
    std::int64_t countInRemaining() const noexcept { return countInOf(word.load(std::memory_order_acquire)); }

    // Control thread ("transport.play", "transport.record" without a count-in):
    // no count-in, playing.
    void play() noexcept { command(true, 0); }
    // Control thread ("transport.stop"): stopped, no count-in.
    void stop() noexcept { command(false, 0); }
    // Control thread ("transport.record" with a count-in): stopped, with
    // max(1, samples) of count-in to run. Values the audio thread reads at the end
    // of the count-in (its total, its beat length) must be stored before this call.
    void startCountIn(std::int64_t samples) noexcept {
        command(false, samples < 1 ? 1 : (samples > kMaxCountIn ? kMaxCountIn : samples));
    }

    // Audio thread.
    Word load() const noexcept { return word.load(std::memory_order_acquire); }
    // Counts `samples` of count-in down from the state `seen`; when it runs out the
    // transport plays. False, and nothing changes, when a command changed the
    // state since `seen` was loaded.
    bool countDown(Word seen, std::int64_t samples) noexcept {
        const std::int64_t rest = countInOf(seen) - samples;
        const Word next = rest <= 0 ? make(epochOf(seen), true, 0) : make(epochOf(seen), false, rest);
        return word.compare_exchange_strong(seen, next, std::memory_order_acq_rel, std::memory_order_acquire);
    }

    static bool playingOf(Word w) noexcept { return (w & 1u) != 0; }
    static std::int64_t countInOf(Word w) noexcept { return static_cast<std::int64_t>((w >> 1) & kMaxCountIn); }

private:
    static Word epochOf(Word w) noexcept { return w >> 41; }
    static Word make(Word epoch, bool playing, std::int64_t countIn) noexcept {
        return (epoch << 41) | (static_cast<Word>(countIn) << 1) | (playing ? 1u : 0u);
    }
    void command(bool playing, std::int64_t countIn) noexcept {
        Word w = word.load(std::memory_order_relaxed);
        while (!word.compare_exchange_weak(w, make(epochOf(w) + 1, playing, countIn), std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
        }
    }

    // Bits 41-63 epoch, 1-40 count-in remaining, 0 playing.
    std::atomic<Word> word{0};
};

} // namespace quenlar::engine
