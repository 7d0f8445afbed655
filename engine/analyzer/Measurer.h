#pragma once
// Running measurement of a stereo mix: peaks, true peak, RMS, an ungated
// K-weighted loudness, short-term loudness and loudness range, correlation,
// width, clipped frames and the balance of eight frequency bands. Main thread
// (the analysis commands), one frame at a time; double precision throughout.

#include <array>
#include <cstdint>
#include <vector>

namespace quenlar::engine {

// Band names in band order, lowest first.
inline constexpr std::array<const char*, 8> kBandNames{"sub",      "low",      "lowMid", "mid",
                                                       "upperMid", "presence", "high",   "air"};

// What a finished measurement reports. Levels in dB are floored at -180 dB
// (1e-9); loudness values are in LUFS-like units (see Measurer).
struct MixMetrics {
    double peak = 0.0, peakDb = 0.0;
    double truePeak = 0.0, truePeakDb = 0.0;
    double rms = 0.0, rmsDb = 0.0;
    double lufsApprox = 0.0;
    double crestDb = 0.0, headroomDb = 0.0;
    double correlation = 1.0;
    double stereoWidth = 0.0;
    double sideEnergy = 0.0; // sum of ((L - R) / 2)^2
    std::int64_t clippedFrames = 0;
    std::array<double, 8> bandEnergy{}; // energy of the mid signal per band
    double totalBandEnergy = 0.0;       // sum of the mid signal's squares
    std::array<double, 8> bandShare{};  // bandEnergy / totalBandEnergy, 0 for silence
    double lowShare = 0.0, lowMidShare = 0.0, highMidShare = 0.0, highShare = 0.0;
    double centroidHz = 0.0;
    std::vector<double> shortTermLufs; // 3 s windows every second, at most 240 values
    double lra = 0.0;
};

// Feed it frames with push, call finish once after the last one, then read
// metrics. Allocation-free per frame except when a finished 100 ms loudness
// block is appended.
class Measurer {
public:
    explicit Measurer(double sampleRate);

    // One frame; returns its mid value (L + R) / 2.
    double push(double left, double right);
    // Closes the last, shorter 100 ms block and flushes the true-peak stage, so
    // peaks in the final frames count. Call once, after the last push.
    void finish();
    MixMetrics metrics() const;

    double sampleRate() const { return fs_; }
    std::int64_t frames() const { return frames_; }

private:
    struct Biquad {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
        double s1 = 0.0, s2 = 0.0;
        double process(double x) {
            const double y = b0 * x + s1;
            s1 = b1 * x - a1 * y + s2;
            s2 = b2 * x - a2 * y;
            return y;
        }
    };
    static constexpr int kTaps = 12;
    static constexpr int kPhases = 4;

    void pushTruePeak(double left, double right);

    double fs_;
    Biquad shelfL_, highPassL_, shelfR_, highPassR_;
    std::array<Biquad, 7> bandLowPass_;
    std::array<std::array<double, kTaps>, kPhases> taps_{};
    // Each channel's last 12 samples, stored twice so the 12 taps read one
    // contiguous run ending at the newest sample (index write + 12).
    std::array<double, 2 * kTaps> historyL_{}, historyR_{};
    int write_ = 0;
    double peak_ = 0.0, truePeak_ = 0.0;
    std::int64_t clipped_ = 0;
    double meanSquareSum_ = 0.0, kPowerSum_ = 0.0;
    double lrSum_ = 0.0, llSum_ = 0.0, rrSum_ = 0.0;
    double midSum_ = 0.0, sideSum_ = 0.0;
    std::array<double, 7> lowPassEnergy_{};
    double totalBandEnergy_ = 0.0;
    std::int64_t frames_ = 0;
    std::int64_t blockSize_ = 1;
    double blockSum_ = 0.0;
    std::int64_t blockFrames_ = 0;
    std::vector<double> blockPowers_;
    bool finished_ = false;
};

} // namespace quenlar::engine
