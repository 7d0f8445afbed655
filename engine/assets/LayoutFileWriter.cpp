#include "engine/assets/LayoutFileWriter.h"

#include "engine/assets/AssetCacheFile.h"
#include "engine/assets/DecodeProgress.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <unistd.h>

namespace quenlar::engine {
namespace {

// Channels are moved in pieces of this many bytes, with a sign of progress after each.
constexpr std::int64_t kPieceBytes = std::int64_t{4} << 20;

bool fits(int channels, std::int64_t frames) {
    const std::int64_t perFrame = static_cast<std::int64_t>(channels) * static_cast<std::int64_t>(sizeof(float));
    return channels >= 1 && frames >= 0 &&
           frames <= (std::numeric_limits<std::int64_t>::max() - AssetCacheFile::kHeaderBytes) / perFrame;
}

// Repeats a positioned read or write (`io`) until all `bytes` are done; false
// on an error or at the end of the file.
template <typename Byte, typename Io>
bool wholeAt(Io io, int fd, Byte* data, std::int64_t bytes, std::int64_t offset) {
    while (bytes > 0) {
        const ssize_t n = io(fd, data, static_cast<std::size_t>(bytes), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        bytes -= n;
        offset += n;
    }
    return true;
}

bool writeAll(int fd, const char* data, std::int64_t bytes, std::int64_t offset) {
    return wholeAt(::pwrite, fd, data, bytes, offset);
}

bool readAll(int fd, char* data, std::int64_t bytes, std::int64_t offset) {
    return wholeAt(::pread, fd, data, bytes, offset);
}

} // namespace

LayoutFileWriter::LayoutFileWriter(int file, int channelCount) : fd(file), channels(channelCount) {}

bool LayoutFileWriter::noted(bool ok) const noexcept {
    if (!ok && errno == EFBIG)
        overLimit.store(true, std::memory_order_relaxed);
    return ok;
}

std::int64_t LayoutFileWriter::offsetOf(int c, std::int64_t frame, std::int64_t capacity) const noexcept {
    return AssetCacheFile::kHeaderBytes +
           (static_cast<std::int64_t>(c) * capacity + frame) * static_cast<std::int64_t>(sizeof(float));
}

// Moves `bytes` bytes of the file from `from` to `to` (the ranges may overlap),
// a piece at a time, in the order that never overwrites what is still to be moved.
bool LayoutFileWriter::move(std::int64_t to, std::int64_t from, std::int64_t bytes) const {
    if (to == from || bytes <= 0)
        return true;
    std::vector<char> piece(static_cast<std::size_t>(std::min(kPieceBytes, bytes)));
    for (std::int64_t done = 0; done < bytes; done += kPieceBytes) {
        const std::int64_t n = std::min(kPieceBytes, bytes - done);
        // Downwards front to back, upwards back to front.
        const std::int64_t at = to < from ? done : bytes - done - n;
        if (!readAll(fd, piece.data(), n, from + at) || !noted(writeAll(fd, piece.data(), n, to + at)))
            return false;
        DecodeProgress::note();
    }
    return true;
}

bool LayoutFileWriter::plan(std::int64_t frames) {
    if (capacityFrames >= 0 || !fits(channels, std::max<std::int64_t>(frames, 1)))
        return false;
    capacityFrames = std::max<std::int64_t>(frames, 1);
    return true;
}

bool LayoutFileWriter::reserve(std::int64_t frames, std::int64_t filled) {
    if (capacityFrames < 0 || frames < 0)
        return false;
    if (frames <= capacityFrames)
        return true;
    const std::int64_t old = capacityFrames;
    const std::int64_t grown = std::max(frames, old > std::numeric_limits<std::int64_t>::max() / 2 ? frames : 2 * old);
    if (!fits(channels, grown))
        return false;
    filled = std::clamp<std::int64_t>(filled, 0, old);
    // The last channel first: each moves up into room no lower channel still needs.
    for (int c = channels - 1; c > 0; --c)
        if (!move(offsetOf(c, 0, grown), offsetOf(c, 0, old), filled * static_cast<std::int64_t>(sizeof(float))))
            return false;
    capacityFrames = grown;
    return true;
}

bool LayoutFileWriter::write(int c, std::int64_t at, const float* samples, std::int64_t count) const {
    if (c < 0 || c >= channels || at < 0 || count < 0 || at + count > capacityFrames)
        return false;
    return noted(writeAll(fd, reinterpret_cast<const char*>(samples),
                          count * static_cast<std::int64_t>(sizeof(float)), offsetOf(c, at, capacityFrames)));
}

bool LayoutFileWriter::finish(std::int64_t frames, double sampleRate) {
    if (capacityFrames < 0 || frames < 0 || frames > capacityFrames)
        return false;
    // The first channel stays; each later one moves down after the one before it.
    for (int c = 1; c < channels && frames < capacityFrames; ++c)
        if (!move(offsetOf(c, 0, frames), offsetOf(c, 0, capacityFrames),
                  frames * static_cast<std::int64_t>(sizeof(float))))
            return false;
    capacityFrames = frames;
    if (!noted(::ftruncate(fd, static_cast<off_t>(offsetOf(channels, 0, frames))) == 0))
        return false;
    return noted(AssetCacheFile::writeHeader(fd, static_cast<std::uint32_t>(channels), frames, sampleRate));
}

} // namespace quenlar::engine
