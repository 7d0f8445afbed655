// at() and quartersAt() run on the audio thread and the mix workers: no lock, no allocation.
#include "engine/render/PlayTimeline.h"

#include "engine/model/Session.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {
namespace {

// Non-finite, zero or negative tempos become 120 BPM, so the quarter-note arithmetic never uses a
// bad rate.
double validBpm(double bpm) { return std::isfinite(bpm) && bpm > 0.0 ? bpm : 120.0; }

} // namespace

PlayTimeline PlayTimeline::of(const Session& session) {
    PlayTimeline t;
    // A non-positive rate or signature part falls back to 44100 Hz or 4; an empty tempo map keeps
    // the single default segment at sample 0.
    t.sampleRate = session.sampleRate > 0.0 ? session.sampleRate : 44100.0;
    t.numerator = session.sigNumerator > 0 ? session.sigNumerator : 4;
    t.denominator = session.sigDenominator > 0 ? session.sigDenominator : 4;
    if (session.tempoMap.empty())
        return t;
    t.segments.clear();
    for (const TempoPoint& point : session.tempoMap) {
        Segment s{point.sample, validBpm(point.bpm), 0.0};
        if (!t.segments.empty()) {
            const Segment& before = t.segments.back();
            // Quarters accumulate from the previous segment: a segment at 0 at 120 BPM, followed
            // by one at 88200 at 44100 Hz, puts 4 quarters at 88200.
            s.quartersAtStart = before.quartersAtStart + static_cast<double>(s.start - before.start) *
                                                             before.bpm / 60.0 / t.sampleRate;
        }
        t.segments.push_back(s);
    }
    return t;
}

const PlayTimeline::Segment& PlayTimeline::segmentAt(std::int64_t position) const noexcept {
    // The last segment that starts at or before `position`; before the first, the first.
    const auto after = std::upper_bound(segments.begin(), segments.end(), position,
                                        [](std::int64_t p, const Segment& s) { return p < s.start; });
    // Positions before the first segment use it, so quarters run negative there; the binary search
    // needs segments in ascending start order.
    return after == segments.begin() ? segments.front() : *(after - 1);
}

double PlayTimeline::quartersAt(std::int64_t position) const noexcept {
    const Segment& s = segmentAt(position);
    // Within a segment, quarters grow linearly at its tempo.
    return s.quartersAtStart + static_cast<double>(position - s.start) * s.bpm / 60.0 / sampleRate;
}

PlayContext PlayTimeline::at(std::int64_t position) const noexcept {
    PlayContext c;
    c.sampleRate = sampleRate;
    c.tempo = segmentAt(position).bpm;
    c.numerator = numerator;
    c.denominator = denominator;
    c.positionSamples = position;
    c.positionQuarters = quartersAt(position);
    // A bar's length in quarters: 6/8 gives 6 * 4 / 8 = 3.
    const double barQuarters = static_cast<double>(numerator) * 4.0 / static_cast<double>(denominator);
    // Rounds down to the bar: quarter 7.5 in 6/8 gives a bar start of 6.
    c.barStartQuarters = std::floor(c.positionQuarters / barQuarters) * barQuarters;
    return c;
}

} // namespace quenlar::engine
