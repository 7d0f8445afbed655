#pragma once
// The bytes of a stereo WAV export: its header and its interleaved samples,
// formed by the engine in the layout juce::WavAudioFormat's writer gives them.

#include <cstddef>
#include <cstdint>

namespace quenlar::engine {

// A stereo WAV header without metadata: RIFF, WAVE, a 52-byte JUNK chunk (room
// for a ds64 chunk), "fmt " (PCM for 16 and 24 bits, IEEE float for 32) and the
// "data" chunk header. The samples follow it.
inline constexpr std::size_t kWavHeaderBytes = 104;

// Bytes per stereo frame at `bits` (16, 24 or 32).
inline constexpr std::size_t wavFrameBytes(int bits) { return 2 * static_cast<std::size_t>(bits / 8); }

// Whether `frames` stereo frames at `bits` fit this layout: their data stays
// below 4 GiB (a larger file is written in the RF64 layout instead).
bool wavFitsRiff(int bits, std::int64_t frames);

// The header of a file of `frames` frames at `bits` and `sampleRate` (the rate
// and the byte rate truncated to integers, as the writer stores them).
// Requires wavFitsRiff(bits, frames).
void wavHeader(unsigned char* out, int bits, double sampleRate, std::int64_t frames);

// Interleaves n frames into out (n x wavFrameBytes(bits) bytes, little-endian).
// 16 and 24 bits: each sample clamped to [-1, 1], scaled by 2^31 - 1, rounded
// to the nearest integer (ties to even), and cut to its top 16 or 24 bits;
// a sample of -1 or below gives the most negative value. 32 bits: the float's
// own bits. Any thread.
void packWavFrames(const float* left, const float* right, int n, int bits, unsigned char* out);

} // namespace quenlar::engine
