#pragma once
// The frames an Ogg Vorbis file really holds. Its length is taken from the
// granule position of its last page, which a damaged or crafted file can set
// far beyond what its packets decode to (JUCE's reader then pads with silence
// up to the claim). libvorbisfile, the decoder JUCE's reader is built on, tells
// by seeking whether a frame can be decoded, so the real end is found in about
// 2 x log2(claim) seeks without decoding the file.
// Main thread (JuceFileDecoder::tryOpen).

#include <cstdint>

namespace quenlar::engine {

// The largest n up to `claimed` such that frame n - 1 decodes from the Ogg
// Vorbis file open on `fd` (read with pread; the descriptor's offset is left
// alone). `claimed` itself when libvorbisfile cannot open the file.
std::int64_t vorbisDecodableFrames(int fd, std::int64_t sizeBytes, std::int64_t claimed);

} // namespace quenlar::engine
