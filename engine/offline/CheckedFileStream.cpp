/*
 * Bytes go through a buffer to a POSIX descriptor. Every failed open, write, seek, fsync or close
 * sets the shared flag through fail(), so callers read the flag rather than each return value. The
 * destructor flushes, syncs and closes, so the last buffered bytes count toward the flag too.
 */
#include "engine/offline/CheckedFileStream.h"

#include "engine/platform/ProcessStdio.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace quenlar::engine {

namespace {
constexpr std::size_t kBufferBytes = 32768;
}

CheckedFileStream::CheckedFileStream(const std::string& path, std::shared_ptr<bool> failed)
    : failed_(std::move(failed)) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
        fail();
    buffer_.reserve(kBufferBytes);
}

CheckedFileStream::CheckedFileStream(int fd, std::shared_ptr<bool> failed) : fd_(fd), failed_(std::move(failed)) {
    if (fd_ < 0)
        fail();
    buffer_.reserve(kBufferBytes);
}

CheckedFileStream::~CheckedFileStream() {
    if (fd_ < 0)
        return;
    flush();
    if (::close(fd_) != 0)
        fail();
}

bool CheckedFileStream::writeBuffer() {
    if (buffer_.empty())
        return true;
    const bool ok = fd_ >= 0 && writeAll(fd_, buffer_.data(), buffer_.size());
    // The buffer is cleared even when the write failed: bytes that did not reach the file are
    // dropped, not retried.
    buffer_.clear();
    if (!ok)
        fail();
    return ok;
}

void CheckedFileStream::flush() {
    if (writeBuffer() && fd_ >= 0 && ::fsync(fd_) != 0)
        fail();
}

bool CheckedFileStream::setPosition(juce::int64 position) {
    // Buffered bytes are written first, so they land at the old position before the seek moves it.
    if (!writeBuffer() || fd_ < 0 || ::lseek(fd_, static_cast<off_t>(position), SEEK_SET) < 0) {
        fail();
        return false;
    }
    position_ = position;
    return true;
}

bool CheckedFileStream::write(const void* data, size_t numBytes) {
    if (fd_ < 0)
        return false;
    // A write that would overfill the buffer flushes it first. Example: 30,000 bytes buffered plus
    // a 4,000-byte write flushes the 30,000 and then buffers the 4,000.
    if (buffer_.size() + numBytes > kBufferBytes && !writeBuffer())
        return false;
    // A write of 32,768 bytes or more goes straight to the descriptor after the flush, skipping
    // the buffer.
    if (numBytes >= kBufferBytes) {
        if (!writeAll(fd_, static_cast<const char*>(data), numBytes)) {
            fail();
            return false;
        }
    } else {
        buffer_.insert(buffer_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + numBytes);
    }
    position_ += static_cast<juce::int64>(numBytes);
    return true;
}

} // namespace quenlar::engine
