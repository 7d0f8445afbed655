#pragma once
// Progress reports of renders and exports: the "render.progress" payloads.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>

namespace quenlar::engine {

// Builds each progress object (phase, framesDone, framesTotal, and the stem
// counters while a stem export runs) and hands it to the sink that the engine's
// main installed. Block reports, the last block's included, are throttled to
// one per 200 ms; the opening report of a phase and the phase changes
// ("preparing", "verifying", "encoding") are not. Main thread only.
class RenderProgress {
public:
    using Sink = std::function<void(const nlohmann::json&)>;
    using Clock = std::function<std::int64_t()>;

    void setSink(Sink sink) { sink_ = std::move(sink); }
    // Tests: a monotonic time in nanoseconds in place of the steady clock.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    // 1-based stem number and count while a stem export runs; (0, 0) outside one.
    void setStem(int index, int count) {
        stemIndex_ = index;
        stemCount_ = count;
    }

    // Does nothing without a sink. A throttled report within 200 ms of the last
    // one that went out is dropped and leaves the last report time as it was.
    void report(const char* phase, std::int64_t framesDone, std::int64_t framesTotal, bool throttle);

private:
    Sink sink_;
    Clock clock_;
    int stemIndex_ = 0;
    int stemCount_ = 0;
    std::int64_t lastReportNs_ = 0;
};

} // namespace quenlar::engine
