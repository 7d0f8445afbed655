#pragma once
// Playing the built-in instruments in tests: notes at absolute sample
// positions, rendered block by block, and pitch and level measurements.

#include "DspTestSupport.h"

#include "engine/dsp/MidiEventCompact.h"

#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

namespace quenlar::engine::test {

// One event at an absolute sample position of a rendering.
struct TimedNote {
    std::int64_t at;
    bool on;
    int note;
    int velocity = 127;
};

inline TimedNote noteOn(std::int64_t at, int note, int velocity = 127) { return {at, true, note, velocity}; }
inline TimedNote noteOff(std::int64_t at, int note) { return {at, false, note, 0}; }

// A stereo rendering of an instrument.
struct Rendering {
    std::vector<float> left, right;
};

// Renders `frames` samples in blocks of `block`, handing each block the events
// that fall into it (offsets relative to the block), as the mixer does.
// `beforeBlock(start)` may act on the instrument before the block at `start`.
template <class BeforeBlock>
Rendering renderWith(IDsp& dsp, int frames, const std::vector<TimedNote>& notes, int block, BeforeBlock beforeBlock) {
    Rendering out{std::vector<float>(frames, 0.0f), std::vector<float>(frames, 0.0f)};
    std::vector<MidiEventCompact> events;
    for (int start = 0; start < frames; start += block) {
        const int n = std::min(block, frames - start);
        events.clear();
        for (const TimedNote& t : notes)
            if (t.at >= start && t.at < start + n)
                events.push_back({static_cast<std::int32_t>(t.at - start), static_cast<std::uint8_t>(t.on ? 1 : 0),
                                  static_cast<std::uint8_t>(t.note), static_cast<std::uint8_t>(t.velocity), 0});
        std::stable_sort(events.begin(), events.end(),
                         [](const MidiEventCompact& a, const MidiEventCompact& b) { return a.offset < b.offset; });
        beforeBlock(start);
        float* channels[2] = {out.left.data() + start, out.right.data() + start};
        dsp.processMidi(channels, 2, n, events.data(), static_cast<int>(events.size()));
    }
    return out;
}

inline Rendering render(IDsp& dsp, int frames, const std::vector<TimedNote>& notes, int block = 256) {
    return renderWith(dsp, frames, notes, block, [](int) {});
}

// Frequency from the upward zero crossings of x[start, start + count),
// located to a fraction of a sample by linear interpolation.
inline double zeroCrossingFrequency(const std::vector<float>& x, double rate, int start, int count) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (int i = start + 1; i < start + count; ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double at = (i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
            if (crossings == 0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2)
        return 0.0;
    return (crossings - 1) * rate / (last - first);
}

// Period in samples of a periodic (possibly decaying) signal: the lag between
// minLag and maxLag with the largest normalised autocorrelation over
// x[start, start + count), refined by a parabola through its neighbours.
inline double autocorrelationPeriod(const std::vector<float>& x, int start, int count, int minLag, int maxLag) {
    const auto correlation = [&](int lag) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = start; i < start + count; ++i) {
            xy += static_cast<double>(x[i]) * x[i + lag];
            xx += static_cast<double>(x[i]) * x[i];
            yy += static_cast<double>(x[i + lag]) * x[i + lag];
        }
        return xy / std::sqrt(xx * yy + 1e-300);
    };
    int best = minLag;
    double bestValue = -2.0;
    for (int lag = minLag; lag <= maxLag; ++lag) {
        const double c = correlation(lag);
        if (c > bestValue) {
            bestValue = c;
            best = lag;
        }
    }
    const double before = correlation(best - 1), after = correlation(best + 1);
    const double curvature = before - 2.0 * bestValue + after;
    return curvature < 0.0 ? best + 0.5 * (before - after) / curvature : best;
}

// Fundamental frequency of a periodic signal near `guess` (within a few
// tenths of a percent): the fundamental's phase is measured by a fit at the
// guessed frequency in two Hann-windowed stretches of `count` samples,
// `apart` samples apart; the phase it gains over that distance beyond the
// guess's gives the difference. The window keeps harmonics out of the
// measurement, and a decaying level does not move the phase.
inline double fundamentalFrequency(const std::vector<float>& x, double rate, double guess, int start, int count,
                                   int apart) {
    const auto phaseAt = [&](int from) {
        std::complex<double> sum = 0.0;
        for (int i = from; i < from + count; ++i) {
            const double hann = 0.5 - 0.5 * std::cos(kTestTwoPi * (i - from + 0.5) / count);
            sum += hann * x[i] * std::polar(1.0, -kTestTwoPi * guess * i / rate);
        }
        return std::arg(sum);
    };
    double gained = phaseAt(start + apart) - phaseAt(start);
    gained -= kTestTwoPi * std::round(gained / kTestTwoPi);
    return guess + gained * rate / (kTestTwoPi * apart);
}

// Pitch of x[start, start + count) where `expectedHz` is expected: the
// autocorrelation period (searched within 20 % of the expected one) gives a
// first estimate, the fundamental's phase over the two halves the exact one.
inline double measuredPitch(const std::vector<float>& x, double rate, double expectedHz, int start, int count) {
    const double period = rate / expectedHz;
    const double coarse = rate / autocorrelationPeriod(x, start, count - static_cast<int>(period * 1.2) - 2,
                                                       static_cast<int>(period * 0.8), static_cast<int>(period * 1.2));
    return fundamentalFrequency(x, rate, coarse, start, count / 2, count / 2);
}

inline double rms(const std::vector<float>& x, int start, int count) {
    double sum = 0;
    for (int i = start; i < start + count; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / count);
}

inline double peak(const std::vector<float>& x, int start, int count) {
    double p = 0;
    for (int i = start; i < start + count; ++i)
        p = std::max(p, static_cast<double>(std::fabs(x[i])));
    return p;
}

// Index of the last non-zero sample, or -1.
inline int lastNonZero(const std::vector<float>& x) {
    for (int i = static_cast<int>(x.size()) - 1; i >= 0; --i)
        if (x[i] != 0.0f)
            return i;
    return -1;
}

inline double midiFrequency(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

} // namespace quenlar::engine::test
