#pragma once
// Pitch-class profiles (chroma vectors) of audio: the power of Goertzel filters
// tuned to the notes of five octaves, folded onto the twelve pitch classes.
// Pure functions over an asset; main thread (the rhythm commands call them
// with the core mutex held).

#include <array>
#include <cstdint>

namespace quenlar::engine {

struct AudioAsset;

// Twelve values indexed by pitch class, 0 = C .. 11 = B; only their ratios matter.
using Chroma = std::array<double, 12>;

// The chroma of the `length` frames of `asset` from frame `start`: up to 64
// Hann-weighted windows of 8192 samples spread evenly over the range (one at
// its start for a range under 16384), each analysed at MIDI notes 36..95;
// the powers are summed, not normalised. Nothing at or past start + length is
// read: a short window is padded with zeros. All zeros for an empty range or
// an asset without channels.
Chroma audioChroma(const AudioAsset& asset, std::int64_t start, std::int64_t length, double sampleRate);

// The sum of the twelve values.
double chromaTotal(const Chroma& chroma);

} // namespace quenlar::engine
