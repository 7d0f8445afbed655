#pragma once
// The shape of an audio file as its header gives it, checked before any decoder
// sees the file: a WAV, AIFF, AIFF-C or CAF header whose channel count, sample
// size or sample rate cannot describe a real file is refused at once, where a
// decoder would take it at its word and spend minutes or gigabytes on it (a
// sample size of 29,984 bits, 42,242 channels, a rate of 1 Hz that a resampler
// stretches 48,000-fold). WAV files holding Ogg Vorbis are refused here too: no
// decoder of the engine reads Vorbis in that container. The frame count a header
// claims needs no check here: every decoder bounds it by the bytes the file
// really holds. The same limits hold for what any decoder reports
// (plausibleShape), so no path to the audio bypasses them.
// Main thread (AudioFileDecoder::open).

#include <cstdint>

namespace quenlar::engine {

class AudioHeaderCheck {
public:
    // The widest and narrowest shapes a real file has: FFmpeg's own bound on
    // channels, and rates from below telephony to eight times 192 kHz.
    static constexpr int kMaxChannels = 512;
    static constexpr double kMinSampleRate = 1000.0;
    static constexpr double kMaxSampleRate = 1536000.0;
    static constexpr int kMaxSampleBits = 64;

    // False when the file open on `fd` (a regular file of `sizeBytes`) is a WAV,
    // AIFF, AIFF-C or CAF whose header holds a field no real file has, or a WAV
    // of Ogg Vorbis. True for every other file, including those of other
    // formats, whose decoders answer for themselves. Reads with pread.
    static bool admits(int fd, std::int64_t sizeBytes);

    // Whether a decoder's channel count and rate are within the limits above.
    static bool plausibleShape(int channels, double sampleRate);
};

} // namespace quenlar::engine
