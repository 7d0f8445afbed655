/*
 * Measures a stereo stream frame by frame. push updates running sums, a per-channel K-weighting
 * chain, seven low-passes on the mid signal and a four-phase true-peak interpolator. finish closes
 * the last loudness block and flushes the interpolator, and metrics derives a MixMetrics from the
 * accumulated state. metrics changes nothing and can be called more than once, but before finish
 * the last partial block and final frames are missing.
 */
#include "engine/analyzer/Measurer.h"

#include "engine/analyzer/LoudnessHistory.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quenlar::engine {

namespace {

constexpr double kPi = std::numbers::pi;
// A frame counts once as clipped when either channel reaches 0.999 or more, even if it stays below
// full scale.
constexpr double kClipLevel = 0.999;
constexpr std::array<double, 7> kLowPassHz{60.0, 120.0, 250.0, 600.0, 1500.0, 5000.0, 10000.0};
// Geometric means of the band edges 20, 60, 120, 250, 600, 1500, 5000, 10000, 20000 Hz.
constexpr std::array<double, 8> kBandCentreHz{34.641, 84.853, 173.205, 387.298,
                                              948.683, 2738.613, 7071.068, 14142.136};

double toDb(double linear) {
    return 20.0 * std::log10(std::max(linear, 1e-9));
}

} // namespace

Measurer::Measurer(double sampleRate) : fs_(sampleRate) {
    auto design = [this](double f0, auto coefficients) {
        // Coefficients depend on the sample rate: for example, 1681 Hz at 48 kHz gives w0 ≈ 0.22
        // rad.
        const double w0 = 2.0 * kPi * f0 / fs_;
        return coefficients(std::cos(w0), std::sin(w0));
    };
    // K-weighting: the head's high-frequency boost, then the low-cut.
    const Biquad shelf = design(1681.0, [](double c, double s) {
        const double A = 1.258200924616748; // 10^(3.99 / 40)
        const double alpha = s * 0.5 * 1.6883135707392285;
        const double k = 2.2433911158037048 * alpha; // 2 * sqrt(A) * alpha
        const double a0 = (A + 1) - (A - 1) * c + k;
        Biquad q;
        q.b0 = A * ((A + 1) + (A - 1) * c + k) / a0;
        q.b1 = -2 * A * ((A - 1) + (A + 1) * c) / a0;
        q.b2 = A * ((A + 1) + (A - 1) * c - k) / a0;
        q.a1 = 2 * ((A - 1) - (A + 1) * c) / a0;
        q.a2 = ((A + 1) - (A - 1) * c - k) / a0;
        return q;
    });
    const Biquad highPass = design(38.0, [](double c, double s) {
        const double a0 = 1 + s;
        Biquad q;
        q.b0 = (1 + c) / 2 / a0;
        q.b1 = -(1 + c) / a0;
        q.b2 = (1 + c) / 2 / a0;
        q.a1 = -2 * c / a0;
        q.a2 = (1 - s) / a0;
        return q;
    });
    shelfL_ = shelfR_ = shelf;
    highPassL_ = highPassR_ = highPass;
    for (std::size_t i = 0; i < kLowPassHz.size(); ++i)
        bandLowPass_[i] = design(kLowPassHz[i], [](double c, double s) {
            // alpha = sin w0 / 1.4142 corresponds to Q ≈ 0.707 in the usual biquad form.
            const double alpha = s / 1.4142;
            const double a0 = 1 + alpha;
            Biquad q;
            q.b0 = (1 - c) / 2 / a0;
            q.b1 = (1 - c) / a0;
            q.b2 = (1 - c) / 2 / a0;
            q.a1 = -2 * c / a0;
            q.a2 = (1 - alpha) / a0;
            return q;
        });

    // Hann-windowed sinc interpolators: phase p reads the point 6 - p/4 frames
    // back, tap j weighs the sample j frames back; each phase has unit DC gain.
    for (int p = 0; p < kPhases; ++p) {
        double sum = 0.0;
        for (int j = 0; j < kTaps; ++j) {
            // Example: phase 0 puts t = 0 on tap 6 and so reproduces the sample six frames back,
            // while phase 2 lands half-way between 5 and 6 frames back. The window is zero at |t|
            // = 6.
            const double t = 6.0 - j - 0.25 * p;
            const double window = std::abs(t / 6.0) <= 1.0 ? 0.5 * (1.0 + std::cos(kPi * t / 6.0)) : 0.0;
            const double sinc = std::abs(t) < 1e-12 ? 1.0 : std::sin(kPi * t) / (kPi * t);
            taps_[p][j] = window * sinc;
            sum += taps_[p][j];
        }
        // Normalising each phase to a sum of 1 keeps a constant signal at its own level on every
        // phase.
        for (double& tap : taps_[p])
            tap /= sum;
    }

    // One loudness block is 100 ms of frames, for example 4800 at 48 kHz, and never fewer than
    // one.
    blockSize_ = std::max<std::int64_t>(1, static_cast<std::int64_t>(fs_ * 0.1));
}

void Measurer::pushTruePeak(double left, double right) {
    // Example: with write_ at 3, the taps read indices 15 down to 4, that is the newest sample and
    // then the eleven before it.
    historyL_[write_] = historyL_[write_ + kTaps] = left;
    historyR_[write_] = historyR_[write_ + kTaps] = right;
    const double* newestL = &historyL_[write_ + kTaps];
    const double* newestR = &historyR_[write_ + kTaps];
    for (const auto& phase : taps_) {
        double l = 0.0, r = 0.0;
        for (int j = 0; j < kTaps; ++j) {
            l += phase[j] * newestL[-j];
            r += phase[j] * newestR[-j];
        }
        truePeak_ = std::max({truePeak_, std::abs(l), std::abs(r)});
    }
    write_ = (write_ + 1) % kTaps;
}

double Measurer::push(double left, double right) {
    peak_ = std::max({peak_, std::abs(left), std::abs(right)});
    if (std::abs(left) >= kClipLevel || std::abs(right) >= kClipLevel)
        ++clipped_;
    pushTruePeak(left, right);

    const double mid = (left + right) / 2.0;
    const double side = (left - right) / 2.0;
    // Each frame contributes the mean of its two squares, so rms is taken over both channels
    // together.
    meanSquareSum_ += (left * left + right * right) / 2.0;
    lrSum_ += left * right;
    llSum_ += left * left;
    rrSum_ += right * right;
    midSum_ += mid * mid;
    sideSum_ += side * side;

    const double yL = highPassL_.process(shelfL_.process(left));
    const double yR = highPassR_.process(shelfR_.process(right));
    const double power = (yL * yL + yR * yR) / 2.0;
    kPowerSum_ += power;
    blockSum_ += power;
    if (++blockFrames_ == blockSize_) {
        blockPowers_.push_back(blockSum_ / static_cast<double>(blockFrames_));
        blockSum_ = 0.0;
        blockFrames_ = 0;
    }

    // The bands are measured on mid only, so content that exists only in the side signal (L = -R)
    // is missing from the spectral balance.
    for (std::size_t i = 0; i < bandLowPass_.size(); ++i) {
        const double y = bandLowPass_[i].process(mid);
        lowPassEnergy_[i] += y * y;
    }
    totalBandEnergy_ += mid * mid;
    ++frames_;
    return mid;
}

void Measurer::finish() {
    if (finished_)
        return;
    finished_ = true;
    if (blockFrames_ > 0) {
        blockPowers_.push_back(blockSum_ / static_cast<double>(blockFrames_));
        blockSum_ = 0.0;
        blockFrames_ = 0;
    }
    // The interpolators read 5.25 to 6 frames back, so the last six frames
    // have not been looked at yet: move them through with silence after them.
    for (int i = 0; i < kTaps / 2; ++i)
        pushTruePeak(0.0, 0.0);
}

MixMetrics Measurer::metrics() const {
    MixMetrics m;
    const double n = static_cast<double>(frames_);
    m.peak = peak_;
    m.truePeak = truePeak_;
    // With no frames, rms is 0 and rmsDb is -180; peak is 0 too, so crest comes out as 0.
    m.rms = frames_ < 1 ? 0.0 : std::sqrt(meanSquareSum_ / n);
    m.peakDb = toDb(m.peak);
    m.truePeakDb = toDb(m.truePeak);
    m.rmsDb = toDb(m.rms);
    m.crestDb = m.peakDb - m.rmsDb;
    m.headroomDb = -m.peakDb;
    m.lufsApprox = 10.0 * std::log10(std::max(kPowerSum_ / std::max(n, 1.0), 1e-12)) - 0.691;
    // Falls back to 1 when either channel is silent; L = R gives 1 and L = -R gives -1.
    m.correlation = llSum_ > 1e-12 && rrSum_ > 1e-12 ? lrSum_ / std::sqrt(llSum_ * rrSum_) : 1.0;
    // Side RMS over mid RMS: L = R gives 0, and one silent channel gives 1.
    m.stereoWidth = midSum_ > 1e-12 ? std::sqrt(sideSum_ / midSum_) : 0.0;
    m.sideEnergy = sideSum_;
    m.clippedFrames = clipped_;

    // The low-passes give cumulative energies below each edge; forced
    // non-decreasing, their steps are the bands.
    double below = 0.0;
    for (std::size_t i = 0; i < lowPassEnergy_.size(); ++i) {
        // Where a higher edge reports less energy than a lower one, the max sets that band's
        // energy to 0 instead of a negative value.
        const double cumulative = std::max(lowPassEnergy_[i], below);
        m.bandEnergy[i] = cumulative - below;
        below = cumulative;
    }
    const double total = totalBandEnergy_;
    m.bandEnergy[7] = std::max(total - below, 0.0);
    m.totalBandEnergy = total;
    if (total > 1e-12) {
        for (std::size_t k = 0; k < 8; ++k)
            m.bandShare[k] = m.bandEnergy[k] / total;
        m.lowShare = (m.bandEnergy[0] + m.bandEnergy[1]) / total;
        m.lowMidShare = (m.bandEnergy[2] + m.bandEnergy[3]) / total;
        m.highMidShare = (m.bandEnergy[4] + m.bandEnergy[5]) / total;
        m.highShare = (m.bandEnergy[6] + m.bandEnergy[7]) / total;
        double weighted = 0.0, sum = 0.0;
        for (std::size_t k = 0; k < 8; ++k) {
            weighted += m.bandEnergy[k] * kBandCentreHz[k];
            sum += m.bandEnergy[k];
        }
        if (sum > 1e-12)
            m.centroidHz = weighted / sum;
    }

    // Only closed blocks feed the short-term values; the loudness range uses the full list, and
    // the report gets the thinned one.
    const std::vector<double> shortTerm = shortTermLoudness(blockPowers_);
    m.lra = loudnessRange(shortTerm);
    m.shortTermLufs = thinShortTerm(shortTerm);
    return m;
}

} // namespace quenlar::engine
