#pragma once
// Ogg Vorbis through libvorbisfile, read straight through from the first page,
// the only decoder of Ogg Vorbis files (plain or chained, of any channel
// count): the frames are exactly those of the reference decoder, every link
// in turn from the first, its channels mapped from Vorbis order into the
// engine's (WAV's: L R C LFE ..., as for every other format), the granule
// positions honoured at both ends (a first audio
// page whose granule position is below what its packets decode to trims the
// stream's start; the last page's trims its end). The length is the decodable end less the start trim; the end is where
// frames really decode, found by seeking (a damaged or crafted last page can
// claim far more than its packets hold), in about 2 x log2(claim) seeks on a
// second handle, so the decode itself is never moved; a chained stream's
// length is each link's, read straight through its first audio page and
// counted by its granule positions beyond, on a second handle. A link that
// takes up a serial number an earlier link used begins a part of the file read
// on a handle of its own (OggChainSplit), as libvorbisfile reads a file: the
// parts play one after another. A chained stream whose links differ in channel
// count or rate is refused (linksDiffer).
// Main thread (through AudioFileDecoder::open).

#include "engine/assets/AudioFileDecoder.h"

#include <memory>

struct OggVorbis_File;

namespace quenlar::engine {

class FileDescriptorStream;

class VorbisFileDecoder final : public AudioFileDecoder {
public:
    // A decoder when libvorbisfile accepts the stream's content (it is then the
    // decoder's); otherwise empty, and `stream` is still the caller's, with
    // `linksDiffer` set when the stream is a chain whose links differ in
    // channel count or sample rate.
    static std::unique_ptr<AudioFileDecoder> tryOpen(std::unique_ptr<FileDescriptorStream>& stream,
                                                     bool& linksDiffer);

    ~VorbisFileDecoder() override;

    std::int64_t lengthFrames() override { return length; }
    std::int64_t declaredFrames() const override { return claimed; }
    int read(float* const* dest, int maxFrames) override;

private:
    VorbisFileDecoder();

    struct Part;
    struct State;
    OggVorbis_File* currentFile();
    std::unique_ptr<State> state;
    std::int64_t claimed = 0;    // the frames the granule positions declare
    std::int64_t length = 0;
    std::int64_t position = 0;
};

} // namespace quenlar::engine
