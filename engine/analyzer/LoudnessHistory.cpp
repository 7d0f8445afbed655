/*
 * Turns per-block mean powers into short-term loudness values, then gates them and measures their
 * spread as a loudness range; thinShortTerm shortens the list for reporting.
 */
#include "engine/analyzer/LoudnessHistory.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenlar::engine {

namespace {

constexpr double kLoudnessOffset = 0.691;

// The power is floored at 1e-12, so silence gives about -120.7 rather than minus infinity.
double loudnessOf(double meanPower) {
    return 10.0 * std::log10(std::max(meanPower, 1e-12)) - kLoudnessOffset;
}

// Linear interpolation at position p * (n - 1) of ascending values.
double percentile(const std::vector<double>& sorted, double p) {
    // Needs a non-empty list, and loudnessRange calls it only with two or more values. Example:
    // five values and p = 0.1 give position 0.4, 40% of the way from the first value to the
    // second.
    const std::size_t m = sorted.size() - 1;
    const double position = p * static_cast<double>(m);
    const std::size_t lower = static_cast<std::size_t>(std::floor(position));
    const std::size_t upper = std::min(lower + 1, m);
    const double fraction = position - static_cast<double>(lower);
    return sorted[lower] + (sorted[upper] - sorted[lower]) * fraction;
}

} // namespace

std::vector<double> shortTermLoudness(const std::vector<double>& blockPowers) {
    std::vector<double> values;
    const std::size_t blocks = blockPowers.size();
    if (blocks == 0)
        return values;
    // Example: 100 blocks give windows starting at 0, 10, …, 70, eight values in all; 31 blocks
    // give one window at 0, since 10 + 30 exceeds 31; 12 blocks give one 12-block window.
    const std::size_t window = std::min<std::size_t>(blocks, 30);
    for (std::size_t start = 0; start + window <= blocks; start += 10) {
        double sum = 0.0;
        for (std::size_t i = start; i < start + window; ++i)
            sum += blockPowers[i];
        values.push_back(loudnessOf(sum / static_cast<double>(window)));
        if (blocks < 31)
            break;
    }
    return values;
}

double loudnessRange(const std::vector<double>& shortTerm) {
    std::vector<double> gated;
    for (double v : shortTerm)
        if (v > -70.0)
            gated.push_back(v);
    if (gated.size() < 2)
        return 0.0;
    double powerSum = 0.0;
    for (double v : gated)
        powerSum += std::pow(10.0, (v + kLoudnessOffset) / 10.0);
    // Each value is turned back into power, the powers are averaged, and the mean is converted to
    // loudness and lowered by 20. For example, two values of -20 give a gate of -40.
    const double relativeGate =
        10.0 * std::log10(powerSum / static_cast<double>(gated.size())) - kLoudnessOffset - 20.0;
    std::vector<double> kept;
    for (double v : gated)
        if (v >= relativeGate)
            kept.push_back(v);
    if (kept.size() < 2)
        return 0.0;
    std::sort(kept.begin(), kept.end());
    return std::max(percentile(kept, 0.95) - percentile(kept, 0.10), 0.0);
}

std::vector<double> thinShortTerm(const std::vector<double>& shortTerm) {
    constexpr std::size_t kMaxValues = 240;
    if (shortTerm.size() <= kMaxValues)
        return shortTerm;
    // Example: 600 values give step 2.5 and pick indices 0, 2, 5, 7, … up to 597; truncation keeps
    // every index below the size.
    std::vector<double> thinned(kMaxValues);
    const double step = static_cast<double>(shortTerm.size()) / static_cast<double>(kMaxValues);
    for (std::size_t k = 0; k < kMaxValues; ++k)
        thinned[k] = shortTerm[static_cast<std::size_t>(step * static_cast<double>(k))];
    return thinned;
}

} // namespace quenlar::engine
