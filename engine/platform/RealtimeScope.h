#pragma once
// Marks a stretch of real-time code (audio thread, mix workers). In the
// real-time check build (QUENLAR_RT_CHECKS) every allocation and lock wait made
// inside such a stretch is counted; otherwise the marker compiles to nothing.

namespace quenlar::engine {

#if defined(QUENLAR_RT_CHECKS)
// Nesting depth of real-time stretches on this thread; read by the checker's
// malloc and lock interposers. Each thread writes and reads only its own.
inline constinit thread_local int realtimeDepth = 0;
#endif

// RAII marker: constructed at the entry of a real-time stretch, destroyed at its exit.
class RealtimeScope {
public:
#if defined(QUENLAR_RT_CHECKS)
    RealtimeScope() noexcept { ++realtimeDepth; }
    ~RealtimeScope() { --realtimeDepth; }
#else
    RealtimeScope() noexcept = default;
#endif
    RealtimeScope(const RealtimeScope&) = delete;
    RealtimeScope& operator=(const RealtimeScope&) = delete;
};

} // namespace quenlar::engine
