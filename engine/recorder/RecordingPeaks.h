#pragma once
// Coarse peaks of takes in progress as "session.getRecordingState" reports them:
// the recorder's 256-frame (min, max) pairs folded into a requested number of buckets.

#include <cstdint>
#include <vector>

namespace quenlar::engine {

constexpr int kMinPeakBuckets = 8;
constexpr int kMaxPeakBuckets = 4096;

// The bucket count asked for, held to kMinPeakBuckets..kMaxPeakBuckets.
int clampPeakBuckets(std::int64_t requested);

// Folds (min, max) pairs into `buckets` buckets of consecutive pairs (a bucket
// takes at least one pair, so short takes repeat pairs), each value rounded to
// three decimals in single precision; min first. Empty when there is no pair.
std::vector<double> foldPeaks(const std::vector<float>& pairs, int buckets);

} // namespace quenlar::engine
