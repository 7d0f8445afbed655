#pragma once
// Real-time code: the processing thread of the processor that owns it; no locks, no allocation.

#include "engine/dsp/PlayContext.h"

#include <cmath>
#include <cstdint>

namespace quenlar::engine {

// The phase of a low-frequency oscillator tied to the timeline position of the
// audio it modulates, not to the moment its processor began: while the
// transport plays, the phase at timeline sample s is s x rate / sampleRate
// cycles. So every job that plays a sample (live playback, a render from
// anywhere, a stem, a freeze, an analysis) modulates it alike, however long
// its processor ran before it.
//
// A rate that changes while the positions run on carries the phase on from
// where it was, without a jump; the phase then follows the timeline again from
// the next jump of the position (a locate, a loop, a new job). While the
// transport is stopped (or no position is given) the oscillator runs on freely
// from where it was.
class TimelineLfo {
public:
    // The processor's reset: the next block takes its phase from its position.
    void reset() noexcept {
        anchored_ = false;
        given_ = false;
        next_ = 0;
    }

    // setPlayContext of the processor: the position of the next block's first sample.
    void follow(const PlayContext& context) noexcept {
        given_ = context.playing;
        givenAt_ = context.positionSamples;
    }

    // At the start of a block: `cyclesPerSample` is the rate over the sample rate.
    void begin(double cyclesPerSample) noexcept {
        const std::int64_t at = given_ ? givenAt_ : next_;
        given_ = false;
        if (!anchored_ || at != next_) {
            anchorAt_ = 0;
            anchorCycles_ = 0.0;
            anchored_ = true;
        } else if (cyclesPerSample != rate_) {
            anchorCycles_ = cyclesAt(at);
            anchorAt_ = at;
        }
        rate_ = cyclesPerSample;
        blockAt_ = at;
    }

    // The phase, in cycles from 0 up to 1, of sample i of the block.
    double cycles(std::int64_t i) const noexcept { return cyclesAt(blockAt_ + i); }

    // At the end of a block of n samples.
    void end(std::int64_t n) noexcept { next_ = blockAt_ + n; }

private:
    double cyclesAt(std::int64_t position) const noexcept {
        const double c = anchorCycles_ + static_cast<double>(position - anchorAt_) * rate_;
        return c - std::floor(c);
    }

    bool anchored_ = false;
    bool given_ = false;
    std::int64_t givenAt_ = 0;
    std::int64_t next_ = 0;    // where a block that follows on starts
    std::int64_t blockAt_ = 0; // the block's first sample
    std::int64_t anchorAt_ = 0;
    double anchorCycles_ = 0.0; // the phase at anchorAt_
    double rate_ = 0.0;         // cycles per sample
};

} // namespace quenlar::engine
