#pragma once
// Ogg Vorbis as libvorbisfile reads it (VorbisFileDecoder: its channels, rate
// and length, the granule positions honoured at both ends), decoded by
// FFmpeg's own Vorbis decoder where that gives the same frames, as it is
// about half again as fast: for a stream of one link from granule position 0
// whose container agrees with libvorbisfile's length, cut at that length.
// FFmpeg's samples differ from libvorbisfile's by float rounding only (a few
// parts in 100,000 at most). Where FFmpeg refuses the file, or its audio ends
// before that length (a damaged packet), libvorbisfile decodes the rest from
// the frame reached, so the length is always libvorbisfile's.
// FFmpeg is opened at the first read: a probe that only measures the file
// never starts it.
// Like any decoder (AudioFileDecoder::open): one thread at a time.

#include "engine/assets/AudioFileDecoder.h"

#include <memory>

namespace quenlar::engine {

class FfmpegFileDecoder;
class VorbisFileDecoder;

class OggVorbisDecoder final : public AudioFileDecoder {
public:
    explicit OggVorbisDecoder(std::unique_ptr<VorbisFileDecoder> reference);
    ~OggVorbisDecoder() override;

    std::int64_t lengthFrames() override;
    std::int64_t declaredFrames() const override;
    int read(float* const* dest, int maxFrames) override;

private:
    std::unique_ptr<VorbisFileDecoder> reference;
    std::unique_ptr<FfmpegFileDecoder> fast;
    bool fastTried = false;
    bool ended = false;
    std::int64_t position = 0;
};

} // namespace quenlar::engine
