#pragma once
// The floating-point mode every call into a plugin's processing runs under:
// denormal results flushed to zero and denormal inputs read as zero. A plugin
// runs in the engine or in a plugin host, on whatever thread processes it;
// holding the mode around each call makes its output the same bit for bit
// wherever it runs, and spares it the cost of denormal arithmetic in decaying
// feedback. Real-time safe: a few register instructions, no allocation.

#include <cstdint>

#if defined(__SSE__) || defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define QUENLAR_FLOAT_MODE_SSE 1
#endif

namespace quenlar::engine {

// RAII: sets the plugin floating-point mode on the calling thread and puts the
// thread's previous mode back when it ends.
class PluginFloatMode {
public:
    PluginFloatMode() noexcept : previous_(read()) { write(withFlushing(previous_)); }
    ~PluginFloatMode() { write(previous_); }
    PluginFloatMode(const PluginFloatMode&) = delete;
    PluginFloatMode& operator=(const PluginFloatMode&) = delete;

    // Whether the calling thread is in the plugin mode now.
    static bool active() noexcept { return read() == withFlushing(read()); }

private:
#if defined(QUENLAR_FLOAT_MODE_SSE)
    using Word = unsigned int;
    // MXCSR flush-to-zero (bit 15) and denormals-are-zero (bit 6).
    static constexpr Word kFlushBits = 0x8040u;
    static Word read() noexcept { return _mm_getcsr(); }
    static void write(Word word) noexcept { _mm_setcsr(word); }
#elif defined(__aarch64__)
    using Word = std::uint64_t;
    // FPCR FZ (bit 24): flushes denormal inputs and results alike.
    static constexpr Word kFlushBits = Word{1} << 24;
    static Word read() noexcept {
        Word word;
        asm volatile("mrs %0, fpcr" : "=r"(word));
        return word;
    }
    static void write(Word word) noexcept { asm volatile("msr fpcr, %0" : : "r"(word)); }
#else
    using Word = unsigned int;
    static constexpr Word kFlushBits = 0;
    static Word read() noexcept { return 0; }
    static void write(Word) noexcept {}
#endif
    static Word withFlushing(Word word) noexcept { return word | kFlushBits; }

    Word previous_;
};

} // namespace quenlar::engine
