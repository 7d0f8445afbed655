#pragma once
// Time-stretching one channel of audio by a ratio (output length / input
// length): "repitch" reads the region faster or slower like tape, "warp" keeps
// the pitch by overlap-adding windowed pieces of the source, each placed where
// it best continues the previous one (a waveform-similarity search).
// Plain C++ on the calling thread (the main thread under the core mutex, or a
// benchmark); it allocates its work buffers, so it never runs on the audio thread.
// Arithmetic is single precision where the formulas say so, the similarity
// score uses fused multiply-adds, and the library builds with
// -ffp-contract=off: results are the same bit for bit everywhere.

#include <cstdint>
#include <vector>

namespace quenlar::engine {

// One channel of source audio: `frames` samples; any position outside [0, frames) reads as 0.
struct StretchSource {
    const float* samples = nullptr;
    std::int64_t frames = 0;
};

// The output length of stretching n frames by ratio r: round(r x n), halves
// away from zero, at least 1. Throws std::bad_alloc when the result would not
// fit in memory (beyond 2^40 frames), and for a ratio that is no finite positive number.
std::int64_t stretchedLength(std::int64_t n, double r);

// out[j] for j in [0, out.size()): linear interpolation of the source at
// a + j / r, the position in double and the weight and mix in single precision.
void repitchChannel(const StretchSource& src, std::int64_t a, double r, std::vector<float>& out);
// The same into m floats at out, each written once and never read: out may be
// memory whose pages are first touched here.
void repitchChannel(const StretchSource& src, std::int64_t a, double r, float* out, std::int64_t m);

// Warp of the region starting at a by ratio r into out (its size is the output
// length): 2048-point Hann windows every 512 output samples, each taken from
// within +-256 samples of its nominal source position where it matches the
// source that followed the previous window best. Reads may reach before a and
// past the region's end.
void warpChannel(const StretchSource& src, std::int64_t a, double r, std::vector<float>& out);
// The same into m floats at out, each written once and never read.
void warpChannel(const StretchSource& src, std::int64_t a, double r, float* out, std::int64_t m);

} // namespace quenlar::engine
