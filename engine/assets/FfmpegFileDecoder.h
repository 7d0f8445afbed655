#pragma once
// The decoders FFmpeg's libraries provide where JUCE has none or gets the file
// wrong: MP3 of every MPEG version (with the encoder delay and padding of the
// LAME/Xing header removed), AAC and ALAC in MP4/M4A (trimmed to the edit list),
// CAF, AIFF-C codecs, FLAC and the WAV codecs. Only these containers are opened;
// the file is read through its descriptor, never by name, so no protocol or
// external reference is ever followed. Decoding errors skip the damaged packet;
// the audio ends where the file does. FFmpeg's own log is silenced (standard
// error carries the engine's JSON log).
// Main thread (through AudioFileDecoder::open).

#include "engine/assets/AudioFileDecoder.h"

#include <memory>

namespace quenlar::engine {

class FfmpegFileDecoder final : public AudioFileDecoder {
public:
    // Takes the descriptor in every case (closes it when nothing is returned).
    static std::unique_ptr<AudioFileDecoder> tryOpen(int fd, std::int64_t sizeBytes);

    // FFmpeg's own Vorbis decoder over an Ogg Vorbis file (OggVorbisDecoder),
    // its audio cut at `frames`, the length libvorbisfile gives the stream:
    // FFmpeg does not always trim the last packet to the final granule
    // position. Only when the container agrees with that length (a stream from
    // granule position 0 whose last granule position is `frames`) and with
    // `channels` and `rate`; otherwise empty. Takes the descriptor in every case.
    static std::unique_ptr<FfmpegFileDecoder> tryOpenOggVorbis(int fd, std::int64_t sizeBytes, std::int64_t frames,
                                                               int channels, double rate);

    ~FfmpegFileDecoder() override;

    std::int64_t lengthFrames() override;
    std::int64_t declaredFrames() const override;
    int read(float* const* dest, int maxFrames) override;

private:
    FfmpegFileDecoder() = default;
    static std::unique_ptr<FfmpegFileDecoder> openContainer(int fd, std::int64_t sizeBytes, const char* containers);
    bool nextFrame();

    struct State;
    std::unique_ptr<State> state;
};

} // namespace quenlar::engine
