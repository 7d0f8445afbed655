#pragma once
// Estimating a musical key from a chroma vector: its correlation with the
// major and minor key profiles (Krumhansl-Kessler probe-tone ratings) rotated
// to each of the twelve tonics. Pure functions; main thread.

#include "engine/rhythm/Chroma.h"

#include <array>

namespace quenlar::engine {

// Probe-tone ratings from the tonic up, one semitone per index.
inline constexpr std::array<double, 12> kMajor = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                  2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
inline constexpr std::array<double, 12> kMinor = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                  2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

// One key considered by the estimate.
struct Candidate {
    int tonic = 0; // pitch class 0..11
    bool major = true;
    double score = 0.0;
};

// The Pearson correlation of the chroma rotated so that `tonic` comes first
// with the profile; 0 when either has no variation.
double keyCorrelation(const Chroma& chroma, const std::array<double, 12>& profile, int tonic);

// The 24 keys (each tonic major, then minor) ranked by score, best first;
// equal scores keep that order (lower tonic first, major before minor).
std::array<Candidate, 24> rankedKeys(const Chroma& chroma);

} // namespace quenlar::engine
