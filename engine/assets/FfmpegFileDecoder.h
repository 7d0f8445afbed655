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

    ~FfmpegFileDecoder() override;

    std::int64_t lengthFrames() override;
    std::int64_t declaredFrames() const override;
    int read(float* const* dest, int maxFrames) override;

private:
    FfmpegFileDecoder() = default;
    bool nextFrame();

    struct State;
    std::unique_ptr<State> state;
};

} // namespace quenlar::engine
