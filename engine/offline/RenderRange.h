#pragma once
// The ranges an offline render (render, export, stems, analysis, freeze) covers.

#include <cstdint>

namespace quenlar::engine {

// The most samples one render covers: 2^31 - 1, about 13.5 hours at 44.1 kHz.
// It is the longest audio the asset loader reads back (a frozen track's file
// must load again), and it keeps a render that runs to a clip parked far down
// the timeline from running for days and filling the disk.
inline constexpr std::int64_t kMaxRenderSamples = 2147483647;

// Null when the range of `length` (at least 1) samples from `start` is one a
// render covers: no longer than kMaxRenderSamples, starting on the timeline
// (within kMaxSamplePosition of 0, so that no position in it overflows). Else
// the refusal's message, sent with "QNL-SESSION-0006" before anything is
// opened or rendered.
const char* renderRangeRefusal(std::int64_t start, std::int64_t length);

} // namespace quenlar::engine
