/*
 * Scores the 24 keys by correlating a chroma vector with each profile at each rotation, then ranks
 * them.
 */
#include "engine/rhythm/KeyEstimate.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace quenlar::engine {

double keyCorrelation(const Chroma& chroma, const std::array<double, 12>& profile, int tonic) {
    const double chromaMean = std::accumulate(chroma.begin(), chroma.end(), 0.0) / 12.0;
    const double profileMean = std::accumulate(profile.begin(), profile.end(), 0.0) / 12.0;
    double xy = 0.0;
    double xx = 0.0;
    double yy = 0.0;
    for (int k = 0; k < 12; ++k) {
        // Pitch class tonic + k meets the profile's k-th semitone: for tonic 7, k = 5 reads
        // chroma[0].
        const double x = chroma[static_cast<std::size_t>((tonic + k) % 12)] - chromaMean;
        const double y = profile[static_cast<std::size_t>(k)] - profileMean;
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    const double d = std::sqrt(xx * yy);
    // A flat chroma gives xx = 0, and this guard returns 0 instead of dividing by zero.
    return d < 1e-12 ? 0.0 : xy / d;
}

std::array<Candidate, 24> rankedKeys(const Chroma& chroma) {
    std::array<Candidate, 24> keys;
    for (int tonic = 0; tonic < 12; ++tonic) {
        // Even slots hold major keys and odd slots minor, which is the order stable_sort keeps for
        // equal scores.
        keys[static_cast<std::size_t>(2 * tonic)] = {tonic, true, keyCorrelation(chroma, kMajor, tonic)};
        keys[static_cast<std::size_t>(2 * tonic + 1)] = {tonic, false, keyCorrelation(chroma, kMinor, tonic)};
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    return keys;
}

} // namespace quenlar::engine
