// The ungated K-weighted loudness beside libebur128's integrated loudness.
//
// The measurement differs from BS.1770 in three known ways:
//  1. It averages the two channels' K-weighted powers where BS.1770 sums them:
//     an offset of exactly -10*log10(2) = -3.0103 dB on every stereo signal.
//  2. It does not gate. On the steady signals used here every 400 ms block
//     passes both of libebur128's gates, so gating changes nothing.
//  3. Its K-weighting is a cookbook design (shelf at 1681 Hz, +3.99 dB, a
//     broader transition; high-pass at 38 Hz with Q 0.5) rather than the
//     standard's filter. The difference is a known frequency response, so the
//     expected deviation of each signal is computed below from both filters'
//     responses and the signal's spectrum; it reaches about -0.6 dB near 2 kHz.
// What remains (filter start-up, the partial blocks at the ends, rounding) is
// allowed 0.01 dB on tones and 0.02 dB on noise.

#include "SignalFixtures.h"

#include "engine/analyzer/Measurer.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <string>

namespace quenlar::engine {
namespace {

constexpr double kPi = std::numbers::pi;
const double kChannelAverageDb = -10.0 * std::log10(2.0);

struct Section {
    double b0, b1, b2, a0, a1, a2;
};

std::complex<double> response(const Section& s, double hz) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * hz / kFs);
    return (s.b0 + s.b1 * z1 + s.b2 * z1 * z1) / (s.a0 + s.a1 * z1 + s.a2 * z1 * z1);
}

// BS.1770's K-weighting at 48 kHz, as the standard tabulates it.
double standardPower(double hz) {
    const Section shelf{1.53512485958697, -2.69169618940638, 1.19839281085285, 1.0, -1.69065929318241,
                        0.73248077421585};
    const Section highPass{1.0, -2.0, 1.0, 1.0, -1.99004745483398, 0.99007225036621};
    return std::norm(response(shelf, hz) * response(highPass, hz));
}

// The measurement's K-weighting, from its design parameters (cookbook high
// shelf and high-pass).
double approximationPower(double hz) {
    auto at = [](double f0) {
        const double w0 = 2.0 * kPi * f0 / kFs;
        return std::pair{std::cos(w0), std::sin(w0)};
    };
    const auto [c, s] = at(1681.0);
    const double A = std::pow(10.0, 3.99 / 40.0);
    const double k = 2.0 * std::sqrt(A) * s * 0.5 * 1.6883135707392285;
    const Section shelf{A * ((A + 1) + (A - 1) * c + k), -2 * A * ((A - 1) + (A + 1) * c),
                        A * ((A + 1) + (A - 1) * c - k), (A + 1) - (A - 1) * c + k,
                        2 * ((A - 1) - (A + 1) * c),     (A + 1) - (A - 1) * c - k};
    const auto [hc, hs] = at(38.0);
    const Section highPass{(1 + hc) / 2, -(1 + hc), (1 + hc) / 2, 1 + hs, -2 * hc, 1 - hs};
    return std::norm(response(shelf, hz) * response(highPass, hz));
}

// Expected deviation of the approximation for a signal with the given power
// density, summed on a 1 Hz grid up to Nyquist.
template <typename Density> double deviationDb(Density density) {
    double approximation = 0.0, standard = 0.0;
    for (double hz = 1.0; hz < kFs / 2.0; hz += 1.0) {
        approximation += density(hz) * approximationPower(hz);
        standard += density(hz) * standardPower(hz);
    }
    return 10.0 * std::log10(approximation / standard);
}

// Power response of the pink-noise fixture's filter.
double pinkDensity(double hz) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * kPi * hz / kFs);
    const std::complex<double> h = 0.0990460 / (1.0 - 0.99765 * z1) + 0.2965164 / (1.0 - 0.96300 * z1) +
                                   1.0526913 / (1.0 - 0.57000 * z1) + 0.1848;
    return std::norm(h);
}

struct Loudness {
    double approx;    // the measurement's lufsApprox
    double reference; // libebur128's integrated loudness
};

Loudness measureBoth(const std::vector<float>& left, const std::vector<float>& right) {
    Measurer measurer(kFs);
    std::unique_ptr<ebur128_state, void (*)(ebur128_state*)> reference(
        ebur128_init(2, static_cast<unsigned long>(kFs), EBUR128_MODE_I),
        [](ebur128_state* st) { ebur128_destroy(&st); });
    std::vector<float> interleaved(2 * left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        measurer.push(left[i], right[i]);
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    measurer.finish();
    EXPECT_EQ(ebur128_add_frames_float(reference.get(), interleaved.data(), left.size()), EBUR128_SUCCESS);
    double global = 0.0;
    EXPECT_EQ(ebur128_loudness_global(reference.get(), &global), EBUR128_SUCCESS);
    return {measurer.metrics().lufsApprox, global};
}

constexpr std::size_t kFrames = 10 * 48000;

TEST(LoudnessReference, TonesDifferByTheChannelAverageAndTheFilterResponse) {
    for (double hz : {100.0, 500.0, 1000.0, 2000.0, 5000.0, 10000.0}) {
        SCOPED_TRACE(hz);
        std::vector<float> tone(kFrames);
        for (std::size_t i = 0; i < kFrames; ++i)
            tone[i] = static_cast<float>(signals::sine(0.5, hz, kFs, static_cast<std::int64_t>(i)));
        const Loudness l = measureBoth(tone, tone);
        const double expected = kChannelAverageDb + 10.0 * std::log10(approximationPower(hz) / standardPower(hz));
        EXPECT_NEAR(l.approx - l.reference, expected, 0.01);
    }
}

TEST(LoudnessReference, NoiseDiffersByTheChannelAverageAndTheSpectrumWeightedFilterResponse) {
    struct Case {
        std::string name;
        std::vector<double> left, right;
        double filterDeviationDb;
    };
    const Case cases[] = {
        {"white", signals::whiteNoise(kFrames, 0.5, 11), signals::whiteNoise(kFrames, 0.5, 12),
         deviationDb([](double) { return 1.0; })},
        {"pink", signals::pinkNoise(kFrames, 0.05, 13), signals::pinkNoise(kFrames, 0.05, 14),
         deviationDb(pinkDensity)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> left(c.left.begin(), c.left.end());
        const std::vector<float> right(c.right.begin(), c.right.end());
        const Loudness l = measureBoth(left, right);
        EXPECT_NEAR(l.approx - l.reference, kChannelAverageDb + c.filterDeviationDb, 0.02);
    }
}

} // namespace
} // namespace quenlar::engine
