#pragma once
// Ogg Vorbis through libvorbisfile, read straight through from the first page:
// the frames are exactly those of the reference decoder, the granule positions
// honoured at both ends (a first audio page whose granule position is below
// what its packets decode to trims the stream's start; the last page's trims its
// end). The length is the decodable end less the start trim; the end is where
// frames really decode, found by seeking (a damaged or crafted last page can
// claim far more than its packets hold), in about 2 x log2(claim) seeks on a
// second handle, so the decode itself is never moved. A chained stream ends at
// the first link whose channel count or rate differs from the first.
// Main thread (through AudioFileDecoder::open).

#include "engine/assets/AudioFileDecoder.h"

#include <memory>

namespace quenlar::engine {

class FileDescriptorStream;

class VorbisFileDecoder final : public AudioFileDecoder {
public:
    // A decoder when libvorbisfile accepts the stream's content (it is then the
    // decoder's); otherwise empty, and `stream` is still the caller's.
    static std::unique_ptr<VorbisFileDecoder> tryOpen(std::unique_ptr<FileDescriptorStream>& stream);

    ~VorbisFileDecoder() override;

    std::int64_t lengthFrames() override { return length; }
    std::int64_t declaredFrames() const override { return claimed; }
    int read(float* const* dest, int maxFrames) override;

    // Whether the stream is one link whose decode starts at its granule origin
    // (no start trim): frame n of the decode is granule position n.
    bool plainStream() const noexcept { return links == 1 && start == 0; }
    // Moves the decode to `frame` (0 up to the length): the next read starts
    // there. False when libvorbisfile cannot seek there.
    bool seekFrame(std::int64_t frame);
    // The file's descriptor, the decoder's own (for another reader's duplicate).
    int descriptor() const noexcept;

private:
    VorbisFileDecoder();

    struct State;
    std::unique_ptr<State> state;
    std::int64_t claimed = 0;    // the frames the granule positions declare
    std::int64_t start = 0;      // the start trim: the granule position of the first frame read
    long links = 0;
    std::int64_t length = 0;
    std::int64_t position = 0;
};

} // namespace quenlar::engine
