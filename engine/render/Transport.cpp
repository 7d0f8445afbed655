// The transport's beat grid, derived from the tempo map on the control thread
// (core mutex held) and read whole by the audio thread.
#include "engine/render/Transport.h"

#include "engine/model/Session.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

namespace {

// Beat length in samples, or 0 (no clicks) when the tempo, rate or signature
// gives no positive finite length.
double samplesPerBeat(double rate, double bpm, int denominator) {
    const double spb = rate * 60.0 / bpm * (4.0 / static_cast<double>(denominator));
    return std::isfinite(spb) && spb > 0.0 ? spb : 0.0;
}

} // namespace

void Transport::updateClickTiming(const Session& session) noexcept {
    TempoGrid grid = tempo.read();
    const int n = static_cast<int>(std::min<std::size_t>(session.tempoMap.size(), TempoGrid::kMaxSegments));
    if (n > 0) {
        grid.start[0] = session.tempoMap[0].sample;
        grid.samplesPerBeat[0] = samplesPerBeat(session.sampleRate, session.tempoMap[0].bpm, session.sigDenominator);
        grid.beatsAtStart[0] = 0.0;
        for (int k = 1; k < n; ++k) {
            const TempoPoint& point = session.tempoMap[static_cast<std::size_t>(k)];
            const TempoPoint& before = session.tempoMap[static_cast<std::size_t>(k - 1)];
            grid.start[k] = point.sample;
            grid.samplesPerBeat[k] = samplesPerBeat(session.sampleRate, point.bpm, session.sigDenominator);
            // A segment without a valid beat length adds no beats.
            const double previous = grid.samplesPerBeat[k - 1];
            grid.beatsAtStart[k] =
                grid.beatsAtStart[k - 1] +
                (previous > 0.0 ? static_cast<double>(point.sample - before.sample) / previous : 0.0);
        }
    }
    grid.count = n > 0 ? n : 1;
    grid.numerator = session.sigNumerator;
    grid.sampleRate = session.sampleRate;
    tempo.publish(grid);
}

} // namespace quenlar::engine
