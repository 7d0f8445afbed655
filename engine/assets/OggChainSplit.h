#pragma once
// Where an Ogg file is to be cut into parts libvorbisfile can each read as a
// file of its own. libvorbisfile tells the links of a chain apart by their
// serial numbers, so a link that starts again with a serial number an earlier
// link used (two files joined with `cat` that an encoder numbered alike, or
// one file joined to itself) is read as part of the earlier link, and its
// audio is cut short. Each part begins at such a link and holds no serial
// number twice. The pages are walked by their headers; a beginning-of-stream
// page is taken only when its checksum holds, and where the walk loses the pages
// (junk between links, a damaged page) it takes up the next page whose
// checksum holds after the end of the last page it took, never inside it (a
// page hidden in a packet's bytes is no page), within a bound of work
// (kResyncBudgetFactor x the file's size), past which the rest of the file is
// one part. A part begins only at a page that begins a Vorbis stream.
// The walk gives a sign of progress (DecodeProgress) as it reads.
// Whichever thread decodes the file (a decode child).

#include <cstdint>
#include <vector>

namespace quenlar::engine {

class OggChainSplit {
public:
    // The byte offsets where the parts of the file open on `fd` (`size`
    // bytes) begin, ascending: always 0 first, one entry per part.
    static std::vector<std::int64_t> partStarts(int fd, std::int64_t size);

    static constexpr int kResyncBudgetFactor = 4;
};

} // namespace quenlar::engine
