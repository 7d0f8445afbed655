/*
 * Decodes Ogg Vorbis through a VorbisFileDecoder, which gives the channels, rate and length. The
 * first read may also open FFmpeg on a duplicate descriptor of the same file. Reads go to FFmpeg
 * while it yields frames, and `position` counts every frame handed out. Once FFmpeg stops, the
 * VorbisFileDecoder seeks to `position` and decodes the rest.
 */
#include "engine/assets/OggVorbisDecoder.h"

#include "engine/assets/FfmpegFileDecoder.h"
#include "engine/assets/VorbisFileDecoder.h"

#include <algorithm>

#include <fcntl.h>

namespace quenlar::engine {

OggVorbisDecoder::OggVorbisDecoder(std::unique_ptr<VorbisFileDecoder> decoder) : reference(std::move(decoder)) {
    channels = reference->numChannels();
    rate = reference->sampleRate();
    limit = reference->sampleLimit();
}

OggVorbisDecoder::~OggVorbisDecoder() = default;

std::int64_t OggVorbisDecoder::lengthFrames() {
    return reference->lengthFrames();
}

std::int64_t OggVorbisDecoder::declaredFrames() const {
    return reference->declaredFrames();
}

int OggVorbisDecoder::read(float* const* dest, int maxFrames) {
    const std::int64_t length = reference->lengthFrames();
    if (!fastTried) {
        fastTried = true;
        // FFmpeg reads a descriptor of its own, the same file.
        const int fd = reference->plainStream() && length > 0
                           ? ::fcntl(reference->descriptor(), F_DUPFD_CLOEXEC, 0)
                           : -1;
        if (fd >= 0)
            fast = FfmpegFileDecoder::tryOpenOggVorbis(fd, fileBytes(), length, channels, rate);
    }
    if (fast != nullptr) {
        // Capped at the frames left, so FFmpeg never passes the length. For example, with length
        // 1000, position 990 and maxFrames 256, it asks for 10; at position 1000 it asks for 0,
        // which ends the fast path below.
        const int got = fast->read(dest, static_cast<int>(std::min<std::int64_t>(maxFrames, length - position)));
        if (got > 0) {
            position += got;
            return got;
        }
        // FFmpeg's audio ended: libvorbisfile gives the rest, if any.
        fast.reset();
        // Nothing is left when every frame was already given or the seek fails; from then on each
        // read returns 0.
        ended = position >= length || !reference->seekFrame(position);
    }
    if (ended)
        return 0;
    const int got = reference->read(dest, maxFrames);
    position += got;
    return got;
}

} // namespace quenlar::engine
