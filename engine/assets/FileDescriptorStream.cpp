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
    position = std::max<juce::int64>(0, newPosition);
    return true;
}

bool FileDescriptorStream::fill(std::int64_t at) {
    bufferStart = at;
    bufferLength = 0;
    if (fd < 0 || at >= size)
        return false;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR)
            continue;
        bufferLength = got > 0 ? got : 0;
        DecodeProgress::note();
        return bufferLength > 0;
    }
}

int FileDescriptorStream::read(void* destBuffer, int maxBytesToRead) {
    if (maxBytesToRead <= 0)
        return 0;
    auto* out = static_cast<char*>(destBuffer);
    int delivered = 0;
    while (delivered < maxBytesToRead) {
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
    missing += maxBytesToRead - delivered;
    return delivered;
}

} // namespace quenlar::engine
