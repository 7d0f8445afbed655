#pragma once
// Small real audio files for the decoder fuzz programs, made in memory: a sine
// written as WAV, RF64 or AIFF bytes here, as FLAC by JUCE's writer, as Ogg
// Vorbis by libvorbisenc, and other formats by the ffmpeg command line when it
// is installed.

#include <cstdint>
#include <string>
#include <vector>

namespace quenlar::fuzz {

// `frames` frames of a sine per channel (each channel its own frequency), in -0.5..0.5.
std::vector<std::vector<float>> sineChannels(int channels, int frames, double rate);

// PCM WAV of integer samples of `bits` (8, 16, 24, 32; 8-bit unsigned) or 32-bit float.
std::string wavBytes(const std::vector<std::vector<float>>& channels, int rate, int bits, bool floatData);
// The same samples as RF64 (ds64 chunk, 0xFFFFFFFF in the RIFF and data sizes), 16-bit.
std::string rf64Bytes(const std::vector<std::vector<float>>& channels, int rate);
// 16-bit big-endian AIFF.
std::string aiffBytes(const std::vector<std::vector<float>>& channels, int rate);
// WAV whose `bits`-bit samples (1..7) sit in whole bytes, as G.711 mu-law (tag 7) when muLaw.
std::string wavNarrowBytes(const std::vector<std::vector<float>>& channels, int rate, int bits, bool muLaw);
// FLAC by JUCE's writer (16-bit).
std::string flacBytes(const std::vector<std::vector<float>>& channels, int rate);
// Ogg Vorbis by libvorbisenc at quality `quality` (-0.1..1).
std::string vorbisBytes(const std::vector<std::vector<float>>& channels, int rate, float quality);
// `wav` converted by the ffmpeg command line with the given arguments to a file
// named `extension`; empty when ffmpeg is missing or fails.
std::string ffmpegConverted(const std::string& wav, const std::vector<std::string>& arguments,
                            const std::string& extension);

} // namespace quenlar::fuzz
