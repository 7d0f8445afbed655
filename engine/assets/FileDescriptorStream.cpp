/*
 * Serves InputStream reads from one 64 KiB window of the file, refilled with pread at the read
 * position, so setPosition costs nothing until the next read. fill reloads the window, patches in
 * the pending override and notes decode progress. read copies across as many windows as it needs
 * and adds any shortfall to the missing count. Setting an override empties the window, so the next
 * read fetches the bytes again with the patch applied.
 */
#include "engine/assets/FileDescriptorStream.h"

#include "engine/assets/DecodeProgress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace quenlar::engine {

namespace {
constexpr std::size_t kBufferBytes = 64 * 1024;
}

FileDescriptorStream::FileDescriptorStream(int descriptor, std::int64_t sizeBytes)
    : fd(descriptor), size(sizeBytes), buffer(kBufferBytes) {}

FileDescriptorStream::~FileDescriptorStream() {
    if (fd >= 0)
        ::close(fd);
}

int FileDescriptorStream::releaseDescriptor() noexcept {
    const int released = fd;
    fd = -1;
    return released;
}

bool FileDescriptorStream::setPosition(juce::int64 newPosition) {
    // Negative positions clamp to 0. Positions past the size are accepted: a read there fills
    // nothing and counts every byte it asked for as missing.
    position = std::max<juce::int64>(0, newPosition);
    return true;
}

bool FileDescriptorStream::fill(std::int64_t at) {
    bufferStart = at;
    bufferLength = 0;
    // At or past the size no pread is made; the empty window makes read() stop.
    if (fd < 0 || at >= size)
        return false;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        // An interrupted pread is retried; an error or end of file leaves the window empty.
        if (got < 0 && errno == EINTR)
            continue;
        bufferLength = got > 0 ? got : 0;
        applyOverride();
        DecodeProgress::note();
        return bufferLength > 0;
    }
}

void FileDescriptorStream::overrideLittleEndian64(std::int64_t at, std::uint64_t value) noexcept {
    overrideAt = at;
    for (int i = 0; i < 8; ++i)
        overrideBytes[i] = static_cast<unsigned char>(value >> (8 * i));
    bufferLength = 0;   // read again, with the override
}

void FileDescriptorStream::applyOverride() {
    if (overrideAt < 0)
        return;
    for (std::int64_t i = 0; i < 8; ++i) {
        // Example: an override at 65530 with a window starting at 65536 gives i = 6 and 7 buffer
        // offsets 0 and 1, while earlier bytes fall before the window and are skipped, so a field
        // straddling two windows is patched in each.
        const std::int64_t inBuffer = overrideAt + i - bufferStart;
        if (inBuffer >= 0 && inBuffer < bufferLength)
            buffer[static_cast<std::size_t>(inBuffer)] = static_cast<char>(overrideBytes[i]);
    }
}

int FileDescriptorStream::read(void* destBuffer, int maxBytesToRead) {
    if (maxBytesToRead <= 0)
        return 0;
    auto* out = static_cast<char*>(destBuffer);
    int delivered = 0;
    while (delivered < maxBytesToRead) {
        // The window is refilled only when the position has left it, so small sequential reads
        // share one pread.
        if (position < bufferStart || position >= bufferStart + bufferLength) {
            if (!fill(position))
                break;
        }
        const auto offset = static_cast<std::size_t>(position - bufferStart);
        const auto count = std::min<std::int64_t>(bufferLength - static_cast<std::int64_t>(offset),
                                                  maxBytesToRead - delivered);
        std::memcpy(out + delivered, buffer.data() + offset, static_cast<std::size_t>(count));
        delivered += static_cast<int>(count);
        position += count;
    }
    // Example: asking for 100 bytes with 40 left before the size delivers 40 and adds 60 to
    // missing.
    missing += maxBytesToRead - delivered;
    return delivered;
}

} // namespace quenlar::engine
