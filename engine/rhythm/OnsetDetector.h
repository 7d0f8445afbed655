#pragma once
// Onsets of a stretch of audio, found from the rise of its short-time level,
// and the tempo their spacing suggests. Pure functions over an asset; main
// thread (the rhythm commands call them with the core mutex held).

#include <cstdint>
#include <optional>
#include <vector>

namespace quenlar::engine {

struct AudioAsset;

// Onsets of the `length` frames of `asset` from frame `start`, as positions
// relative to `start` in ascending order: multiples of 128, at least 2048
// apart. Frames of 512 samples every 128; a frame is an onset where its level
// rise is a local peak (two frames either side) at or above the threshold
// (2.5 times the mean rise over max(sensitivity, 0.25)) and above zero, so
// that digital silence has none.
std::vector<std::int64_t> detectOnsets(const AudioAsset& asset, std::int64_t start, std::int64_t length,
                                       double sensitivity);

// The tempo of the median onset interval (the upper middle one for an even
// count), folded into 60..200 bpm by doubling and halving; empty for fewer
// than four onsets.
std::optional<double> estimateTempo(const std::vector<std::int64_t>& onsets, double sampleRate);

} // namespace quenlar::engine
