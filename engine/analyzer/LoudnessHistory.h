#pragma once
// Short-term loudness and loudness range from a list of mean K-weighted powers
// of consecutive 100 ms blocks. Pure functions; any thread.

#include <vector>

namespace quenlar::engine {

// One value per 3 s window (30 blocks, or all blocks when there are fewer),
// windows starting every 10 blocks and ending inside the list; exactly one
// window while there are fewer than 31 blocks; none without blocks.
std::vector<double> shortTermLoudness(const std::vector<double>& blockPowers);

// Spread of the short-term values: above the -70 absolute gate and the
// relative gate 20 below their power mean, the distance from the 10th to the
// 95th percentile; 0 when fewer than two values pass a gate.
double loudnessRange(const std::vector<double>& shortTerm);

// At most 240 of the values, evenly picked from the whole list.
std::vector<double> thinShortTerm(const std::vector<double>& shortTerm);

} // namespace quenlar::engine
