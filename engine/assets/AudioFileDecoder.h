#pragma once
// Reads an audio file as planar float frames at its own rate, with the decoder
// chosen by the file's content, never by its name: JUCE's readers for WAV and
// AIFF, libvorbisfile for Ogg Vorbis, FFmpeg's libraries for MP3 (every MPEG version), AAC and ALAC
// in MP4/M4A, CAF, AIFF-C codecs, FLAC and the WAV codecs JUCE does not read.
// Only regular files are opened (a FIFO or a device node would block or have
// side effects), no header field that no real file has is acted on
// (AudioHeaderCheck), and no length a header claims is trusted before it is
// checked against the file or the decoder's output.
// Used by AssetLoader and AudioFileProbe on the main thread; one decoder is
// used by one thread at a time.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace quenlar::engine {

class AudioFileDecoder {
public:
    // childOnly: a file for libvorbisfile or FFmpeg while the child-process check
    // is on (IsolatedDecodeCheck): this process never decodes it. linksDiffer:
    // a chained Ogg Vorbis file whose links differ in channel count or sample
    // rate (its audio has no one shape an asset could take). sizeLimited: the
    // decoded samples pass the process's hard file-size limit (RLIMIT_FSIZE),
    // which bounds the in-memory file a child decodes into.
    enum class OpenError { none, notFound, unreadable, childOnly, linksDiffer, sizeLimited };

    // The decoder of the file at `path`, or empty with `error` set: notFound when
    // nothing is there or it is a directory; unreadable when it is not a regular
    // file, cannot be opened, its header holds a field no real file has, or no
    // decoder accepts its content. With the child-process check on, a file JUCE
    // does not read is childOnly when the caller gives `childOnlyFd`: it gets the
    // file's open descriptor there (and closes it) to have a child read it.
    // Without `childOnlyFd` such a file is decoded here once a child's check of
    // it passed (for programs that decode nothing else, such as fuzzers).
    static std::unique_ptr<AudioFileDecoder> open(const std::string& path, OpenError& error,
                                                  int* childOnlyFd = nullptr);

    virtual ~AudioFileDecoder() = default;

    int numChannels() const noexcept { return channels; }
    double sampleRate() const noexcept { return rate; }
    std::int64_t fileBytes() const noexcept { return sizeBytes; }
    // The largest sample magnitude the source's format can decode to: 1 for
    // integer PCM (8 to 64 bits, also inside FLAC, ALAC and the like), infinity
    // for floating-point and lossy formats, which declare no range.
    float sampleLimit() const noexcept { return limit; }
    // Bytes per sample of the audio as the file stores it uncompressed; the
    // widest any format here holds (64-bit float) when the format does not say.
    static constexpr int kWidestSampleBytes = 8;
    int bytesPerSample() const noexcept { return sampleBytes; }

    // The length in frames as the headers give it, checked against the file where
    // the format allows (PCM data is counted in the bytes really there) and with
    // the encoder's delay and padding removed (gapless MP3, MP4 edit lists). This
    // is what a full decode yields for a sound file; a damaged file may yield less.
    // May read every packet header of the file (FFmpeg's formats but MP4), so the
    // probe calls it, not the loader; it does not move the read position.
    virtual std::int64_t lengthFrames() = 0;

    // A length known to be backed by the file, for reserving memory up front;
    // -1 when only a full decode can tell.
    virtual std::int64_t trustedLengthFrames() const { return -1; }

    // The length the headers declare, unchecked (-1 when they declare none). Only
    // a hint for reserving memory: it is never trusted.
    virtual std::int64_t declaredFrames() const = 0;

    // Decodes the next frames into dest[0..numChannels()-1], at most maxFrames;
    // returns how many were written, 0 at the end of the audio (or at the first
    // error that ends it).
    virtual int read(float* const* dest, int maxFrames) = 0;

protected:
    int channels = 0;
    double rate = 0.0;
    std::int64_t sizeBytes = 0;   // set by open()
    float limit = std::numeric_limits<float>::infinity();
    int sampleBytes = kWidestSampleBytes;
};

} // namespace quenlar::engine
