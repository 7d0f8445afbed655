#pragma once
// The session's musical time as a graph carries it: the tempo map as segments
// with their position in quarter notes, the time signature and the rate. The
// mixer turns it, per block, into the PlayContext processors get.

#include "engine/dsp/PlayContext.h"

#include <cstdint>
#include <vector>

namespace quenlar::engine {

struct Session;

// Built on the control thread with the graph; read without locks or allocation.
struct PlayTimeline {
    // Segment k holds its tempo from `start` to the next segment's start.
    struct Segment {
        std::int64_t start = 0;
        double bpm = 120.0;
        double quartersAtStart = 0.0;
    };
    std::vector<Segment> segments{Segment{}};
    int numerator = 4;
    int denominator = 4;
    double sampleRate = 44100.0;

    // Quarter notes count from the first segment's start, as the metronome's beats do.
    static PlayTimeline of(const Session& session);

    // The context at timeline sample `position` (tempo, signature, quarter notes,
    // bar start); the caller adds the transport's flags and loop.
    PlayContext at(std::int64_t position) const noexcept;
    // Quarter notes at timeline sample `position`.
    double quartersAt(std::int64_t position) const noexcept;

private:
    const Segment& segmentAt(std::int64_t position) const noexcept;
};

} // namespace quenlar::engine
