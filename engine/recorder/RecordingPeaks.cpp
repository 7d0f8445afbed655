/*
 * Holds a requested bucket count to a fixed range, and folds (min, max) pairs into that many
 * buckets of consecutive pairs.
 */
#include "engine/recorder/RecordingPeaks.h"

#include <algorithm>
#include <cmath>

namespace quenlar::engine {

namespace {

// Rounds in single precision, so the returned double keeps float error instead of an exact
// thousandth.
double roundToThousandths(float value) {
    return static_cast<double>(std::round(value * 1000.0f) / 1000.0f);
}

} // namespace

int clampPeakBuckets(std::int64_t requested) {
    return static_cast<int>(std::clamp<std::int64_t>(requested, kMinPeakBuckets, kMaxPeakBuckets));
}

std::vector<double> foldPeaks(const std::vector<float>& pairs, int buckets) {
    std::vector<double> out;
    const std::size_t count = pairs.size() / 2;
    if (count == 0 || buckets < 1)
        return out;
    out.reserve(static_cast<std::size_t>(buckets) * 2);
    const double ratio = static_cast<double>(count) / static_cast<double>(buckets);
    for (int k = 0; k < buckets; ++k) {
        const auto lo = std::min(static_cast<std::size_t>(ratio * k), count);
        // Bucket k spans pairs floor(ratio*k) up to floor(ratio*(k+1)), and always at least one: 3
        // pairs in 8 buckets give pair 0 to buckets 0 to 2.
        const auto hi = std::min(std::max(static_cast<std::size_t>(ratio * (k + 1)), lo + 1), count);
        // Starting at zero means no min is above 0 and no max is below 0.
        float mn = 0.0f;
        float mx = 0.0f;
        for (std::size_t p = lo; p < hi; ++p) {
            mn = std::min(mn, pairs[2 * p]);
            mx = std::max(mx, pairs[2 * p + 1]);
        }
        out.push_back(roundToThousandths(mn));
        out.push_back(roundToThousandths(mx));
    }
    return out;
}

} // namespace quenlar::engine
