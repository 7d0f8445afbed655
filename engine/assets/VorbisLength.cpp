/*
 * Counts the frames an Ogg Vorbis file really decodes. libvorbisfile reads the descriptor through
 * callbacks that use pread at a position of their own, and heldFrames searches for the largest
 * count up to the claim whose last frame can be sought to and decoded. The handle lives only for
 * that search and is cleared before returning.
 */
#include "engine/assets/VorbisLength.h"

#include "engine/assets/HeldFrames.h"

#include <vorbis/vorbisfile.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace quenlar::engine {
namespace {

// The file as libvorbisfile's callbacks see it: pread at our own position.
struct Source {
    int fd;
    std::int64_t size;
    std::int64_t position = 0;
};

std::size_t readSource(void* into, std::size_t size, std::size_t count, void* opaque) {
    auto& source = *static_cast<Source*>(opaque);
    if (size == 0 || source.position >= source.size)
        return 0;
    // The item count is capped at 2^30 before it is multiplied by the item size, and the byte
    // count is then clipped to what is left of the file.
    const auto wanted = static_cast<std::int64_t>(std::min(count, static_cast<std::size_t>(1) << 30) * size);
    const auto bytes = static_cast<std::size_t>(std::min(wanted, source.size - source.position));
    ssize_t got = 0;
    do
        got = ::pread(source.fd, into, bytes, source.position);
    while (got < 0 && errno == EINTR);
    // A read error or end of file both report zero items to libvorbisfile.
    if (got <= 0)
        return 0;
    source.position += got;
    // Only whole items are reported: with size 4 and 10 bytes read, this returns 2.
    return static_cast<std::size_t>(got) / size;
}

int seekSource(void* opaque, ogg_int64_t offset, int whence) {
    auto& source = *static_cast<Source*>(opaque);
    std::int64_t base = 0;
    if (whence == SEEK_CUR)
        base = source.position;
    else if (whence == SEEK_END)
        base = source.size;
    else if (whence != SEEK_SET)
        return -1;
    // Positions before the file's start are refused, while those up to 2^40 bytes past its end are
    // allowed. With size 1000, SEEK_END with offset -1001 fails.
    if (offset < -base || offset > source.size - base + (std::int64_t{1} << 40))
        return -1;
    source.position = base + offset;
    return 0;
}

long tellSource(void* opaque) {
    return static_cast<long>(static_cast<Source*>(opaque)->position);
}

} // namespace

// A claim of zero or less gives 0 without opening the file.
std::int64_t vorbisDecodableFrames(int fd, std::int64_t sizeBytes, std::int64_t claimed) {
    if (claimed <= 0)
        return 0;
    Source source{fd, sizeBytes};
    OggVorbis_File file;
    const ov_callbacks callbacks{readSource, seekSource, nullptr, tellSource};
    if (ov_open_callbacks(&source, &file, nullptr, 0, callbacks) != 0)
        return claimed;
    // A frame counts as held when seeking to it succeeds and a read then yields at least one
    // frame.
    const auto decodes = [&](std::int64_t frame) {
        if (ov_pcm_seek(&file, frame) != 0)
            return false;
        float** pcm = nullptr;
        int section = 0;
        return ov_read_float(&file, &pcm, 1, &section) > 0;
    };
    const std::int64_t held = heldFrames(claimed, decodes);
    ov_clear(&file);
    return held;
}

} // namespace quenlar::engine
